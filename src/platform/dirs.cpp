#include "platform/dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace vornik::platform {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* out = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
        return fs::path(out->pw_dir);
    return std::nullopt;
}

namespace {
// The XDG spec says a relative value is invalid and must be ignored.
std::optional<fs::path> xdg(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback;
}
}  // namespace

std::optional<fs::path> roaming_app_data_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> data_home_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> xdg_user_dir(std::string_view name, std::string_view fallback) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    // user-dirs.dirs holds shell assignments such as XDG_DOCUMENTS_DIR="$HOME/Docs";
    // only that form and absolute paths are meaningful (xdg-user-dirs(1)).
    if (auto config = roaming_app_data_dir()) {
        std::ifstream in(*config / "user-dirs.dirs");
        std::string line;
        const std::string key = "XDG_" + std::string(name) + "_DIR=";
        while (std::getline(in, line)) {
            if (line.rfind(key, 0) != 0) continue;
            std::string v = line.substr(key.size());
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (v.rfind("$HOME/", 0) == 0) return *home / v.substr(6);
            if (!v.empty() && v.front() == '/') return fs::path(v);
        }
    }
    return *home / std::string(fallback);
}

std::optional<fs::path> documents_dir() { return xdg_user_dir("DOCUMENTS", "Documents"); }
std::optional<fs::path> downloads_dir() { return xdg_user_dir("DOWNLOAD", "Downloads"); }
std::optional<fs::path> desktop_dir() { return xdg_user_dir("DESKTOP", "Desktop"); }

}  // namespace vornik::platform
