#include <fmt/format.h>

#include "core/text.hpp"
#include "tools/http_parts.hpp"
#include "tools/target.hpp"

namespace vornik::tools {

namespace {
// A NUL, CR or LF in the path would end the request line early and let the rest of
// the text pass for headers of our own.
std::optional<std::string> check_request_path(std::string_view path) {
    if (path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        return "В адресе есть символы, которых там быть не может";
    return std::nullopt;
}
}  // namespace

Result<HttpTarget> parse_http_url(std::string_view url) {
    auto t = text::trim(url);
    if (t.empty()) return fail("Пустой адрес");
    bool tls = false;
    std::string_view rest = t;
    if (auto sep = t.find("://"); sep != std::string_view::npos) {
        auto scheme = t.substr(0, sep);
        if (scheme == "https") tls = true;
        else if (scheme != "http") return fail(fmt::format("Такую схему мы не умеем: {}", scheme));
        rest = t.substr(sep + 3);
        if (rest.empty()) return fail("В адресе нет узла");
    }
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.find('@') != std::string_view::npos) return fail("Логин и пароль в адресе не поддерживаются");
    auto hp = VORNIK_TRY(split_host_port(authority, tls ? 443 : 80));
    if (auto bad = check_target_host(hp.host)) return fail(*bad);
    if (auto bad = check_request_path(path)) return fail(*bad);
    return HttpTarget{hp.host, path, hp.port, tls};
}

Result<std::string> check_http_method(const std::optional<std::string>& method) {
    if (!method) return std::string("GET");
    auto up = text::ascii_upper(*method);
    if (up != "GET" && up != "HEAD") return fail("Пока умеем только GET и HEAD");
    return up;
}

std::string host_value(const HttpTarget& t) {
    std::string h = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    if (t.port != (t.tls ? 443 : 80)) h += fmt::format(":{}", t.port);
    return h;
}

std::string step_url(const HttpTarget& t) { return fmt::format("{}://{}{}", t.tls ? "https" : "http", host_value(t), t.path); }

std::string build_http_request(const std::string& method, const HttpTarget& t) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Vornik\r\nAccept: */*\r\nConnection: close\r\n\r\n", method,
                       t.path, host_value(t));
}

Result<HttpTarget> resolve_redirect(const HttpTarget& cur, std::string_view location) {
    auto t = text::trim(location);
    if ((t.size() >= 7 && t.starts_with("http://")) || (t.size() >= 8 && t.starts_with("https://"))) return parse_http_url(t);
    if (t.starts_with("//")) return parse_http_url(fmt::format("{}://{}", cur.tls ? "https" : "http", t.substr(2)));
    HttpTarget next = cur;
    if (t.starts_with("/")) {
        next.path = std::string(t);
    } else {
        auto last = cur.path.rfind('/');
        next.path = (last == std::string::npos ? std::string() : cur.path.substr(0, last)) + "/" + std::string(t);
    }
    if (auto bad = check_request_path(next.path)) return fail(*bad);
    return next;
}

}  // namespace vornik::tools
