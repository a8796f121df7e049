// The network tools of the tools panel. The subnet calculator answers inside the call;
// the hash and the token decoding, long on a large text, run on the blocking pool, and
// everything that reaches a network runs as a task.
#include "commands/register.hpp"
#include "tools/tools.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

void register_tools_commands(CommandTable& t) {
    using State = std::shared_ptr<AppState>;
    t.async("tools_port_test", params(p::Text{"host"}, p::U16{"port"}, p::OptU64{"timeoutMs"}),
            [](std::string host, std::uint16_t port, std::optional<std::uint64_t> timeout) -> asio::awaitable<Result<Json>> {
                co_return co_await tools::port_test(host, port, timeout);
            });
    t.async("tools_dns_lookup", params(p::Text{"name"}), [](std::string name) -> asio::awaitable<Result<Json>> {
        co_return co_await tools::dns_lookup(name);
    });
    t.async("tools_tls_cert", params(p::Text{"host"}, p::OptU16{"port"}),
            [](std::string host, std::optional<std::uint16_t> port) -> asio::awaitable<Result<Json>> {
                co_return co_await tools::tls_cert(host, port);
            });
    t.sync("tools_subnet", params(p::Text{"input"}), [](std::string input) -> Result<Json> { return tools::subnet(input); });
    // A digest of tens of megabytes takes a good part of a second.
    t.blocking("tools_hash", params(p::Text{"algo"}, p::Text{"text"}),
               [](std::string algo, std::string text) -> Result<Json> { return tools::hash(algo, text); });
    // A pasted token has no bound of its own: its JSON is read off the window's thread too.
    t.blocking("tools_jwt_decode", params(p::Text{"token"}), [](std::string token) -> Result<Json> { return tools::jwt_decode(token); });
    t.async("tools_port_test_on", params(p::State{}, p::Text{"sessionId"}, p::Text{"host"}, p::U16{"port"}),
            [](State state, std::string session_id, std::string host, std::uint16_t port) -> asio::awaitable<Result<Json>> {
                co_return co_await tools::port_test_on(*state, session_id, host, port);
            });
    t.async("tools_dns_lookup_on", params(p::State{}, p::Text{"sessionId"}, p::Text{"name"}),
            [](State state, std::string session_id, std::string name) -> asio::awaitable<Result<Json>> {
                co_return co_await tools::dns_lookup_on(*state, session_id, name);
            });
    t.async("tools_port_scan", params(p::Text{"host"}, p::U16{"from"}, p::U16{"to"}, p::OptU64{"timeoutMs"}),
            [](std::string host, std::uint16_t from, std::uint16_t to,
               std::optional<std::uint64_t> timeout) -> asio::awaitable<Result<Json>> {
                co_return co_await tools::port_scan(host, from, to, timeout);
            });
    t.async("tools_port_scan_on", params(p::State{}, p::Text{"sessionId"}, p::Text{"host"}, p::U16{"from"}, p::U16{"to"}),
            [](State state, std::string session_id, std::string host, std::uint16_t from,
               std::uint16_t to) -> asio::awaitable<Result<Json>> {
                co_return co_await tools::port_scan_on(*state, session_id, host, from, to);
            });
    t.async("tools_trace", params(p::Text{"host"}, p::OptU8{"hops"}),
            [](std::string host, std::optional<std::uint8_t> hops) -> asio::awaitable<Result<Json>> {
                co_return co_await tools::trace(host, hops);
            });
    t.async("tools_trace_on", params(p::State{}, p::Text{"sessionId"}, p::Text{"host"}, p::OptU8{"hops"}),
            [](State state, std::string session_id, std::string host,
               std::optional<std::uint8_t> hops) -> asio::awaitable<Result<Json>> {
                co_return co_await tools::trace_on(*state, session_id, host, hops);
            });
    t.async("tools_http", params(p::Text{"url"}, p::OptText{"method"}, p::OptU8{"maxRedirects"}),
            [](std::string url, std::optional<std::string> method,
               std::optional<std::uint8_t> redirects) -> asio::awaitable<Result<Json>> {
                co_return co_await tools::http(url, method, redirects);
            });
    t.async("tools_http_on", params(p::State{}, p::Text{"sessionId"}, p::Text{"url"}, p::OptText{"method"}),
            [](State state, std::string session_id, std::string url,
               std::optional<std::string> method) -> asio::awaitable<Result<Json>> {
                co_return co_await tools::http_on(*state, session_id, url, method);
            });
    t.async("tools_ldap", params(p::Object{"params"}), [](Json params) -> asio::awaitable<Result<Json>> {
        co_return co_await tools::ldap_search(params);
    });
}

}  // namespace vornik::commands
