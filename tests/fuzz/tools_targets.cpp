// The network tools' readers of outside bytes: HTTP responses and their redirects,
// the certificate a server presents, what a server's tool script prints, the Base64
// forms a token is decoded from, and the entries a directory search returns.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.hpp"
#include "fuzz/fuzz.hpp"
#include "tools/http_parts.hpp"
#include "tools/target.hpp"
#include "tools/tls.hpp"
#include "tools/tools.hpp"

using namespace vornik;
using namespace vornik::tools;

namespace {

bool tools_has_line_break(std::string_view s) {
    return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// A request we would send next holds one header block: no line of it was cut short or
// added by what the server sent.
void tools_check_request(const HttpTarget& t) {
    fuzz::require(!tools_has_line_break(t.path), "a request path with a line break");
    fuzz::require(!tools_has_line_break(t.host), "a host with a line break");
    const std::string request = build_http_request("GET", t);
    fuzz::require(request.find("\r\n\r\n") == request.size() - 4, "a request whose headers end early");
    std::size_t lines = 0;
    for (std::size_t at = request.find("\r\n"); at != std::string::npos; at = request.find("\r\n", at + 2)) ++lines;
    fuzz::require(lines == 6, "a request with lines added");
}

}  // namespace

// A response as the HTTP tool reads it (the cap applied), then the redirect it names
// followed from a plain and from a TLS target.
VORNIK_FUZZ_TARGET("http_response") {
    const std::string_view bytes = input.substr(0, kHttpResponseCap);
    auto r = parse_http_response(bytes);
    if (!r) {
        fuzz::require(!r.error().message().empty(), "a refused response without a text");
    } else {
        fuzz::require(r->body.size() <= bytes.size(), "a body longer than the response");
        if (r->redirect) {
            fuzz::require(r->status >= 300 && r->status <= 399, "a redirect outside the 3xx answers");
            for (bool tls : {false, true}) {
                HttpTarget current{"example.org", "/a/b?c", static_cast<std::uint16_t>(tls ? 443 : 80), tls};
                auto next = resolve_redirect(current, *r->redirect);
                if (next) tools_check_request(*next);
                else fuzz::require(!next.error().message().empty(), "a refused redirect without a text");
            }
        }
    }
    const std::string chunked = decode_chunked_body(bytes);
    fuzz::require(chunked.size() <= bytes.size(), "a chunked body longer than its bytes");
    auto url = parse_http_url(input);
    if (url) tools_check_request(*url);
}

// The DER certificate a server presents.
VORNIK_FUZZ_TARGET("certificate") {
    const std::vector<unsigned char> der(input.begin(), input.end());
    auto record = build_certificate_record(der);
    if (!record) fuzz::require(!record.error().message().empty(), "a refused certificate without a text");
    else fuzz::require(record->is_object(), "a certificate record that is not an object");
}

// What the tool scripts print on a server: the first byte picks the tool.
VORNIK_FUZZ_TARGET("tool_outputs") {
    if (input.empty()) return;
    const auto mode = static_cast<unsigned char>(input[0]);
    const std::string_view out = input.substr(1);
    switch (mode % 5) {
        case 0: (void)parse_port_test_output("srv1", 22, out); break;
        case 1: {
            const std::uint16_t from = 20, to = static_cast<std::uint16_t>(20 + mode);
            auto r = parse_scan_output("srv1", from, to, out);
            if (r.contains("open"))
                for (const auto& p : r["open"]) {
                    const auto port = p.get<std::uint32_t>();
                    fuzz::require(port >= from && port <= to, "an open port outside the scanned range");
                }
            break;
        }
        case 2: (void)parse_lookup_output("srv1.example", out); break;
        case 3: (void)parse_trace_output("srv1", out); break;
        default:
            (void)parse_rtt_number(out);
            (void)find_marker_value(out, "TOOL=");
            (void)split_host_port(out, 443);
            break;
    }
}

// Base64 in both forms, strict, and the token decoder built on the URL form: an
// accepted text is the one encoding of its bytes.
VORNIK_FUZZ_TARGET("base64") {
    if (auto bytes = base64_decode(input))
        fuzz::require(base64_encode(std::span<const unsigned char>(*bytes)) == input, "Base64 that is not canonical");
    if (auto bytes = base64url_decode_unpadded(input)) {
        std::string again = base64_encode(std::span<const unsigned char>(*bytes));
        for (auto& c : again) c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!again.empty() && again.back() == '=') again.pop_back();
        fuzz::require(again == input, "Base64url that is not canonical");
    } else {
        fuzz::require(!bytes.error().empty(), "a refused Base64url text without a reason");
    }
    auto jwt = jwt_decode(input);
    if (!jwt) fuzz::require(!jwt.error().message().empty(), "a refused token without a text");
}

// A directory entry as libldap hands it over: the DN, then attributes after 0x1e bytes,
// each a name and its values after 0x1f bytes (an input starting 0x1d has no DN).
// The record reaches the interface as JSON, so all of it must be UTF-8.
VORNIK_FUZZ_TARGET("ldap_entries") {
    auto split = [](std::string_view s, char sep) {
        std::vector<std::string_view> out;
        for (std::size_t at = 0;;) {
            const auto next = s.find(sep, at);
            out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
            if (next == std::string_view::npos) return out;
            at = next + 1;
        }
    };
    const bool no_dn = input.starts_with('\x1d');
    const auto parts = split(no_dn ? input.substr(1) : input, '\x1e');
    std::optional<std::string> dn;
    if (!no_dn) dn = std::string(parts[0].substr(0, parts[0].find('\0')));  // a C string: up to its NUL
    std::vector<LdapAttribute> attrs;
    std::size_t values = 0;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto fields = split(parts[i], '\x1f');
        LdapAttribute a{std::string(fields[0].substr(0, fields[0].find('\0'))), {}};
        for (std::size_t k = 1; k < fields.size(); ++k) a.values.emplace_back(fields[k]);
        values += a.values.size();
        attrs.push_back(std::move(a));
    }
    const Json rec = ldap_entry_record(dn, attrs);
    (void)rec.dump();  // throws on text that is no UTF-8
    fuzz::require(rec["attrs"].size() == attrs.size(), "an attribute lost or added");
    std::size_t shown = 0;
    std::string previous;
    for (const auto& a : rec["attrs"]) {
        const auto& name = a["name"].get_ref<const std::string&>();
        fuzz::require(previous <= name, "attributes out of order");
        previous = name;
        shown += a["values"].size();
    }
    fuzz::require(shown == values, "a value lost or added");
}
