#pragma once
// A check for the tests of modules that declare typed errors: the error is
// one of the family, so a handler of Error catches it as thrown, and its
// whole typed object stays reachable behind a context and in a plain copy.

#include "error/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

namespace vz::test {

template <class E>
::testing::AssertionResult is_in_error_family(const E& error) {
    const std::string text = error.what();
    try {
        throw error;
    } catch (const Error& caught) {
        const Error plain = caught;
        const Error report = plain.context("outer");
        const auto* found = report.find<E>();
        if (found == nullptr) return ::testing::AssertionFailure() << "find<>() lost \"" << text << "\"";
        if (typeid(*found) != typeid(E)) return ::testing::AssertionFailure() << "\"" << text << "\" was sliced";
        if (report.alternate() != "outer: " + text) {
            return ::testing::AssertionFailure() << "the chain reads \"" << report.alternate() << "\"";
        }
        return ::testing::AssertionSuccess();
    } catch (...) {
        return ::testing::AssertionFailure() << "\"" << text << "\" escaped a handler of vz::Error";
    }
}

}  // namespace vz::test
