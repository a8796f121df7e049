// A certificate as the tools panel shows it: names walked entry by entry, both
// validity forms, the fingerprint of the bytes received and the DNS names.
#include <ctime>
#include <map>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "tools/tls.hpp"

namespace vornik::tools {

namespace {
const std::map<std::string, std::string>& attribute_labels() {
    static const std::map<std::string, std::string> labels = {
        {"2.5.4.3", "CN"}, {"2.5.4.6", "C"}, {"2.5.4.7", "L"}, {"2.5.4.8", "ST"}, {"2.5.4.10", "O"}, {"2.5.4.11", "OU"},
        {"0.9.2342.19200300.100.1.25", "DC"}, {"1.2.840.113549.1.9.1", "Email"},
        {"2.5.4.0", "objectClass"}, {"2.5.4.1", "aliasedEntryName"}, {"2.5.4.2", "knowledgeInformation"},
        {"2.5.4.4", "surname"}, {"2.5.4.5", "serialNumber"}, {"2.5.4.9", "streetAddress"}, {"2.5.4.12", "title"},
        {"2.5.4.13", "description"}, {"2.5.4.14", "searchGuide"}, {"2.5.4.15", "businessCategory"},
        {"2.5.4.16", "postalAddress"}, {"2.5.4.17", "postalCode"}, {"2.5.4.41", "name"}, {"2.5.4.42", "givenName"},
        {"2.5.4.43", "initials"}, {"2.5.4.44", "generationQualifier"}, {"2.5.4.45", "uniqueIdentifier"},
        {"2.5.4.46", "dnQualifier"}, {"0.9.2342.19200300.100.1.1", "uid"},
        {"1.3.6.1.4.1.311.60.2.1.1", "msJurisdictionLocality"},
        {"1.3.6.1.4.1.311.60.2.1.2", "msJurisdictionStateOrProvince"},
        {"1.3.6.1.4.1.311.60.2.1.3", "msJurisdictionCountry"},
    };
    return labels;
}

std::string oid_text(const ASN1_OBJECT* obj) {
    char buf[128];
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return n > 0 ? std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)) : std::string("?");
}

// The value as text; nothing when a string type holds bytes that are not text.
std::optional<std::string> value_text(const ASN1_STRING* v) {
    std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<std::size_t>(ASN1_STRING_length(v)));
    switch (ASN1_STRING_type(v)) {
        case V_ASN1_UTF8STRING: case V_ASN1_PRINTABLESTRING: case V_ASN1_IA5STRING: case V_ASN1_NUMERICSTRING:
        case V_ASN1_T61STRING: case V_ASN1_VIDEOTEXSTRING: case V_ASN1_VISIBLESTRING: case V_ASN1_GRAPHICSTRING:
        case V_ASN1_GENERALSTRING: case V_ASN1_OBJECT_DESCRIPTOR:
            if (!is_valid_utf8(bytes)) return std::nullopt;
            return std::string(bytes);
        case V_ASN1_BMPSTRING: {
            if (bytes.size() % 2) return std::nullopt;
            std::u16string units;
            for (std::size_t i = 0; i < bytes.size(); i += 2)
                units.push_back(static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1])));
            for (std::size_t i = 0; i < units.size(); ++i) {
                bool hi = units[i] >= 0xD800 && units[i] <= 0xDBFF, lo = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
                if (lo) return std::nullopt;
                if (hi && (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)) return std::nullopt;
                if (hi) ++i;
            }
            return utf16_to_utf8_lossy(units);
        }
        default: {
            // The content bytes as encoded: a BIT STRING's first octet, the count of
            // unused bits, is held apart by the parser and goes back in front.
            std::string hex;
            if (ASN1_STRING_type(v) == V_ASN1_BIT_STRING) {
                long flags = v->flags;
                hex += fmt::format("{:02X}", (flags & ASN1_STRING_FLAG_BITS_LEFT) ? static_cast<unsigned>(flags & 0x07) : 0u);
            }
            for (unsigned char c : bytes) hex += fmt::format("{:02X}", c);
            return hex;
        }
    }
}

constexpr const char* kInvalidName = "<недопустимое имя X.509>";

// One DER element: where its content starts and ends, and where the element ends.
struct DerItem {
    unsigned char tag = 0;
    std::size_t start = 0, content = 0, end = 0;
};

std::optional<DerItem> der_item(const std::vector<unsigned char>& b, std::size_t at, std::size_t limit) {
    if (at + 2 > limit || (b[at] & 0x1f) == 0x1f) return std::nullopt;  // no high tag numbers in these structures
    DerItem it{b[at], at, at + 2, 0};
    std::size_t len = b[at + 1];
    if (len & 0x80) {
        std::size_t count = len & 0x7f;
        if (count == 0 || count > 4 || it.content + count > limit) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < count; ++i) len = (len << 8) | b[it.content + i];
        it.content += count;
    }
    if (len > limit - it.content) return std::nullopt;
    it.end = it.content + len;
    return it;
}

// A Name in form (RDN sets of type-and-value pairs), whatever its values hold.
bool name_shape(const std::vector<unsigned char>& b, const DerItem& name) {
    if (name.tag != 0x30) return false;
    for (std::size_t at = name.content; at < name.end;) {
        auto set = der_item(b, at, name.end);
        if (!set || set->tag != 0x31 || set->content == set->end) return false;
        for (std::size_t p = set->content; p < set->end;) {
            auto pair = der_item(b, p, set->end);
            if (!pair || pair->tag != 0x30) return false;
            auto type = der_item(b, pair->content, pair->end);
            if (!type || type->tag != 0x06) return false;
            auto value = der_item(b, type->end, pair->end);
            if (!value || value->end != pair->end) return false;
            p = pair->end;
        }
        at = set->end;
    }
    return true;
}

void put_der_length(std::vector<unsigned char>& out, std::size_t len) {
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
        return;
    }
    unsigned char digits[4];
    int n = 0;
    for (; len; len >>= 8) digits[n++] = static_cast<unsigned char>(len & 0xff);
    out.push_back(static_cast<unsigned char>(0x80 | n));
    while (n) out.push_back(digits[--n]);
}

struct Rescued {
    X509* cert = nullptr;
    bool issuer_invalid = false, subject_invalid = false;
};

// OpenSSL refuses a whole certificate whose issuer or subject holds a string value
// that is not text (its name decoder converts every value). The tool shows what the
// server sent all the same: in a copy, each such name, well formed otherwise, becomes
// an empty one, the copy is parsed, and those names read as the marker.
std::optional<Rescued> parse_with_undecodable_names(const std::vector<unsigned char>& der) {
    auto cert = der_item(der, 0, der.size());
    if (!cert || cert->tag != 0x30) return std::nullopt;
    auto tbs = der_item(der, cert->content, cert->end);
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    std::vector<DerItem> parts;
    for (std::size_t at = tbs->content; at < tbs->end && parts.size() < 6;) {
        auto it = der_item(der, at, tbs->end);
        if (!it) return std::nullopt;
        parts.push_back(*it);
        at = it->end;
    }
    std::size_t first = !parts.empty() && parts[0].tag == 0xa0 ? 1 : 0;  // the explicit version
    if (parts.size() < first + 5) return std::nullopt;
    std::size_t issuer = first + 2, subject = first + 4;
    auto undecodable = [&](const DerItem& n) {
        const unsigned char* p = der.data() + n.start;
        X509_NAME* x = d2i_X509_NAME(nullptr, &p, static_cast<long>(n.end - n.start));
        if (x) {
            X509_NAME_free(x);
            return false;
        }
        return name_shape(der, n);
    };
    Rescued r;
    r.issuer_invalid = undecodable(parts[issuer]);
    r.subject_invalid = undecodable(parts[subject]);
    if (!r.issuer_invalid && !r.subject_invalid) return std::nullopt;
    auto bytes = [&](std::size_t from, std::size_t to) {
        return std::vector<unsigned char>(der.begin() + static_cast<std::ptrdiff_t>(from), der.begin() + static_cast<std::ptrdiff_t>(to));
    };
    auto wrap = [](const std::vector<unsigned char>& content) {
        std::vector<unsigned char> out = {0x30};
        put_der_length(out, content.size());
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    std::vector<unsigned char> body;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        bool emptied = (i == issuer && r.issuer_invalid) || (i == subject && r.subject_invalid);
        auto piece = emptied ? std::vector<unsigned char>{0x30, 0x00} : bytes(parts[i].start, parts[i].end);
        body.insert(body.end(), piece.begin(), piece.end());
    }
    auto rest = bytes(parts.back().end, tbs->end);  // the key and the extensions
    body.insert(body.end(), rest.begin(), rest.end());
    auto inner = wrap(body);
    auto tail = bytes(tbs->end, cert->end);  // the signature's algorithm and value
    inner.insert(inner.end(), tail.begin(), tail.end());
    auto copy = wrap(inner);
    const unsigned char* p = copy.data();
    r.cert = d2i_X509(nullptr, &p, static_cast<long>(copy.size()));
    if (!r.cert) return std::nullopt;
    return r;
}

std::string name_text(const X509_NAME* name) {
    std::string out;
    int last_set = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        auto oid = oid_text(X509_NAME_ENTRY_get_object(e));
        auto it = attribute_labels().find(oid);
        std::string label = it != attribute_labels().end() ? it->second : fmt::format("OID({})", oid);
        auto value = value_text(X509_NAME_ENTRY_get_data(e));
        if (!value) return kInvalidName;
        int set = X509_NAME_ENTRY_set(e);
        if (i > 0) out += set == last_set ? " + " : ", ";
        last_set = set;
        out += label + "=" + *value;
    }
    return out;
}

struct TimeForms {
    std::string text;
    long long ts = 0;
};

std::optional<TimeForms> time_forms(const ASN1_TIME* t) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    TimeForms f;
    f.text = fmt::format("{} {:>2} {:02}:{:02}:{:02} {} +00:00", months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, tm.tm_year + 1900);
    f.ts = static_cast<long long>(::timegm(&tm));
    return f;
}

std::vector<std::string> dns_names(X509* cert) {
    std::vector<std::string> out;
    int first = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
    if (first < 0 || X509_get_ext_by_NID(cert, NID_subject_alt_name, first) >= 0) return out;
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509_get_ext(cert, first)));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type != GEN_DNS) continue;
        out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                         static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
    }
    GENERAL_NAMES_free(names);
    return out;
}
}  // namespace

Result<Json> build_certificate_record(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    Rescued names;
    if (!raw) {
        auto why = openssl_error_text();
        auto rescued = parse_with_undecodable_names(der);
        ERR_clear_error();
        if (!rescued) return fail(fmt::format("Сертификат: {}", why));
        names = *rescued;
        raw = names.cert;
    }
    std::unique_ptr<X509, decltype(&X509_free)> cert(raw, X509_free);
    auto nb = time_forms(X509_get0_notBefore(raw));
    auto na = time_forms(X509_get0_notAfter(raw));
    if (!nb || !na) return fail("Сертификат: неверный срок действия");
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    std::vector<std::string> san;
    for (auto& n : dns_names(raw)) san.push_back(is_valid_utf8(n) ? n : utf8_lossy(n));
    return Json{{"subject", names.subject_invalid ? std::string(kInvalidName) : name_text(X509_get_subject_name(raw))},
                {"issuer", names.issuer_invalid ? std::string(kInvalidName) : name_text(X509_get_issuer_name(raw))},
                {"notBefore", nb->text}, {"notAfter", na->text},
                {"notBeforeTs", nb->ts}, {"notAfterTs", na->ts},
                {"sha256", hex}, {"san", san}};
}

}  // namespace vornik::tools
