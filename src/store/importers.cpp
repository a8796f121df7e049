#include "store/importers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/host_name.hpp"
#include "core/utf8.hpp"
#include "platform/dirs.hpp"
#include "store/json_store.hpp"
#include "store/servers.hpp"
#include "store/ssh_config.hpp"
#include "core/text.hpp"

namespace vornik::store {

namespace fs = std::filesystem;

namespace {

// Session stores are shallow; the bound only keeps a hostile tree from running on.
constexpr int kMaxWalkDepth = 32;

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The file as UTF-8 text, or nothing.
std::optional<std::string> read_utf8(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string s = ss.str();
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// The text after the last "." of a file name; none when there is no "." or the only
// one is the first character.
std::optional<std::string> extension_of(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string stem_of(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::uint16_t port_or_22(std::string_view v) {
    unsigned long long n = 0;
    if (text::parse_decimal(v, 65535, n)) return static_cast<std::uint16_t>(n);
    return 22;
}

std::vector<fs::path> sorted_entries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

void walk(const fs::path& dir, std::string_view ext, std::vector<fs::path>& out,
          std::set<std::pair<dev_t, ino_t>>& seen, int depth) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return;
    for (const auto& entry : sorted_entries(dir)) {
        if (is_dir(entry)) {
            if (depth < kMaxWalkDepth) walk(entry, ext, out, seen, depth + 1);
        } else if (extension_of(entry.filename().string()) == ext) {
            out.push_back(entry);
        }
    }
}

Json imported(int n) { return Json{{"imported", n}}; }

// "%XX" escapes of PuTTY's session names become their bytes; the rest stays.
std::string putty_unescape(std::string_view s) {
    std::string bytes;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            bytes.push_back(s[i]);
        }
    }
    return utf8_lossy(bytes);
}

}  // namespace

Result<Unit> import_server_record(const std::string& name, const std::string& host, std::uint16_t port,
                                  const std::string& username, const std::string& auth_type,
                                  const std::string& group, const std::optional<std::string>& key_path) {
    if (auto bad = host_refusal(host)) return fail(*bad);
    Json record{{"id", ""},
                {"name", name},
                {"host", host},
                {"port", port},
                {"username", username.empty() ? std::string("root") : username},
                {"authType", auth_type},
                {"group", group}};
    if (key_path && !key_path->empty()) record["privateKeyPath"] = *key_path;
    VORNIK_TRY(upsert_server(std::move(record)));
    return Unit{};
}

void collect_files_by_extension(const fs::path& dir, std::string_view ext, std::vector<fs::path>& out) {
    std::set<std::pair<dev_t, ino_t>> seen;
    walk(dir, ext, out, seen, 0);
}

Result<Json> servers_import_ssh_config() {
    auto home = platform::home_dir();
    if (!home) return fail("Домашний каталог не найден");
    auto config = read_utf8(*home / ".ssh" / "config");
    if (!config) return fail("Файл ~/.ssh/config не найден");
    auto parsed = parse_ssh_config(*config, read_json_list(kServersFile), ssh_include_reader(*home / ".ssh"));
    int saved = 0;
    for (auto& profile : parsed.profiles) {
        VORNIK_TRY(upsert_server(std::move(profile)));
        ++saved;
    }
    return Json{{"imported", saved}, {"skipped", parsed.skipped}, {"unresolvedJumps", parsed.unresolved}};
}

Result<Json> servers_import_putty() {
    // PuTTY on Linux keeps one file per session, named by the %-escaped session name
    // and holding Key=Value lines, where Windows PuTTY uses registry subkeys.
    auto home = platform::home_dir();
    fs::path dir = home ? *home / ".putty" / "sessions" : fs::path();
    if (!home || !is_dir(dir)) return fail("Сессии PuTTY не найдены");
    int count = 0;
    std::vector<std::string> skipped;
    for (const auto& file : sorted_entries(dir)) {
        if (!is_file(file)) continue;
        auto content = read_utf8(file);
        if (!content) continue;
        std::optional<std::string> host, user, protocol, port_text;
        for (auto line : lines_of(*content)) {
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            auto eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "HostName") host = std::string(value);
            else if (key == "UserName") user = std::string(value);
            else if (key == "Protocol") protocol = std::string(value);
            else if (key == "PortNumber") port_text = std::string(value);
        }
        if (!host || host->empty()) continue;
        std::string name = putty_unescape(file.filename().string());
        // Telnet, serial, raw and rlogin sessions are not SSH profiles; a session
        // without the key is PuTTY's default, SSH.
        if (protocol && text::ascii_lower(*protocol) != "ssh") {
            skipped.push_back(fmt::format("{}: сессия {}, не SSH", name, *protocol));
            continue;
        }
        std::uint16_t port = 22;
        if (port_text) {
            unsigned long long n = 0;
            if (!text::parse_decimal(*port_text, 65535, n) || n == 0) {
                skipped.push_back(fmt::format("{}: порт {} вне диапазона 1–65535", name, *port_text));
                continue;
            }
            port = static_cast<std::uint16_t>(n);
        }
        auto r = import_server_record(name, *host, port, user.value_or(""), "password", "Импорт PuTTY", std::nullopt);
        if (r) ++count;
        else skipped.push_back(fmt::format("{}: {}", name, r.error().message()));
    }
    return Json{{"imported", count}, {"skipped", skipped}};
}

Result<Json> servers_import_xshell() {
    std::vector<fs::path> folders;
    if (auto docs = platform::documents_dir(); docs && is_dir(*docs / "NetSarang Computer")) {
        for (const auto& e : sorted_entries(*docs / "NetSarang Computer")) {
            if (is_dir(e / "Xshell" / "Sessions")) folders.push_back(e / "Xshell" / "Sessions");
        }
    }
    if (auto roaming = platform::roaming_app_data_dir(); roaming && is_dir(*roaming / "NetSarang" / "Xshell" / "Sessions"))
        folders.push_back(*roaming / "NetSarang" / "Xshell" / "Sessions");
    if (folders.empty()) return fail("Каталоги сессий XShell не найдены");
    std::vector<fs::path> files;
    for (const auto& f : folders) collect_files_by_extension(f, "xsh", files);
    if (files.empty()) return fail("Файлы сессий XShell (*.xsh) не найдены");

    int count = 0;
    for (const auto& file : files) {
        std::string content = read_utf8(file).value_or("");
        std::string section, host, protocol, method, username;
        std::optional<std::string> key;
        bool have_host = false, have_user = false;
        std::uint16_t port = 22;
        for (auto raw : lines_of(content)) {
            std::string_view line = text::trim(raw);
            if (line.empty() || line.front() == ';') continue;
            if (line.front() == '[' && line.back() == ']') {
                section = text::ascii_upper(line);
                continue;
            }
            auto eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            std::string_view k = text::trim(line.substr(0, eq));
            std::string v(text::trim(line.substr(eq + 1)));
            bool connection = section.find("CONNECTION") != std::string::npos;
            bool authentication = section.find("AUTHENTICATION") != std::string::npos;
            if (k == "Host" && (!have_host || connection)) {
                host = v;
                have_host = true;
            } else if (k == "Port" && connection) {
                port = port_or_22(v);
            } else if (k == "Protocol" && connection) {
                protocol = text::ascii_upper(v);
            } else if (k == "Method" && authentication) {
                method = v;
            } else if (k == "UserName" && (authentication || !have_user)) {
                username = v;
                have_user = true;
            } else if ((k == "UserKey" || k == "PublicKeyPath") && !key) {
                key = v;
            }
        }
        if (protocol != "SSH" || text::trim(host).empty()) continue;
        std::string name = stem_of(file.filename().string());
        if (name.empty()) name = host;
        bool by_key = method == "PublicKey" && key;
        auto r = import_server_record(name, host, port, username, by_key ? "key" : "password", "Импорт XShell",
                                      by_key ? key : std::nullopt);
        if (r) ++count;
    }
    return imported(count);
}

Result<Json> servers_import_mobaxterm() {
    std::vector<fs::path> candidates;
    auto roaming = platform::roaming_app_data_dir();
    auto docs = platform::documents_dir();
    if (roaming) candidates.push_back(*roaming / "MobaXterm" / "MobaXterm.ini");
    if (docs) {
        candidates.push_back(*docs / "MobaXterm" / "MobaXterm.ini");
        if (is_dir(*docs / "MobaXterm")) {
            for (const auto& e : sorted_entries(*docs / "MobaXterm"))
                if (extension_of(e.filename().string()) == "mxtsessions") candidates.push_back(e);
        }
    }
    std::vector<fs::path> files;
    for (const auto& c : candidates)
        if (is_file(c)) files.push_back(c);
    if (files.empty()) return fail("Файлы MobaXterm (MobaXterm.ini) не найдены");

    int count = 0;
    for (const auto& file : files) {
        std::string content = read_utf8(file).value_or("");
        for (auto raw : lines_of(content)) {
            std::string_view line = text::trim(raw);
            if (line.starts_with("SubRep=")) continue;
            auto eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            std::string name(text::trim(line.substr(0, eq)));
            std::string_view value = text::trim(line.substr(eq + 1));
            if (value.find("#109#") == std::string_view::npos) continue;
            std::vector<std::string_view> fields;
            std::size_t start = 0;
            for (;;) {
                auto pct = value.find('%', start);
                fields.push_back(value.substr(start, pct == std::string_view::npos ? std::string_view::npos : pct - start));
                if (pct == std::string_view::npos) break;
                start = pct + 1;
            }
            if (fields.size() < 4) continue;
            std::string host(text::trim(fields[1]));
            if (host.empty()) continue;
            std::string_view port_text = text::trim(fields[2]);
            std::uint16_t port = port_text.empty() ? 22 : port_or_22(port_text);
            std::string user(text::trim(fields[3]));
            auto r = import_server_record(name.empty() ? host : name, host, port, user, "password", "Импорт MobaXterm",
                                          std::nullopt);
            if (r) ++count;
        }
    }
    return imported(count);
}

Result<Json> servers_import_securecrt() {
    std::vector<fs::path> folders;
    if (auto roaming = platform::roaming_app_data_dir(); roaming && is_dir(*roaming / "VanDyke" / "Config" / "Sessions"))
        folders.push_back(*roaming / "VanDyke" / "Config" / "Sessions");
    if (auto home = platform::home_dir(); home && is_dir(*home / ".vandyke" / "SecureCRT" / "Config" / "Sessions"))
        folders.push_back(*home / ".vandyke" / "SecureCRT" / "Config" / "Sessions");
    if (folders.empty()) return fail("Каталог сессий SecureCRT не найден");
    std::vector<fs::path> files;
    for (const auto& f : folders) collect_files_by_extension(f, "ini", files);
    if (files.empty()) return fail("Файлы сессий SecureCRT (*.ini) не найдены");

    int count = 0;
    for (const auto& file : files) {
        std::string content = read_utf8(file).value_or("");
        std::string name = stem_of(file.filename().string()), host, user;
        std::uint16_t port = 22;
        bool has_protocol = false, ssh = false;
        for (auto raw : lines_of(content)) {
            std::string_view line = text::trim(raw);
            if (line.size() < 3 || line[1] != ':') continue;
            std::string_view v = text::trim(line.substr(2));
            while (!v.empty() && v.front() == '"') v.remove_prefix(1);
            while (!v.empty() && v.back() == '"') v.remove_suffix(1);
            switch (line[0]) {
                case 'H': host = v; break;
                case 'P': port = port_or_22(v); break;
                case 'U': user = v; break;
                case 'S': name = v; break;
                case 'D':
                    has_protocol = true;
                    if (text::ascii_lower(v).find("ssh") != std::string::npos) ssh = true;
                    break;
                default: break;
            }
        }
        if (has_protocol && !ssh) continue;
        if (text::trim(host).empty()) continue;
        if (text::trim(name).empty()) name = host;
        auto r = import_server_record(name, host, port, user, "password", "Импорт SecureCRT", std::nullopt);
        if (r) ++count;
    }
    return imported(count);
}

}  // namespace vornik::store
