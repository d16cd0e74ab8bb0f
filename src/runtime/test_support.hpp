#pragma once
// Helpers shared by the runtime's tests.

#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

namespace vz::rt::test {

// Runs `body` on a fresh four-worker runtime.
template <class T>
T run(boost::asio::awaitable<T> body) {
    Runtime runtime(4);
    return runtime.block_on(std::move(body));
}

}  // namespace vz::rt::test
