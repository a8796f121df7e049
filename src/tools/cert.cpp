// A certificate as the tools panel shows it: names walked entry by entry, both
// validity forms, the fingerprint of the bytes received and the DNS names.
#include <ctime>
#include <map>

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
            std::string hex;
            for (unsigned char c : bytes) hex += fmt::format("{:02X}", c);
            return hex;
        }
    }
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
        if (!value) return "<недопустимое имя X.509>";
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
    if (!raw) return fail(fmt::format("Сертификат: {}", openssl_error_text()));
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
    return Json{{"subject", name_text(X509_get_subject_name(raw))},
                {"issuer", name_text(X509_get_issuer_name(raw))},
                {"notBefore", nb->text}, {"notAfter", na->text},
                {"notBeforeTs", nb->ts}, {"notAfterTs", na->ts},
                {"sha256", hex}, {"san", san}};
}

}  // namespace vornik::tools
