/*
 * Lets a plain test function run coroutines to their end and cut a program's output into records
 * to compare.
 */
#pragma once
// Runs one coroutine to completion on a fresh io_context, for tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vz::process::testing {

inline constexpr const char* helper = VZ_PROCESS_TEST_HELPER;

template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    auto result = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    // Returns once the context has no work left; by then the future holds the coroutine's value or
    // its exception, which get() rethrows into the test.
    context.run();
    return result.get();
}

// Splits NUL-terminated records.
inline std::vector<std::string> split_records(std::string_view text, char separator = '\0') {
    std::vector<std::string> records;
    while (!text.empty()) {
        const auto end = text.find(separator);
        records.emplace_back(text.substr(0, end));
        // Text after the last separator still counts as a record: "a\0b" gives "a" and "b", and so
        // does "a\0b\0".
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return records;
}

}  // namespace vz::process::testing
