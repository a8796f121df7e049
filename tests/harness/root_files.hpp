// Writing the files and links of a container's root file system that the test harness builds.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vornik::test {

// Writes `body` to `p` (its folders made first) with `mode`.
inline void put_root_file(const std::filesystem::path& p, const std::string& body, mode_t mode = 0644) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << body;
    ::chmod(p.c_str(), mode);
}

// Makes `p` a symbolic link to `target`, replacing what was there.
inline void put_root_link(const std::filesystem::path& p, const std::string& target) {
    std::filesystem::create_directories(p.parent_path());
    std::error_code ec;
    std::filesystem::remove(p, ec);
    std::filesystem::create_symlink(target, p);
}

}  // namespace vornik::test
