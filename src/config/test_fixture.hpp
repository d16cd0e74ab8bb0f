#pragma once
// Test support: a fixture with a fresh directory of the test's own and every
// log record at debug level kept in memory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "logging/capture_sink.hpp"
#include "logging/install.hpp"

namespace vz::config::test {

class LoggedScratchTest : public ::testing::Test {
protected:
    // The directory is `prefix`, the process id and the test's name.
    explicit LoggedScratchTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               (prefix_ + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        installation_.emplace(log::Filter::parse("veltrane_zivi=debug"), sink_, false);
    }
    void TearDown() override {
        installation_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::string read(const std::filesystem::path& path) const {
        std::ifstream in(path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
    std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
    std::optional<log::Installation> installation_;

private:
    std::string prefix_;
};

}  // namespace vz::config::test
