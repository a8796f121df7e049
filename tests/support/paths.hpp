#pragma once
// Where the programs under test live. Test executables sit in <build>/tests and the
// programs in <build>/bin; finding them from our own executable keeps absolute paths
// off the compile line, so a clone in another folder still hits the compile cache.
#include <filesystem>
#include <string>

namespace vornik::test {

inline std::filesystem::path bin_dir() {
    if (const char* env = std::getenv("VORNIK_BIN_DIR"); env && *env) return env;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

inline std::string program_path(const std::string& name) { return (bin_dir() / name).string(); }

}  // namespace vornik::test
