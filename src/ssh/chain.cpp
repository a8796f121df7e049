#include "ssh/chain.hpp"

#include <set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "policy/allow_list.hpp"
#include "store/hooks.hpp"
#include "store/servers.hpp"

namespace vornik::ssh {

namespace {

std::optional<std::string> text_member(const Json& p, std::string_view key) {
    if (!p.is_object()) return std::nullopt;
    return member_string(p, key);
}

std::string non_empty_text(const Json& p, std::string_view key) {
    auto v = text_member(p, key);
    return v ? *v : std::string();
}

std::uint16_t hop_port(const Json& p) {
    const Json* v = p.is_object() ? find_member(p, "port") : nullptr;
    if (!v || !v->is_number_integer()) return 22;
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        return n >= 1 && n <= 65535 ? static_cast<std::uint16_t>(n) : 22;
    }
    auto n = v->get<std::int64_t>();
    return n >= 1 && n <= 65535 ? static_cast<std::uint16_t>(n) : 22;
}

bool json_true(const Json& p, std::string_view key) {
    const Json* v = p.is_object() ? find_member(p, key) : nullptr;
    return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

std::string server_display_name(const Json& profile) {
    if (auto n = non_empty_text(profile, "name"); !n.empty()) return n;
    if (auto h = non_empty_text(profile, "host"); !h.empty()) return h;
    return "сервер";
}

Result<HopChain> resolve_connection_chain(const std::string& server_id) {
    ProfileLoader load = [](std::string_view id) { return store::load_server_with_secrets(id); };
    return resolve_connection_chain(server_id, load, policy::admin_policy());
}

Result<HopChain> resolve_connection_chain(const std::string& server_id, const ProfileLoader& load, const policy::AdminPolicy& policy) {
    HopChain chain;
    std::set<std::string> visited;
    std::string current = server_id;
    while (true) {
        if (!visited.insert(current).second) return fail("Циклическая цепочка jump-хостов");
        auto loaded = load(current);
        if (!loaded) return fail("Сервер из цепочки jump-хостов не найден");
        Json profile = std::move(*loaded);
        if (text_member(profile, "connection") == std::optional<std::string>("serial")) {
            if (chain.empty()) return fail(fmt::format("{} - COM-порт, по SSH к нему не подключиться", server_display_name(profile)));
            return fail(fmt::format("{} - COM-порт и не может быть jump-хостом", server_display_name(profile)));
        }
        // A profile saved before ports were checked may hold one no server listens on;
        // connecting it to 22 instead would reach a machine the user never named.
        if (const Json* port = profile.is_object() ? find_member(profile, "port") : nullptr)
            if (auto bad = store::server_address_refusal(Json{{"port", *port}}))
                return fail(fmt::format("«{}»: {}", server_display_name(profile), *bad));
        if (auto refused = policy::match_allowed_hosts(policy, non_empty_text(profile, "host"))) return fail(*refused);
        if (auto pc = text_member(profile, "proxyCommand"); pc && !text::trim(*pc).empty()) {
            auto who = fmt::format("«{}»", server_display_name(profile));
            // The allow-list wins: a proxy command connects around it whatever it says.
            if (policy.allowed_hosts)
                return fail(fmt::format("{}: ProxyCommand запрещён - {}", who,
                                        "политика администратора ограничивает адреса, а ProxyCommand соединяется в обход этого списка"));
            if (policy.forbid_local_terminal)
                return fail(fmt::format("{}: ProxyCommand запрещён - {}", who,
                                        "политика администратора запрещает локальный терминал, а ProxyCommand - это команда на этой машине"));
        }
        if (const Json* unopened = profile.is_object() ? find_member(profile, store::kUnopenedSecrets) : nullptr) {
            // A saved password the vault keeps locked must not turn silently into a
            // password prompt: the user would type it again, or think it was lost.
            std::string auth = text_member(profile, "authType").value_or("password");
            bool needed = false;
            for (const auto& field : *unopened)
                needed = needed || (field == "password" && auth == "password") || (field == "passphrase" && auth == "key");
            const auto& h = store::hooks();
            bool vault_on = h.master_password_enabled && h.master_password_enabled();
            profile.erase(store::kUnopenedSecrets);
            if (needed && vault_on && !policy.forbid_saved_passwords)
                return fail(fmt::format("Хранилище паролей заблокировано: разблокируйте его мастер-паролем, чтобы войти "
                                        "на «{}» с сохранённым {}",
                                        server_display_name(profile), auth == "key" ? "паролем ключа" : "паролем"));
        }
        if (policy.forbid_saved_passwords && profile.is_object()) {
            profile.erase("password");
            profile.erase("passphrase");
        }
        auto next = non_empty_text(profile, "proxyJump");
        chain.push_back(std::move(profile));
        if (next.empty()) return chain;
        current = std::move(next);
    }
}

ConnectParams hop_params(const Json& p) {
    ConnectParams c;
    c.name = std::string(text::trim(text_member(p, "name").value_or("")));
    auto host = text_member(p, "host");
    c.has_host = host.has_value();
    c.host = host.value_or("");
    c.port = hop_port(p);
    c.user = text_member(p, "username").value_or("root");
    auto auth = text_member(p, "authType");
    c.auth_type_text = auth.value_or("password");
    c.auth = auth == std::optional<std::string>("key")     ? AuthType::Key
             : auth == std::optional<std::string>("agent") ? AuthType::Agent
                                                           : AuthType::Password;
    auto key_path = text_member(p, "privateKeyPath");
    c.has_key_path = key_path.has_value();
    c.key_path = key_path.value_or("");
    c.agent_key = text_member(p, "agentKey").value_or("");
    c.password = Secret(non_empty_text(p, "password"));
    c.passphrase = Secret(non_empty_text(p, "passphrase"));
    c.proxy_command = std::string(text::trim(text_member(p, "proxyCommand").value_or("")));
    c.compression = json_true(p, "sshCompression");
    c.legacy_algorithms = json_true(p, "sshLegacyAlgos");
    const Json* t = p.is_object() ? find_member(p, "connectTimeout") : nullptr;
    c.connect_timeout = std::chrono::seconds(15);
    if (t && t->is_number_integer()) {
        if (t->is_number_unsigned() ? t->get<std::uint64_t>() > 0 : t->get<std::int64_t>() > 0)
            c.connect_timeout = std::chrono::seconds(std::min<std::uint64_t>(t->get<std::uint64_t>(), 86400u * 365));
    }
    return c;
}

ConnectParams chain_params(const HopChain& chain) {
    if (chain.empty()) return ConnectParams{};
    ConnectParams target = hop_params(chain.front());
    for (std::size_t i = 1; i < chain.size(); ++i) target.jumps.push_back(hop_params(chain[i]));
    return target;
}

std::string profile_known_hosts_key(const Json& profile) {
    return fmt::format("{}:{}", non_empty_text(profile, "host"), hop_port(profile));
}

}  // namespace vornik::ssh
