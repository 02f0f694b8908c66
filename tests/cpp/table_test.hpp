// Shared fixture of the engine tests: empty process-wide tables and a directory of dataset files per test.
#ifndef RANGEDEX_TESTS_TABLE_TEST_HPP
#define RANGEDEX_TESTS_TABLE_TEST_HPP

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>  // getpid, for a directory of our own

#include <gtest/gtest.h>

#include "rangedex/rangedex.hpp"

class TableTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_tables();
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() / ("rangedex-" + std::string(test->test_suite_name()) + "-" +
                                                         std::to_string(::getpid()) + "-" + test->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        clear_tables();
        std::filesystem::remove_all(dir_);
    }

    static void clear_tables() {
        std::vector<rangedex::Address>().swap(rangedex::ipv4_starts);
        std::vector<rangedex::AsnInfo>().swap(rangedex::ipv4_info);
        std::vector<rangedex::Address>().swap(rangedex::ipv6_starts);
        std::vector<rangedex::AsnInfo>().swap(rangedex::ipv6_info);
        rangedex::ipv4_lasts = {};
        rangedex::ipv6_lasts = {};
        rangedex::last_load = {};
        rangedex::detail::reindex();
    }

    // Writes bytes as the file name in this test's directory; returns its path.
    std::string write(const std::string &name, const std::string &bytes) const {
        const std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios_base::binary) << bytes;
        return path.string();
    }

    std::filesystem::path dir_;
};

#endif  // RANGEDEX_TESTS_TABLE_TEST_HPP
