// A fresh action log for each test: the log lives in a private folder, the switch is
// on, no export runs, and the clock and policy are the real ones unless a test says.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/action_log.hpp"
#include "policy/policy.hpp"
#include "policy/syslog.hpp"
#include "support/temp_dir.hpp"

namespace vornik::test {

class ActionLogTest : public ::testing::Test {
public:
    void SetUp() override {
        policy::apply_action_log_settings(Json::object(), false);
        policy::testing::set_config_root(dir.path());
    }
    void TearDown() override {
        policy::apply_action_log_settings(Json::object(), false);
        policy::testing::set_clock(nullptr);
        policy::testing::set_config_root(std::nullopt);
        policy::testing::override_admin_policy(std::nullopt);
    }

    std::filesystem::path log_dir() const { return dir.path() / "action-log"; }

    // Every line of a log file, line ends removed.
    std::vector<std::string> lines_of(const std::string& file) const {
        std::ifstream in(log_dir() / file, std::ios::binary);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    std::vector<Json> records_of(const std::string& file) const {
        std::vector<Json> out;
        for (const auto& l : lines_of(file)) out.push_back(Json::parse(l));
        return out;
    }
    std::string read_raw(const std::string& file) const {
        std::ifstream in(log_dir() / file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write_raw(const std::string& file, const std::string& content) const {
        std::filesystem::create_directories(log_dir());
        std::ofstream out(log_dir() / file, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // The single file the records of this test went to.
    std::string only_file() const {
        auto files = policy::list_action_log_files();
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : files.front().filename().string();
    }

    static void append(const std::string& action, Json detail = Json::object(),
                       std::optional<std::string> error = std::nullopt) {
        policy::append_action_log(std::nullopt, std::nullopt, action, std::move(detail), std::move(error));
    }

    TempDir dir;
};

}  // namespace vornik::test
