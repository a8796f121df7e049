// The directory search on libldap. The client reads no ~/.ldaprc and no LDAP*
// variables (main sets LDAPNOINIT before any thread), so only what is set here counts.
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include <ldap.h>
#include <openldap.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "policy/allow_list.hpp"
#include "tools/net.hpp"
#include "tools/tls.hpp"
#include "tools/tools.hpp"

namespace vornik::tools {

Json ldap_entry_record(const std::optional<std::string>& dn, std::vector<LdapAttribute> attrs) {
    Json rec;
    rec["dn"] = dn ? utf8_lossy(*dn) : std::string();
    std::vector<std::pair<std::string, Json>> shown_attrs;
    for (auto& attr : attrs) {
        bool binary = false;
        for (const auto& v : attr.values)
            if (!is_valid_utf8(v)) binary = true;
        Json values = Json::array();
        if (binary) {
            auto shown = [](const std::string& v) { return fmt::format("<двоичные данные, {} байт>", v.size()); };
            for (auto& v : attr.values)
                if (!is_valid_utf8(v)) values.push_back(shown(v));
            for (auto& v : attr.values)
                if (is_valid_utf8(v)) values.push_back(shown(v));
        } else {
            for (auto& v : attr.values) values.push_back(std::move(v));
        }
        shown_attrs.emplace_back(utf8_lossy(attr.name), values);
    }
    std::stable_sort(shown_attrs.begin(), shown_attrs.end(), [](auto& x, auto& y) { return x.first < y.first; });
    Json list = Json::array();
    for (auto& [n, v] : shown_attrs) list.push_back(Json{{"name", n}, {"values", v}});
    rec["attrs"] = list;
    return rec;
}

namespace {
constexpr int kConnectSecs = 10;
constexpr int kOperationSecs = 30;
constexpr std::size_t kShownEntries = 50;

std::optional<std::string> check_ldap_url(std::string_view url) {
    auto t = text::trim(url);
    if (t.empty()) return "Пустой адрес каталога";
    if (!t.starts_with("ldap://") && !t.starts_with("ldaps://")) return "Адрес должен начинаться с ldap:// или ldaps://";
    return std::nullopt;
}

struct LdapAddress {
    bool tls = false;
    std::string host;
    std::optional<std::string> port;  // digits as written
};

LdapAddress ldap_address(std::string_view t) {
    LdapAddress a;
    a.tls = t.starts_with("ldaps://");
    auto rest = t.substr(t.find("://") + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        a.host = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        if (close != std::string_view::npos && authority.substr(close + 1).starts_with(":")) {
            auto digits = authority.substr(close + 2);
            if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                a.port = std::string(digits);
        }
        return a;
    }
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        auto digits = authority.substr(colon + 1);
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            a.port = std::string(digits);
            authority = authority.substr(0, colon);
        }
    }
    a.host = std::string(authority);
    return a;
}

const char* result_code_name(int rc) {
    switch (rc) {
        case 0: return "success"; case 1: return "operationsError"; case 2: return "protocolError";
        case 3: return "timeLimitExceeded"; case 4: return "sizeLimitExceeded"; case 5: return "compareFalse";
        case 6: return "compareTrue"; case 7: return "authMethodNotSupported"; case 8: return "strongerAuthRequired";
        case 10: return "referral"; case 11: return "adminLimitExceeded"; case 12: return "unavailableCriticalExtension";
        case 13: return "confidentialityRequired"; case 14: return "saslBindInProgress"; case 16: return "noSuchAttribute";
        case 17: return "undefinedAttributeType"; case 18: return "inappropriateMatching"; case 19: return "constraintViolation";
        case 20: return "attributeOrValueExists"; case 21: return "invalidAttributeSyntax"; case 32: return "noSuchObject";
        case 33: return "aliasProblem"; case 34: return "invalidDNSyntax"; case 36: return "aliasDereferencingProblem";
        case 48: return "inappropriateAuthentication"; case 49: return "invalidCredentials";
        case 50: return "insufficientAccessRights"; case 51: return "busy"; case 52: return "unavailable";
        case 53: return "unwillingToPerform"; case 54: return "loopDetect"; case 64: return "namingViolation";
        case 65: return "objectClassViolation"; case 66: return "notAllowedOnNonLeaf"; case 67: return "notAllowedOnRDN";
        case 68: return "entryAlreadyExists"; case 69: return "objectClassModsProhibited"; case 71: return "affectsMultipleDSAs";
        case 80: return "other";
        default: return "unknown";
    }
}

// ldaps runs over the tools' own TLS stream beneath the client's message layer.
// The client's TLS (GnuTLS in Debian) checks the certificate of "localhost" against
// this machine's own name instead of the name typed, so "ldaps://localhost" failed
// against a certificate for localhost; ours checks the host as typed, trusts what
// HTTPS trusts, and tries every address of the name within the connect limit.
ber_slen_t tls_layer_read(Sockbuf_IO_Desc* d, void* buf, ber_len_t len) {
    auto* ssl = static_cast<SSL*>(d->sbiod_pvt);
    ERR_clear_error();
    int n = SSL_read(ssl, buf, static_cast<int>(std::min<ber_len_t>(len, 1 << 30)));
    if (n > 0) return n;
    int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        errno = EWOULDBLOCK;
        return -1;
    }
    // A peer gone without close_notify is an ended stream as for a plain socket.
    if (e == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0) return 0;
    if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
    if (errno == 0) errno = EIO;
    return -1;
}

ber_slen_t tls_layer_write(Sockbuf_IO_Desc* d, void* buf, ber_len_t len) {
    auto* ssl = static_cast<SSL*>(d->sbiod_pvt);
    ERR_clear_error();
    int n = SSL_write(ssl, buf, static_cast<int>(std::min<ber_len_t>(len, 1 << 30)));
    if (n > 0) return n;
    int e = SSL_get_error(ssl, n);
    errno = (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ? EWOULDBLOCK : (errno ? errno : EIO);
    return -1;
}

int tls_layer_setup(Sockbuf_IO_Desc* d, void* arg) {
    d->sbiod_pvt = arg;
    return 0;
}

int tls_layer_remove(Sockbuf_IO_Desc* d) {
    SSL_free(static_cast<SSL*>(d->sbiod_pvt));
    d->sbiod_pvt = nullptr;
    return 0;
}

int tls_layer_ctrl(Sockbuf_IO_Desc* d, int opt, void* arg) {
    // Bytes already decrypted wait inside the session, where a poll of the socket
    // cannot see them.
    if (opt == LBER_SB_OPT_DATA_READY && SSL_pending(static_cast<SSL*>(d->sbiod_pvt)) > 0) return 1;
    return LBER_SBIOD_CTRL_NEXT(d, opt, arg);
}

int tls_layer_close(Sockbuf_IO_Desc* d) {
    SSL_shutdown(static_cast<SSL*>(d->sbiod_pvt));
    return 0;
}

Sockbuf_IO g_tls_layer = {tls_layer_setup, tls_layer_remove, tls_layer_ctrl, tls_layer_read, tls_layer_write, tls_layer_close};

struct LdapFree {
    void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};

// The client's description of a failure: its own text and the server's diagnostic.
std::string client_error(LDAP* ld, int rc) {
    if (rc == LDAP_FILTER_ERROR) return "filter parse error";
    if (rc == LDAP_TIMEOUT) return "истекло время ожидания";
    std::string text = ldap_err2string(rc);
    char* diag = nullptr;
    if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
        if (*diag) text += fmt::format(" ({})", diag);
        ldap_memfree(diag);
    }
    return text;
}

std::string result_text(int code, const char* matched, const char* diag) {
    return fmt::format("LDAP operation result: rc={} ({}), dn: \"{}\", text: \"{}\"", code, result_code_name(code),
                       matched ? matched : "", diag ? diag : "");
}

struct Outcome {
    int rc = 0;       // client error when not LDAP_SUCCESS
    int code = 0;     // result code
    std::string matched, diag;
};

// Waits for the one final result of `msgid` within the operation limit.
Outcome wait_result(LDAP* ld, int msgid) {
    Outcome o;
    timeval tv{kOperationSecs, 0};
    LDAPMessage* res = nullptr;
    int t = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
    if (t <= 0) {
        o.rc = t == 0 ? LDAP_TIMEOUT : LDAP_SERVER_DOWN;
        if (t < 0) ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &o.rc);
        return o;
    }
    char* matched = nullptr;
    char* diag = nullptr;
    int prc = ldap_parse_result(ld, res, &o.code, &matched, &diag, nullptr, nullptr, 1);
    if (prc != LDAP_SUCCESS) o.rc = prc;
    if (matched) o.matched = matched;
    if (diag) o.diag = diag;
    ldap_memfree(matched);
    ldap_memfree(diag);
    return o;
}

Json entry_record(LDAP* ld, LDAPMessage* e) {
    char* dn = ldap_get_dn(ld, e);
    std::optional<std::string> dn_text;
    if (dn) dn_text = dn;
    ldap_memfree(dn);
    std::vector<LdapAttribute> attrs;
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
        LdapAttribute attr{a, {}};
        berval** vals = ldap_get_values_len(ld, e, a);
        for (int i = 0; vals && vals[i]; ++i) attr.values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
        ldap_value_free_len(vals);
        attrs.push_back(std::move(attr));
        ldap_memfree(a);
    }
    if (ber) ber_free(ber, 0);
    return ldap_entry_record(dn_text, std::move(attrs));
}

Result<Json> run_ldap_search(const Json& params) {
    auto url_text = member_string(params, "url").value_or("");
    if (auto bad = check_ldap_url(url_text)) return fail(*bad);
    auto url = std::string(text::trim(url_text));
    auto opt = [&](const char* key) { return member_string(params, key); };
    std::string base(text::trim(opt("base").value_or("")));
    std::string filter(text::trim(opt("filter").value_or("")));
    if (filter.empty()) filter = "(objectClass=*)";
    auto bind_dn = opt("bindDn");
    bool bind = bind_dn && !text::trim(*bind_dn).empty();
    std::string password = opt("password").value_or("");
    auto start = Clock::now();

    // The URL handed to the client is rebuilt from the host the policy judged, so a
    // user part, a path or extensions cannot point it anywhere else.
    auto addr = ldap_address(url);
    auto host = addr.host.find(':') != std::string::npos ? "[" + addr.host + "]" : addr.host;
    auto client_url = fmt::format("{}://{}:{}", addr.tls ? "ldaps" : "ldap", host, addr.port.value_or(addr.tls ? "636" : "389"));
    auto connect_fail = [](const std::string& why) { return fail(fmt::format("Не удалось соединиться с каталогом: {}", why)); };
    LDAP* raw = nullptr;
    std::optional<VerifiedTls> link;
    if (addr.tls) {
        std::uint16_t port = 636;
        if (addr.port) {
            unsigned n = 0;
            auto [end, ec] = std::from_chars(addr.port->data(), addr.port->data() + addr.port->size(), n);
            if (ec != std::errc() || end != addr.port->data() + addr.port->size() || n == 0 || n > 65535)
                return connect_fail(ldap_err2string(LDAP_PARAM_ERROR));
            port = static_cast<std::uint16_t>(n);
        }
        auto opened = open_verified_tls(addr.host, port);
        if (!opened) return connect_fail(opened.error().message());
        link.emplace(std::move(*opened));
        // The message layer sees a plain stream; the session sits beneath it.
        auto plain_url = fmt::format("ldap://{}:{}", host, port);
        if (int rc = ldap_init_fd(link->fd, LDAP_PROTO_TCP, plain_url.c_str(), &raw); rc != LDAP_SUCCESS)
            return connect_fail(ldap_err2string(rc));
        link->fd = -1;  // closed by the client from here on
    } else if (int rc = ldap_initialize(&raw, client_url.c_str()); rc != LDAP_SUCCESS) {
        return connect_fail(ldap_err2string(rc));
    }
    std::unique_ptr<LDAP, LdapFree> ld(raw);
    if (link) {
        Sockbuf* sb = nullptr;
        if (ldap_get_option(ld.get(), LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb ||
            ber_sockbuf_add_io(sb, &g_tls_layer, LBER_SBIOD_LEVEL_TRANSPORT, link->ssl) != 0)
            return connect_fail(ldap_err2string(LDAP_LOCAL_ERROR));
        link->ssl = nullptr;  // freed by the layer when the client drops it
    }
    int version = LDAP_VERSION3;
    ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    if (!link) {
        timeval ctv{kConnectSecs, 0};
        ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &ctv);
        if (int rc = ldap_connect(ld.get()); rc != LDAP_SUCCESS) return connect_fail(client_error(ld.get(), rc));
    }

    if (bind) {
        berval cred{static_cast<ber_len_t>(password.size()), password.data()};
        int msgid = 0;
        int rc = ldap_sasl_bind(ld.get(), bind_dn->c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
        if (rc != LDAP_SUCCESS) return fail(fmt::format("Каталог не ответил на попытку входа: {}", client_error(ld.get(), rc)));
        auto o = wait_result(ld.get(), msgid);
        if (o.rc != LDAP_SUCCESS) return fail(fmt::format("Каталог не ответил на попытку входа: {}", client_error(ld.get(), o.rc)));
        if (o.code != 0) return fail(fmt::format("Каталог не пустил: {}", result_text(o.code, o.matched.c_str(), o.diag.c_str())));
    }

    int msgid = 0;
    int rc = ldap_search_ext(ld.get(), base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0, nullptr, nullptr, nullptr, 0,
                             &msgid);
    if (rc != LDAP_SUCCESS) return fail(fmt::format("Поиск не выполнился: {}", client_error(ld.get(), rc)));
    // Entries are counted as they arrive; only the first ones shown are decoded.
    std::size_t found = 0;
    Json entries = Json::array();
    while (true) {
        timeval tv{kOperationSecs, 0};
        LDAPMessage* msg = nullptr;
        int t = ldap_result(ld.get(), msgid, LDAP_MSG_ONE, &tv, &msg);
        if (t <= 0) {
            int code = LDAP_TIMEOUT;
            if (t < 0) ldap_get_option(ld.get(), LDAP_OPT_RESULT_CODE, &code);
            return fail(fmt::format("Поиск не выполнился: {}", client_error(ld.get(), code)));
        }
        std::unique_ptr<LDAPMessage, decltype(&ldap_msgfree)> hold(msg, ldap_msgfree);
        if (t == LDAP_RES_SEARCH_ENTRY) {
            if (++found <= kShownEntries) entries.push_back(entry_record(ld.get(), msg));
            continue;
        }
        if (t != LDAP_RES_SEARCH_RESULT) continue;  // references and intermediate answers
        int code = 0;
        char* matched = nullptr;
        char* diag = nullptr;
        int prc = ldap_parse_result(ld.get(), msg, &code, &matched, &diag, nullptr, nullptr, 0);
        std::string m = matched ? matched : "", d = diag ? diag : "";
        ldap_memfree(matched);
        ldap_memfree(diag);
        if (prc != LDAP_SUCCESS) return fail(fmt::format("Поиск не выполнился: {}", client_error(ld.get(), prc)));
        if (code != 0) return fail(fmt::format("Каталог отказал в поиске: {}", result_text(code, m.c_str(), d.c_str())));
        break;
    }
    ld.reset();  // unbinds
    Json out{{"url", url}, {"base", base}, {"filter", filter}, {"found", found}, {"entries", entries},
             {"ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())}};
    if (found > kShownEntries)
        out["truncated"] = fmt::format("Показаны первые {} из {} - уточните условие поиска", kShownEntries, found);
    return out;
}
}  // namespace

awaitable<Result<Json>> ldap_search(const Json& params_ref) {
    Json params = params_ref;
    // The command layer's own wording for a malformed argument.
    auto refuse = [](const std::string& cause) { return fail(fmt::format("invalid args `params` for command `tools_ldap`: {}", cause)); };
    const Json* url_value = find_member(params, "url");
    if (!url_value) co_return refuse("missing field `url`");
    for (const char* key : {"url", "base", "bindDn", "password", "filter"}) {
        const Json* v = find_member(params, key);
        if (v && !v->is_string() && !(v->is_null() && std::string_view(key) != "url"))
            co_return refuse(fmt::format("invalid type: {} for `{}`, expected a string", v->type_name(), key));
    }
    auto url = member_string(params, "url");
    if (auto bad = check_ldap_url(*url)) co_return fail(*bad);
    auto addr = ldap_address(text::trim(*url));
    if (auto refused = policy::check_host_allowed(addr.host, "каталог LDAP")) co_return fail(*refused);
    auto op = run_blocking([params] { return run_ldap_search(params); });
    co_return co_await std::move(op);
}

}  // namespace vornik::tools
