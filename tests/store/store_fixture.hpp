// A store test runs against real files: a configuration directory fixed for the
// process (the directory is read once) and emptied before each test, and a fresh
// home with its XDG folders, so the data-protection key and the importers' stores
// live in the test's own folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "store/config_dir.hpp"
#include "store/hooks.hpp"
#include "support/temp_dir.hpp"

namespace vornik::test {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        static TempDir process_config;  // removed when the process ends
        ::setenv("VORNIK_CONFIG_DIR", process_config.path().c_str(), 1);
        m_config = store::config_dir();
        ASSERT_EQ(m_config, process_config.path()) << "another test fixed the configuration directory";
        for (const auto& e : std::filesystem::directory_iterator(m_config)) std::filesystem::remove_all(e.path());
        ::setenv("HOME", m_home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_home / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_home / ".local/share").c_str(), 1);
        store::hooks() = store::StoreHooks{};
    }
    void TearDown() override { store::hooks() = store::StoreHooks{}; }

    const std::filesystem::path& config() const { return m_config; }
    const TempDir& home() const { return m_home; }

    void write_config(const std::string& name, const std::string& content) const {
        std::ofstream(m_config / name, std::ios::binary) << content;
    }
    std::string read_config(const std::string& name) const {
        std::ifstream in(m_config / name, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool config_has(const std::string& name) const { return std::filesystem::exists(m_config / name); }

    // Every file name of the configuration directory, hidden ones included.
    std::vector<std::string> config_entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(m_config)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::filesystem::path m_config;
    TempDir m_home;
};

}  // namespace vornik::test
