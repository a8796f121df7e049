#include "core/text.hpp"
#include "core/utf8.hpp"
#include "tools/http_parts.hpp"
#include "tools/target.hpp"

namespace vornik::tools {

namespace {
std::vector<std::string_view> words_of(std::string_view s) {
    std::vector<std::string_view> out;
    s = text::trim(s);
    while (!s.empty()) {
        std::size_t i = 0;
        while (i < s.size() && !text::trim(s.substr(i, 1)).empty() && s[i] != ' ' && s[i] != '\t') ++i;
        out.push_back(s.substr(0, i));
        s = text::trim(s.substr(i));
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }
}  // namespace

std::string decode_chunked_body(std::string_view raw) {
    std::string out;
    std::size_t pos = 0;
    while (raw.size() - pos >= 2) {
        auto crlf = raw.find("\r\n", pos);
        if (crlf == std::string_view::npos) break;
        auto line = utf8_lossy(raw.substr(pos, crlf - pos));
        auto size_text = text::trim(std::string_view(line).substr(0, line.find(';')));
        if (!size_text.empty() && size_text.front() == '+') size_text.remove_prefix(1);
        if (size_text.empty()) break;
        std::uint64_t size = 0;
        bool ok = true;
        for (char c : size_text) {
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0 || size > (UINT64_MAX >> 4)) {
                ok = false;
                break;
            }
            size = size * 16 + static_cast<std::uint64_t>(d);
        }
        if (!ok) break;
        pos = crlf + 2;
        if (size == 0) break;
        std::size_t left = raw.size() - pos;
        if (size > left) {
            out.append(raw.substr(pos));
            break;
        }
        out.append(raw.substr(pos, size));
        pos += size;
        if (raw.substr(pos, 2) == "\r\n") pos += 2;
    }
    return out;
}

Result<HttpResponse> parse_http_response(std::string_view bytes) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return fail("Ответ оборвался до конца заголовков");
    auto head = utf8_lossy(bytes.substr(0, end));
    auto raw_body = bytes.substr(end + 4);
    if (head.empty()) return fail("Пустой ответ");
    std::vector<std::string_view> lines;
    std::string_view hv(head);
    std::size_t pos = 0;
    while (true) {
        auto nl = hv.find('\n', pos);
        auto line = hv.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    auto words = words_of(lines[0]);
    if (words.empty()) return fail("Нет строки состояния");
    if (words.size() < 2) return fail("Нет кода ответа");
    auto code = parse_plain_unsigned(words[1], 65535);
    if (!code) return fail("Код ответа не число");
    HttpResponse r;
    r.status = static_cast<std::uint16_t>(*code);
    for (std::size_t i = 2; i < words.size(); ++i) {
        if (i > 2) r.reason += ' ';
        r.reason += words[i];
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        r.headers.emplace_back(std::string(text::trim(lines[i].substr(0, colon))), std::string(text::trim(lines[i].substr(colon + 1))));
    }
    bool chunked = false;
    for (auto& [name, value] : r.headers)
        if (iequals(name, "transfer-encoding")) {
            chunked = text::ascii_lower(value).find("chunked") != std::string::npos;
            break;
        }
    r.body = chunked ? decode_chunked_body(raw_body) : std::string(raw_body);
    if (r.status >= 300 && r.status <= 399)
        for (auto& [name, value] : r.headers)
            if (iequals(name, "location")) {
                r.redirect = value;
                break;
            }
    return r;
}

}  // namespace vornik::tools
