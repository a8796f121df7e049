#include "files/local_path.hpp"

#include <cstddef>
#include <vector>

namespace vornik::files {

namespace {

// On Linux a backslash and a colon are parts of names: only "/" separates.
bool is_separator(char c) { return c == '/'; }

struct Component {
    std::size_t begin;
    std::size_t end;
};

// The path cut into its prefix-and-root head and its components, as offsets into the text.
struct SplitPath {
    std::size_t head = 0;  // bytes of the drive or share prefix plus the root separator
    std::vector<Component> components;
};

SplitPath split(std::string_view p) {
    SplitPath out;
    const std::size_t prefix = 0;
    std::size_t i = 0;
    bool rooted = i < p.size() && is_separator(p[i]);
    if (rooted) ++i;
    out.head = i;
    bool first = true;
    while (i < p.size()) {
        while (i < p.size() && is_separator(p[i])) ++i;
        std::size_t begin = i;
        while (i < p.size() && !is_separator(p[i])) ++i;
        if (i == begin) break;
        std::string_view name = p.substr(begin, i - begin);
        // "." says nothing about where a path leads, except at the very start of a
        // relative path, where it is the current folder itself.
        bool keep = name != "." || (first && prefix == 0 && !rooted);
        if (keep) out.components.push_back({begin, i});
        first = false;
    }
    return out;
}

}  // namespace

std::string local_parent(std::string_view path) {
    SplitPath s = split(path);
    if (s.components.empty()) return std::string(path);
    s.components.pop_back();
    std::size_t end = s.components.empty() ? s.head : s.components.back().end;
    return std::string(path.substr(0, end));
}

std::optional<std::string> local_file_name(std::string_view path) {
    SplitPath s = split(path);
    if (s.components.empty()) return std::nullopt;
    auto last = s.components.back();
    std::string_view name = path.substr(last.begin, last.end - last.begin);
    if (name == "." || name == "..") return std::nullopt;
    return std::string(name);
}

}  // namespace vornik::files
