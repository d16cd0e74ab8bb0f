#pragma once
// A test's own fresh directory under the system's temporary directory,
// removed with everything in it when it goes.

#include "util/temp_dir.hpp"

namespace vz::test {

class ScratchDir : public TempDir {
public:
    using TempDir::TempDir;
};

}  // namespace vz::test
