#include "store/config_dir.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "platform/dirs.hpp"

namespace vornik::store {

namespace fs = std::filesystem;

namespace {

const std::optional<std::string>& env_override() {
    static std::optional<std::string> value;
    static std::once_flag once;
    std::call_once(once, [] {
        if (const char* v = std::getenv("VORNIK_CONFIG_DIR"); v && *v) value = v;
    });
    return value;
}

// Creates the folder and its parents. The configuration folder holds secrets, so the
// last level is made private; parents keep the usual mode.
void create_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    fs::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0700);
}

}  // namespace

fs::path config_dir() {
    if (const auto& v = env_override()) {
        fs::path dir(*v);
        create_private_dir(dir);
        return dir;
    }
    fs::path base = platform::roaming_app_data_dir().value_or(fs::path("."));
    fs::path dir = base / "vornik";
    fs::path legacy = base / "drevnik";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec)) && fs::exists(fs::symlink_status(legacy, ec))) {
        fs::rename(legacy, dir, ec);  // a failure leaves the legacy folder where it is
    }
    create_private_dir(dir);
    return dir;
}

}  // namespace vornik::store
