#include "remotefs/shell_listing.hpp"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/shell.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace vornik::remotefs {

namespace {

constexpr std::string_view kMarker = "vornik-listing ";

// One entry as the output gave it, before its name is judged.
struct Seen {
    char kind = '?';  // 'f' file, 'd' folder, 'l' link, anything else is left out
    std::uint32_t perms = 0;
    std::uint64_t size = 0;
    std::string_view name;
    std::optional<std::string_view> target;
    bool exact = true;
};

void add(std::vector<RemoteEntry>& out, const Seen& s) {
    if (s.kind != 'f' && s.kind != 'd' && s.kind != 'l') return;
    if (s.name.empty() || s.name == "." || s.name == "..") return;
    RemoteEntry e;
    // A NUL is no byte of a name (and marks the unreadable ones), nor is a "/" (which
    // would name a file in another folder): never taken as exact.
    if (s.exact && is_valid_utf8(s.name) && s.name.find_first_of(std::string_view("\0/", 2)) == std::string_view::npos) {
        e.name = std::string(s.name);
    } else {
        e.name = utf8_lossy(s.name);
        e.name.append(kUnreadableMark);
        e.unreadable = true;
    }
    e.type = s.kind == 'f' ? "file" : s.kind == 'd' ? "dir" : "link";
    e.size = s.size;
    e.mode = s.perms & 0777;
    if (s.kind == 'l' && s.target && !s.target->empty()) {
        e.target = utf8_lossy(*s.target);
        e.link_type = "file";
    }
    out.push_back(std::move(e));
}

bool parse_number(std::string_view s, unsigned base, std::uint64_t& out) {
    if (s.empty() || s.size() > 22) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d = 0;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        if (d >= base) return false;
        if (v > (~std::uint64_t{0} - d) / base) return false;
        v = v * base + d;
    }
    out = v;
    return true;
}

char kind_of_mode(std::uint64_t mode) {
    switch (mode & 0170000) {
    case 0100000: return 'f';
    case 0040000: return 'd';
    case 0120000: return 'l';
    default: return '?';
    }
}

// "%y\0%m\0%s\0%f\0%l\0" per entry.
void parse_find(std::string_view body, std::vector<RemoteEntry>& out) {
    std::size_t pos = 0;
    while (true) {
        std::string_view field[5];
        bool whole = true;
        for (auto& f : field) {
            auto end = body.find('\0', pos);
            if (end == std::string_view::npos) {
                whole = false;  // cut by the output cap
                break;
            }
            f = body.substr(pos, end - pos);
            pos = end + 1;
        }
        if (!whole) return;
        std::uint64_t perms = 0, size = 0;
        if (field[0].size() != 1 || !parse_number(field[1], 8, perms) || !parse_number(field[2], 10, size)) return;
        Seen s{field[0][0], static_cast<std::uint32_t>(perms & 07777), size, field[3], std::nullopt, true};
        if (s.kind == 'l') s.target = field[4];
        add(out, s);
    }
}

// "{mode}/{size}/./{name}\n" per entry, the mode in `mode_base`; then a NUL and the link
// texts, "./{name}\0{readlink output}\0" per link.
void parse_stat(std::string_view body, unsigned mode_base, std::vector<RemoteEntry>& out) {
    auto nul = body.find('\0');
    std::string_view lines = body.substr(0, nul);
    std::map<std::string_view, std::string_view> targets;
    if (nul != std::string_view::npos) {
        std::string_view links = body.substr(nul + 1);
        std::size_t pos = 0;
        while (true) {
            auto a = links.find('\0', pos);
            if (a == std::string_view::npos) break;
            auto b = links.find('\0', a + 1);
            if (b == std::string_view::npos) break;
            auto path = links.substr(pos, a - pos);
            auto text = links.substr(a + 1, b - a - 1);
            if (!text.empty() && text.back() == '\n') text.remove_suffix(1);  // readlink's own line end
            if (path.starts_with("./")) targets[path.substr(2)] = text;
            pos = b + 1;
        }
    }
    std::size_t pos = 0;
    while (pos < lines.size()) {
        auto s1 = lines.find('/', pos);
        if (s1 == std::string_view::npos) return;
        auto s2 = lines.find('/', s1 + 1);
        if (s2 == std::string_view::npos) return;
        std::uint64_t mode = 0, size = 0;
        if (!parse_number(lines.substr(pos, s1 - pos), mode_base, mode) ||
            !parse_number(lines.substr(s1 + 1, s2 - s1 - 1), 10, size))
            return;
        if (lines.substr(s2 + 1, 2) != "./") return;
        const std::size_t name_at = s2 + 3;
        std::string_view name;
        auto s3 = lines.find('/', name_at);
        if (s3 == std::string_view::npos) {
            // The last entry: its line feed must have arrived, or the cap cut its name.
            auto rest = lines.substr(name_at);
            if (rest.empty() || rest.back() != '\n') return;
            name = rest.substr(0, rest.size() - 1);
            pos = lines.size();
        } else {
            // Up to the next entry's mode: the name ends at the last line feed before it,
            // since a mode holds none.
            auto both = lines.substr(name_at, s3 - name_at);
            auto nl = both.rfind('\n');
            if (nl == std::string_view::npos) return;
            name = both.substr(0, nl);
            pos = name_at + nl + 1;
        }
        Seen s{kind_of_mode(mode), static_cast<std::uint32_t>(mode & 07777), size, name, std::nullopt, true};
        if (s.kind == 'l')
            if (auto it = targets.find(name); it != targets.end()) s.target = it->second;
        add(out, s);
    }
}

std::uint32_t mode_text_bits(std::string_view m) {
    if (m.size() < 10) return 0644;
    auto group = [&](std::size_t at) {
        std::uint32_t v = 0;
        if (m[at] == 'r') v += 4;
        if (m[at + 1] == 'w') v += 2;
        char x = m[at + 2];
        if (x == 'x' || x == 's' || x == 't') v += 1;
        return v;
    };
    return 64 * group(1) + 8 * group(4) + group(7);
}

// `ls -lanq`: the eighth field is the time or the year; one blank, then the name.
void parse_ls(std::string_view body, std::vector<RemoteEntry>& out) {
    std::size_t start = 0;
    while (true) {
        auto nl = body.find('\n', start);
        if (nl == std::string_view::npos) return;  // an unended tail was cut by the output cap
        std::string_view line = body.substr(start, nl - start);
        start = nl + 1;
        // ls -q shows a carriage return of a name as "?": one left at the end is the line's.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.starts_with("total ")) continue;
        const char kind = line.front() == '-' ? 'f' : line.front();
        if (kind != 'f' && kind != 'd' && kind != 'l') continue;
        std::string_view fields[8];
        std::size_t i = 0;
        bool whole = true;
        for (auto& f : fields) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            if (j == i) {
                whole = false;
                break;
            }
            f = line.substr(i, j - i);
            i = j;
        }
        if (!whole || i >= line.size() || line[i] != ' ') continue;
        std::uint64_t size = 0;
        unsigned long long parsed = 0;
        if (!text::parse_decimal(fields[4], ~0ull, parsed)) continue;
        size = parsed;
        std::string_view rest = line.substr(i + 1);
        Seen s{kind, mode_text_bits(fields[0]), size, rest, std::nullopt, true};
        if (kind == 'l') {
            auto arrow = rest.find(" -> ");
            if (arrow != std::string_view::npos) {
                if (rest.find(" -> ", arrow + 1) != std::string_view::npos) {
                    s.exact = false;  // which arrow is ls's own cannot be told
                } else {
                    s.name = rest.substr(0, arrow);
                    s.target = rest.substr(arrow + 4);
                }
            }
        }
        if (s.name.find('?') != std::string_view::npos) s.exact = false;
        add(out, s);
    }
}

}  // namespace

std::string shell_listing_command(const std::string& folder) {
    const auto q = shell_quote(folder);
    // The forms are chosen by what the server's tools answer; each says which it is in
    // its first line. An unreadable folder gets ls's own words for it.
    return fmt::format(
        "cd -- {0} || exit 1\n"
        "[ -r . ] || {{ ls -- {0} >/dev/null; exit 2; }}\n"
        "if find . -maxdepth 0 -printf '' >/dev/null 2>&1; then\n"
        "  printf 'vornik-listing find\\n'\n"
        "  exec find . -mindepth 1 -maxdepth 1 -printf '%y\\000%m\\000%s\\000%f\\000%l\\000'\n"
        "elif command -v find >/dev/null 2>&1 && stat -c %f . >/dev/null 2>&1; then\n"
        "  printf 'vornik-listing stat-c\\n'\n"
        "  find . -mindepth 1 -maxdepth 1 -exec stat -c '%f/%s/%n' {{}} + || exit\n"
        "elif command -v find >/dev/null 2>&1 && stat -f %p . >/dev/null 2>&1; then\n"
        "  printf 'vornik-listing stat-f\\n'\n"
        "  find . -mindepth 1 -maxdepth 1 -exec stat -f '%p/%z/%N' {{}} + || exit\n"
        "else\n"
        "  printf 'vornik-listing ls\\n'\n"
        "  LC_ALL=C; export LC_ALL; exec ls -lanq\n"
        "fi\n"
        "printf '\\000'\n"
        "exec find . -mindepth 1 -maxdepth 1 -type l -exec sh -c "
        "'for l do printf \"%s\\000\" \"$l\"; readlink \"$l\"; printf \"\\000\"; done' sh {{}} +\n",
        q);
}

std::vector<RemoteEntry> parse_shell_listing(std::string_view out) {
    std::vector<RemoteEntry> entries;
    // The marker opens a line: anything a login script printed before it is not ours.
    std::size_t at = 0;
    while (true) {
        at = out.find(kMarker, at);
        if (at == std::string_view::npos) return entries;
        if (at == 0 || out[at - 1] == '\n') break;
        at += kMarker.size();
    }
    auto nl = out.find('\n', at);
    if (nl == std::string_view::npos) return entries;
    auto form = out.substr(at + kMarker.size(), nl - at - kMarker.size());
    auto body = out.substr(nl + 1);
    if (form == "find") parse_find(body, entries);
    else if (form == "stat-c") parse_stat(body, 16, entries);
    else if (form == "stat-f") parse_stat(body, 8, entries);
    else if (form == "ls") parse_ls(body, entries);
    return entries;
}

bool might_be(const RemoteEntry& e, std::string_view name) {
    if (!e.unreadable) return e.name == name;
    std::string_view shown = e.name;
    if (shown.ends_with(kUnreadableMark)) shown.remove_suffix(kUnreadableMark.size());
    // An ls name: each "?" stood for one byte (ls ran in the C locale). A name that is no
    // UTF-8 is shown with U+FFFD, whose bytes are not matched here: such a name is never
    // one an upload names.
    if (shown.size() != name.size()) return false;
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (shown[i] != '?' && shown[i] != name[i]) return false;
    return true;
}

}  // namespace vornik::remotefs
