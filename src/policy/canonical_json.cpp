#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/random.hpp"
#include "core/utf8.hpp"
#include "policy/action_log.hpp"

namespace vornik::policy {

namespace {

void write_string(std::string& out, std::string_view raw) {
    // A caller's text that is not UTF-8 is stored lossily, so the log stays valid text
    // and its lines stay readable by verification.
    std::string fixed;
    std::string_view s = raw;
    if (!is_valid_utf8(raw)) {
        fixed = utf8_lossy(raw);
        s = fixed;
    }
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
}

void write_value(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : v.items()) {  // a std::map: keys in byte order
                if (!first) out += ',';
                first = false;
                write_string(out, key);
                out += ':';
                write_value(out, member);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : v) {
                if (!first) out += ',';
                first = false;
                write_value(out, element);
            }
            out += ']';
            break;
        }
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += fmt::format("{}", v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += fmt::format("{}", v.get<std::uint64_t>()); break;
        // nlohmann writes the shortest text that reads back to the same double, with
        // ".0" after an integral value; a non-finite value becomes null.
        case Json::value_t::number_float: out += v.dump(); break;
        default: out += "null"; break;
    }
}

}  // namespace

std::string canonical_json(const Json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

std::string action_record_hash(std::string_view prev, const Json& record) {
    std::string input(prev);
    input += '\n';
    input += canonical_json(record);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
    return to_hex(std::span<const unsigned char>(digest, len));
}

}  // namespace vornik::policy
