#include "store/paths.hpp"

#include <filesystem>
#include <optional>

#include "platform/dirs.hpp"
#include "core/text.hpp"

namespace vornik::store {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> home_text() {
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    return home->string();
}

std::string join(std::string left, std::string_view right) {
    if (left.empty() || left.back() != '/') left.push_back('/');
    left += right;
    return left;
}

std::string slashes(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::path(path), ec);  // follows links; a folder counts too
}

std::string expand_with(std::string_view t, const std::string& home) {
    if (t == "~") return home;
    if (t.starts_with("~/")) return home + "/" + std::string(t.substr(2));
    if (t.starts_with("~\\")) return home + "/" + slashes(t.substr(2));
    if (t.starts_with("$HOME/")) return home + "/" + std::string(t.substr(6));
    if (t.starts_with("${HOME}/")) return home + "/" + std::string(t.substr(8));
    if (t.starts_with("%USERPROFILE%/") || t.starts_with("%USERPROFILE%\\"))
        return home + "/" + slashes(t.substr(14));
    return std::string(t);
}

}  // namespace

std::string expand_home_path(std::string_view path) {
    std::string_view t = text::trim(path);
    if (t.empty()) return {};
    auto home = home_text();
    if (!home) return std::string(t);
    return expand_with(t, *home);
}

std::string resolve_key_path(std::string_view recorded) {
    auto home = home_text();
    std::string expanded = expand_home_path(recorded);
    if (!home || expanded.empty()) return expanded;
    if (exists(expanded)) return expanded;

    std::string ssh = join(*home, ".ssh");
    std::string lower = text::ascii_lower(recorded);
    auto at = lower.find(".ssh/");
    if (at == std::string::npos) at = lower.find(".ssh\\");
    if (at != std::string::npos && at + 5 < recorded.size()) {
        std::string candidate = join(ssh, slashes(recorded.substr(at + 5)));
        if (exists(candidate)) return candidate;
    }
    auto cut = recorded.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? recorded : recorded.substr(cut + 1);
    if (!last.empty()) {
        std::string candidate = join(ssh, last);
        if (exists(candidate)) return candidate;
    }
    return expanded;
}

}  // namespace vornik::store
