#include "store/ssh_config.hpp"

#include <optional>

#include "platform/dirs.hpp"
#include "store/json_store.hpp"
#include "core/text.hpp"

namespace vornik::store {

namespace {

struct Block {
    std::string pattern;
    Json profile;
    std::optional<std::string> jump;
};

struct Alias {
    std::string pattern;
    std::string id;
};

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string identity_path(std::string_view value) {
    if (value.starts_with("~/")) {
        if (auto home = platform::home_dir()) {
            std::string h = home->string();
            if (h.empty() || h.back() != '/') h.push_back('/');
            return h + std::string(value.substr(2));
        }
    }
    return std::string(value);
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

std::vector<Block> read_blocks(std::string_view config) {
    std::vector<Block> blocks;
    // The block being read is the last of `blocks` while `open` is true.
    bool open = false;
    auto close = [&] { open = false; };
    for (std::string_view raw : lines_of(config)) {
        std::string_view line = text::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        auto sep = line.find_first_of(" \t=");
        if (sep == std::string_view::npos) continue;
        std::string keyword = text::to_lower(text::trim(line.substr(0, sep)));
        std::string_view rest = line.substr(sep);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
        std::string_view value = text::trim(rest);

        if (keyword == "host") {
            close();
            auto end = value.find_first_of(" \t");
            std::string pattern(value.substr(0, end));
            open = true;
            blocks.push_back(Block{pattern,
                            Json{{"name", pattern},
                                 {"port", 22},
                                 {"username", "root"},
                                 {"authType", "password"},
                                 {"group", "Импорт SSH"}},
                            std::nullopt});
            continue;
        }
        if (keyword == "match") {
            close();
            continue;
        }
        if (!open) continue;
        Block& current = blocks.back();
        Json& p = current.profile;
        if (keyword == "user") {
            p["username"] = value;
        } else if (keyword == "port") {
            unsigned long long port = 0;
            if (text::parse_decimal(value, ~0ULL, port)) p["port"] = static_cast<std::uint64_t>(port);
        } else if (keyword == "hostname") {
            p["host"] = value;
        } else if (keyword == "identityfile") {
            p["privateKeyPath"] = identity_path(value);
            p["authType"] = "key";
        } else if (keyword == "proxyjump") {
            if (!current.jump) current.jump = std::string(value);
        }
    }
    return blocks;
}

}  // namespace

SshConfigImport parse_ssh_config(std::string_view config, const std::vector<Json>& saved) {
    std::vector<Alias> aliases;
    std::vector<Block> made;
    for (auto& block : read_blocks(config)) {
        if (block.pattern.find_first_of("*?") != std::string::npos) continue;
        if (!find_member(block.profile, "host")) block.profile["host"] = block.pattern;
        const Json* match = nullptr;
        for (const auto& s : saved) {
            if (s.is_object() && same_server(s, block.profile)) {
                match = &s;
                break;
            }
        }
        if (match) {
            aliases.push_back({block.pattern, member_string(*match, "id").value_or("")});
            continue;
        }
        std::string id = new_record_id();
        block.profile["id"] = id;
        aliases.push_back({block.pattern, id});
        made.push_back(std::move(block));
    }

    SshConfigImport out;
    for (auto& block : made) {
        if (block.jump && text::ascii_lower(*block.jump) != "none") {
            std::optional<std::string> target;
            const std::string& jump = *block.jump;
            if (jump.find(',') == std::string::npos) {
                std::string_view host = jump;
                if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
                host = host.substr(0, host.find(':'));
                for (const auto& a : aliases) {
                    if (a.pattern == host) {
                        target = a.id;
                        break;
                    }
                }
                for (const auto& s : saved) {
                    if (target) break;
                    if (member_string(s, "name") == host) target = member_string(s, "id").value_or("");
                }
                std::string host_lower = text::ascii_lower(host);
                for (const auto& s : saved) {
                    if (target) break;
                    auto h = member_string(s, "host");
                    if (h && text::ascii_lower(*h) == host_lower) target = member_string(s, "id").value_or("");
                }
            }
            if (target) block.profile["proxyJump"] = *target;
            else out.unresolved.push_back(block.pattern);
        }
        out.profiles.push_back(std::move(block.profile));
    }
    return out;
}

}  // namespace vornik::store
