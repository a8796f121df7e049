// The network tools of the tools panel, one function per command. Each answers a
// result object, or an error text for wrong input, a policy refusal, a missing
// session or a failed remote run; failures at the target are inside the object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::app { struct AppState; }

namespace vornik::tools {

using boost::asio::awaitable;

awaitable<Result<Json>> port_test(const std::string& host, std::uint16_t port, std::optional<std::uint64_t> timeout_ms);
awaitable<Result<Json>> port_test_on(app::AppState& state, const std::string& session_id, const std::string& host,
                                     std::uint16_t port);
awaitable<Result<Json>> port_scan(const std::string& host, std::uint16_t from, std::uint16_t to,
                                  std::optional<std::uint64_t> timeout_ms);
awaitable<Result<Json>> port_scan_on(app::AppState& state, const std::string& session_id, const std::string& host,
                                     std::uint16_t from, std::uint16_t to);
awaitable<Result<Json>> dns_lookup(const std::string& name);
awaitable<Result<Json>> dns_lookup_on(app::AppState& state, const std::string& session_id, const std::string& name);
awaitable<Result<Json>> trace(const std::string& host, std::optional<std::uint8_t> hops);
awaitable<Result<Json>> trace_on(app::AppState& state, const std::string& session_id, const std::string& host,
                                 std::optional<std::uint8_t> hops);
awaitable<Result<Json>> http(const std::string& url, const std::optional<std::string>& method,
                             std::optional<std::uint8_t> max_redirects);
awaitable<Result<Json>> http_on(app::AppState& state, const std::string& session_id, const std::string& url,
                                const std::optional<std::string>& method);
awaitable<Result<Json>> tls_cert(const std::string& host, std::optional<std::uint16_t> port);
awaitable<Result<Json>> ldap_search(const Json& params);

Result<Json> subnet(std::string_view input);
// The largest text the hash tool digests, in UTF-8 bytes: a paste beyond it is a
// mistake far more often than a wish, and the page refuses it before sending it.
inline constexpr std::size_t kHashTextLimit = 32u * 1024 * 1024;
// Runs long on a large text: the command runs it on the blocking pool.
Result<Json> hash(std::string_view algo, std::string_view text);
Result<Json> jwt_decode(std::string_view token);

// Range rules of both scans.
Result<Unit> check_port_range(std::uint16_t from, std::uint16_t to);
inline constexpr std::size_t kMaxScanPorts = 1024;

// Parsers of what a server's tool script printed (exposed for their tests).
Json parse_port_test_output(const std::string& host, std::uint16_t port, std::string_view out);
Json parse_scan_output(const std::string& host, std::uint16_t from, std::uint16_t to, std::string_view out);
Json parse_lookup_output(const std::string& name, std::string_view out);
Json parse_trace_output(const std::string& host, std::string_view out);
std::optional<double> parse_rtt_number(std::string_view text);

// One attribute of a directory entry as the server sent it.
struct LdapAttribute {
    std::string name;
    std::vector<std::string> values;
};
// The record of a search result entry: its DN and attribute names as UTF-8 (undecodable
// bytes replaced), the attributes by name; an attribute with any value that is no
// UTF-8 shows each value as its size alone, those first.
Json ldap_entry_record(const std::optional<std::string>& dn, std::vector<LdapAttribute> attrs);

// The trust used for HTTPS and ldaps besides the system store (tests inject a CA).
void set_extra_ca_file(std::string path);
std::string extra_ca_file();

}  // namespace vornik::tools
