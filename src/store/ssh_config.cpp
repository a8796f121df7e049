#include "store/ssh_config.hpp"

#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/host_name.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/dirs.hpp"
#include "store/json_store.hpp"

namespace vornik::store {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxConfigFileBytes = 4u << 20;  // larger files are not configurations

// One line that matters, after Include files were read in its place.
struct Line {
    enum class Kind { Host, Match, Option, IncludeBegin, IncludeEnd } kind;
    std::string keyword;            // lower-case, for Option
    std::vector<std::string> args;  // unquoted arguments
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Splits the arguments of a line as OpenSSH does: white space separates; double or
// single quotes group and are removed; a backslash escapes a quote or a backslash;
// "#" at the start of an argument ends the line. Nothing for an unclosed quote.
std::optional<std::vector<std::string>> split_args(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        while (i < s.size() && is_space(s[i])) ++i;
        if (i >= s.size() || s[i] == '#') break;
        std::string arg;
        char quote = 0;
        for (; i < s.size(); ++i) {
            char c = s[i];
            if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\'' || s[i + 1] == '\\')) {
                arg.push_back(s[++i]);
            } else if (quote != 0) {
                if (c == quote) quote = 0;
                else arg.push_back(c);
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (is_space(c)) {
                break;
            } else {
                arg.push_back(c);
            }
        }
        if (quote != 0) return std::nullopt;
        out.push_back(std::move(arg));
    }
    return out;
}

bool is_imported_keyword(std::string_view k) {
    return k == "user" || k == "port" || k == "hostname" || k == "identityfile" || k == "proxyjump";
}

struct Reader {
    const IncludeReader& include;
    std::vector<Line>& lines;
    std::vector<std::string>& skipped;

    void read(std::string_view text, std::string_view where, int depth) {
        std::size_t start = 0, number = 0;
        while (start <= text.size()) {
            auto nl = text.find('\n', start);
            std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
            ++number;
            std::string_view line = trim_ascii(raw);
            if (line.empty() || line.front() == '#') continue;
            auto sep = line.find_first_of(" \t=");
            if (sep == std::string_view::npos) continue;
            std::string keyword = text::ascii_lower(line.substr(0, sep));
            std::string_view rest = line.substr(sep);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
            auto args = split_args(rest);
            if (!args) {
                skipped.push_back(fmt::format("{}, строка {}: незакрытая кавычка", where, number));
                continue;
            }
            if (keyword == "host") {
                lines.push_back(Line{Line::Kind::Host, {}, std::move(*args)});
            } else if (keyword == "match") {
                lines.push_back(Line{Line::Kind::Match, {}, {}});
            } else if (keyword == "include") {
                for (const auto& arg : *args) include_one(arg, depth);
            } else if (is_imported_keyword(keyword)) {
                lines.push_back(Line{Line::Kind::Option, keyword, std::move(*args)});
            }
        }
    }

    void include_one(const std::string& arg, int depth) {
        if (!include) return;
        if (depth + 1 > kMaxSshIncludeDepth) {
            skipped.push_back(fmt::format("Include {}: вложенность глубже {} файлов", arg, kMaxSshIncludeDepth));
            return;
        }
        for (const auto& file : include(arg)) {
            if (!file.text) {
                skipped.push_back(fmt::format("Include {}: файл не читается", file.path));
                continue;
            }
            lines.push_back(Line{Line::Kind::IncludeBegin, {}, {}});
            read(*file.text, file.path, depth + 1);
            lines.push_back(Line{Line::Kind::IncludeEnd, {}, {}});
        }
    }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// OpenSSH's pattern match: "*" any run, "?" one character, letters in any case.
bool wildcard_match(std::string_view s, std::string_view p) {
    std::size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && (p[pi] == '?' || lower(p[pi]) == lower(s[si]))) {
            ++si;
            ++pi;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = si;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

// A Host line applies when one of its patterns matches and none of its "!" patterns does.
bool host_line_matches(std::string_view host, const std::vector<std::string>& patterns) {
    bool matched = false;
    for (const auto& pattern : patterns) {
        if (pattern.starts_with('!')) {
            if (wildcard_match(host, std::string_view(pattern).substr(1))) return false;
        } else if (wildcard_match(host, pattern)) {
            matched = true;
        }
    }
    return matched;
}

// The first value of each imported keyword that applies to `alias`, as OpenSSH reads them.
std::map<std::string, std::string> values_for(std::string_view alias, const std::vector<Line>& lines) {
    std::map<std::string, std::string> values;
    bool active = true, never = false;
    std::vector<std::pair<bool, bool>> stack;
    for (const auto& line : lines) {
        switch (line.kind) {
        case Line::Kind::Host: active = !never && host_line_matches(alias, line.args); break;
        case Line::Kind::Match: active = false; break;
        case Line::Kind::IncludeBegin:
            stack.emplace_back(active, never);
            // A file included under a block that does not apply contributes nothing.
            never = never || !active;
            break;
        case Line::Kind::IncludeEnd:
            if (!stack.empty()) {
                std::tie(active, never) = stack.back();
                stack.pop_back();
            }
            break;
        case Line::Kind::Option:
            if (active && !line.args.empty()) values.emplace(line.keyword, line.args.front());
            break;
        }
    }
    return values;
}

std::string local_user() {
    if (const char* u = std::getenv("USER"); u && *u) return u;
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
    return {};
}

// Expands the %-tokens OpenSSH knows in these values; nothing for an unknown one.
std::optional<std::string> expand_tokens(std::string_view value, const std::map<char, std::string>& tokens) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out.push_back(value[i]);
            continue;
        }
        if (i + 1 >= value.size()) return std::nullopt;
        char t = value[++i];
        if (t == '%') {
            out.push_back('%');
            continue;
        }
        auto it = tokens.find(t);
        if (it == tokens.end()) return std::nullopt;
        out += it->second;
    }
    return out;
}

std::string config_home_text() {
    auto home = platform::home_dir();
    return home ? home->string() : std::string();
}

std::string identity_path(const std::string& value) {
    if (value.starts_with("~/")) {
        std::string h = config_home_text();
        if (!h.empty()) {
            if (h.back() != '/') h.push_back('/');
            return h + value.substr(2);
        }
    }
    return value;
}

// The port as the matching counts it: a non-negative integer, anything else 22.
std::uint64_t port_of(const Json& profile) {
    const Json* p = find_member(profile, "port");
    if (p) {
        if (auto n = as_unsigned_integer(*p)) return *n;
    }
    return 22;
}

bool same_server(const Json& saved, const Json& block) {
    auto host = [](const Json& p) { return text::to_lower(member_string(p, "host").value_or("")); };
    return host(saved) == host(block) && port_of(saved) == port_of(block) &&
           member_string(saved, "username").value_or("") == member_string(block, "username").value_or("");
}

struct Built {
    Json profile;
    std::optional<std::string> jump;
};

// The profile OpenSSH's values give `alias`, or why it cannot be imported.
std::expected<Built, std::string> build_profile(const std::string& alias, const std::map<std::string, std::string>& v) {
    Json p{{"name", alias}, {"port", 22}, {"username", "root"}, {"authType", "password"}, {"group", "Импорт SSH"}};
    std::string host = alias;
    if (auto it = v.find("hostname"); it != v.end()) {
        auto expanded = expand_tokens(it->second, {{'h', alias}});
        if (!expanded) return std::unexpected(fmt::format("HostName {}: неизвестный %-знак", it->second));
        host = *expanded;
    }
    if (auto bad = host_refusal(host)) return std::unexpected(*bad);
    p["host"] = host;
    if (auto it = v.find("port"); it != v.end()) {
        unsigned long long n = 0;
        if (!text::parse_decimal(it->second, 65535, n) || n == 0)
            return std::unexpected(fmt::format("порт {} вне диапазона 1–65535", it->second));
        p["port"] = static_cast<std::uint64_t>(n);
    }
    if (auto it = v.find("user"); it != v.end()) {
        auto expanded = expand_tokens(it->second, {{'u', local_user()}});
        if (!expanded) return std::unexpected(fmt::format("User {}: неизвестный %-знак", it->second));
        p["username"] = *expanded;
    }
    if (auto it = v.find("identityfile"); it != v.end() && text::ascii_lower(it->second) != "none") {
        std::string user = p["username"].get<std::string>();
        auto expanded = expand_tokens(it->second, {{'d', config_home_text()}, {'h', host}, {'r', user}, {'u', local_user()}});
        if (!expanded) return std::unexpected(fmt::format("IdentityFile {}: неизвестный %-знак", it->second));
        p["privateKeyPath"] = identity_path(*expanded);
        p["authType"] = "key";
    }
    Built out{std::move(p), std::nullopt};
    if (auto it = v.find("proxyjump"); it != v.end() && text::ascii_lower(it->second) != "none") out.jump = it->second;
    return out;
}

// The host of one jump "[user@]host[:port]" ("[v6]" in brackets).
std::string jump_host(std::string_view hop) {
    if (auto at = hop.rfind('@'); at != std::string_view::npos) hop = hop.substr(at + 1);
    if (hop.starts_with('[')) {
        auto close = hop.find(']');
        return std::string(hop.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(hop.substr(0, hop.find(':')));
}

std::vector<std::string> split_commas(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto comma = s.find(',', start);
        out.emplace_back(trim_ascii(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::optional<std::string> read_config_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxConfigFileBytes)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string s = ss.str();
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}

}  // namespace

IncludeReader ssh_include_reader(const fs::path& ssh_dir) {
    return [ssh_dir](std::string_view argument) {
        std::string pattern(argument);
        if (pattern.starts_with("~/")) {
            std::string h = config_home_text();
            if (!h.empty()) pattern = (fs::path(h) / pattern.substr(2)).string();
        } else if (!pattern.starts_with('/')) {
            pattern = (ssh_dir / pattern).string();
        }
        std::vector<IncludedFile> out;
        glob_t g{};
        if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
            for (std::size_t i = 0; i < g.gl_pathc; ++i) out.push_back({g.gl_pathv[i], read_config_file(g.gl_pathv[i])});
        }
        ::globfree(&g);
        return out;
    };
}

SshConfigImport parse_ssh_config(std::string_view config, const std::vector<Json>& saved, const IncludeReader& include) {
    SshConfigImport out;
    std::vector<Line> lines;
    Reader{include, lines, out.skipped}.read(config, "~/.ssh/config", 0);

    // The aliases to import: the first pattern of each Host line that names one host.
    std::vector<std::string> aliases;
    std::set<std::string> seen;
    for (const auto& line : lines) {
        if (line.kind != Line::Kind::Host || line.args.empty()) continue;
        const std::string& first = line.args.front();
        if (first.empty() || first.find_first_of("*?") != std::string::npos || first.starts_with('!')) continue;
        if (seen.insert(first).second) aliases.push_back(first);
    }

    struct Made {
        Json profile;
        std::optional<std::string> jump;
    };
    std::vector<Made> made;
    std::vector<std::pair<std::string, std::string>> alias_ids;  // alias -> profile id (new or saved)
    for (const auto& alias : aliases) {
        auto built = build_profile(alias, values_for(alias, lines));
        if (!built) {
            out.skipped.push_back(fmt::format("{}: {}", alias, built.error()));
            continue;
        }
        const Json* match = nullptr;
        for (const auto& s : saved) {
            if (s.is_object() && same_server(s, built->profile)) {
                match = &s;
                break;
            }
        }
        if (match) {
            alias_ids.emplace_back(alias, member_string(*match, "id").value_or(""));
            continue;
        }
        std::string id = new_record_id();
        built->profile["id"] = id;
        alias_ids.emplace_back(alias, id);
        made.push_back(Made{std::move(built->profile), std::move(built->jump)});
    }

    std::vector<Json> copies;
    auto find_profile = [&](const std::string& id) -> const Json* {
        for (const auto& c : copies)
            if (member_string(c, "id") == id) return &c;
        for (const auto& m : made)
            if (member_string(m.profile, "id") == id) return &m.profile;
        for (const auto& s : saved)
            if (member_string(s, "id") == id) return &s;
        return nullptr;
    };
    auto resolve = [&](const std::string& host) -> std::optional<std::string> {
        for (const auto& [alias, id] : alias_ids)
            if (alias == host) return id;
        for (const auto& s : saved)
            if (member_string(s, "name") == host) return member_string(s, "id").value_or("");
        std::string lower = text::ascii_lower(host);
        for (const auto& s : saved) {
            auto h = member_string(s, "host");
            if (h && text::ascii_lower(*h) == lower) return member_string(s, "id").value_or("");
        }
        for (const auto& m : made) {
            auto h = member_string(m.profile, "host");
            if (h && text::ascii_lower(*h) == lower) return member_string(m.profile, "id").value_or("");
        }
        return std::nullopt;
    };

    // Single jumps first, so a chain can see where each hop already goes.
    std::vector<std::size_t> chains;
    for (std::size_t i = 0; i < made.size(); ++i) {
        auto& m = made[i];
        if (!m.jump) continue;
        if (m.jump->find(',') != std::string::npos) {
            chains.push_back(i);
            continue;
        }
        if (auto id = resolve(jump_host(*m.jump))) m.profile["proxyJump"] = *id;
    }
    // A chain "a,b,c": c must jump through b and b through a. A hop that goes elsewhere
    // gets a copy that takes the chain's way, made once per (hop, previous hop).
    std::map<std::pair<std::string, std::string>, std::string> via;
    for (std::size_t i : chains) {
        auto hops = split_commas(*made[i].jump);
        std::optional<std::string> previous;
        bool ok = true;
        for (const auto& hop : hops) {
            auto id = hop.empty() ? std::nullopt : resolve(jump_host(hop));
            if (!id) {
                ok = false;
                break;
            }
            if (!previous) {
                previous = id;
                continue;
            }
            const Json* profile = find_profile(*id);
            if (profile == nullptr) {
                ok = false;
                break;
            }
            if (member_string(*profile, "proxyJump") == previous) {
                previous = id;
                continue;
            }
            auto key = std::make_pair(*id, *previous);
            auto known = via.find(key);
            if (known == via.end()) {
                Json copy = Json::object();
                for (const char* field : {"host", "port", "username", "authType", "privateKeyPath", "proxyCommand"})
                    if (const Json* f = find_member(*profile, field)) copy[field] = *f;
                const Json* before = find_profile(*previous);
                std::string before_name = before ? member_string(*before, "name").value_or(*previous) : *previous;
                copy["name"] = fmt::format("{} через {}", member_string(*profile, "name").value_or(hop), before_name);
                copy["group"] = "Импорт SSH";
                copy["proxyJump"] = *previous;
                copy["id"] = new_record_id();
                known = via.emplace(key, copy["id"].get<std::string>()).first;
                copies.push_back(std::move(copy));
            }
            previous = known->second;
        }
        if (ok && previous) made[i].profile["proxyJump"] = *previous;
    }

    for (auto& m : made) {
        if (m.jump && !m.profile.contains("proxyJump")) out.unresolved.push_back(m.profile["name"].get<std::string>());
        out.profiles.push_back(std::move(m.profile));
    }
    for (auto& c : copies) out.profiles.push_back(std::move(c));
    return out;
}

}  // namespace vornik::store
