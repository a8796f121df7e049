// Shared helpers of the local file system tests: a temporary HOME and small file makers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace vornik::test {

// Points HOME at `dir` for the lifetime of the object.
class HomeOverride {
public:
    explicit HomeOverride(const std::filesystem::path& dir) {
        if (const char* h = std::getenv("HOME")) m_saved = h;
        ::setenv("HOME", dir.c_str(), 1);
    }
    ~HomeOverride() {
        if (m_saved) ::setenv("HOME", m_saved->c_str(), 1);
        else ::unsetenv("HOME");
    }
    HomeOverride(const HomeOverride&) = delete;
    HomeOverride& operator=(const HomeOverride&) = delete;

private:
    std::optional<std::string> m_saved;
};

// Permissions mean nothing to root, so cases about refused access cannot be shown there.
inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace vornik::test
