#include "command/auth/login.hpp"

#include "error/error.hpp"
#include "runtime/runtime.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vz::command {
namespace {

TEST(LoginUrl, PointsAtTokenCreationWithThisMachinesName) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://tarnwick.dev", "https://tarnwick.dev/token/create?description=Veltrane+ZivI+on+build-01"},
        {"https://front.example/app/?x=1",
         "https://front.example/token/create?x=1&description=Veltrane+ZivI+on+build-01"},
    };
    for (const auto& [front, expected] : cases)
        EXPECT_EQ(login_url(Url::parse(front), "build-01").as_str(), expected);
    EXPECT_EQ(login_url(Url::parse("http://u:p@127.0.0.1:8080/x#top"), "my host/\xc3\xa9").as_str(),
              "http://u:p@127.0.0.1:8080/token/create?description=Veltrane+ZivI+on+my+host%2F%C3%A9#top");
}

TEST(TokenFile, IsTrimmedAndLimitedTo64KiB) {
    test::ScratchDir scratch("vz-token-file");
    std::ofstream(scratch.path() / "token") << "  tok-en \n";
    std::ofstream(scratch.path() / "blank") << " \n";
    std::ofstream(scratch.path() / "large") << std::string(64 * 1024 + 1, 'x');
    rt::Runtime runtime;
    EXPECT_EQ(runtime.block_on(token_from_file(scratch.path() / "token")).expose(), "tok-en");
    EXPECT_EQ(runtime.block_on(token_from_file(scratch.path() / "blank")).expose(), "");
    for (const char* name : {"large", "missing"}) {
        try {
            runtime.block_on(token_from_file(scratch.path() / name));
            FAIL() << name;
        } catch (const vz::Error& e) {
            EXPECT_EQ(e.display(), "Reading the provided token file");
            EXPECT_EQ(e.chain().size(), 2u) << e.debug();
        }
    }
}

}  // namespace
}  // namespace vz::command
