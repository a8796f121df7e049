// Certificate records built from certificates this test makes with OpenSSL itself,
// for the forms the openssl program cannot write: validity from 1969 to 2050, a
// BMPString name, values of non-string types or bytes that are not text, and the
// alternative names extension twice.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <memory>

#include "tools/tls.hpp"

using namespace vornik;

namespace {


// A self-signed certificate; `name` adds the subject's entries, `exts` the extensions.
template <typename N, typename E, typename I>
std::vector<unsigned char> make_cert(const char* not_before, const char* not_after, N name, E exts, I issuer) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), not_before);
    ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), not_after);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME* n = X509_get_subject_name(x.get());
    name(n);
    X509_set_issuer_name(x.get(), n);
    issuer(X509_get_issuer_name(x.get()));
    exts(x.get());
    X509_sign(x.get(), key.get(), EVP_sha256());
    int len = i2d_X509(x.get(), nullptr);
    std::vector<unsigned char> der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(x.get(), &p);
    return der;
}

template <typename N, typename E>
std::vector<unsigned char> make_cert(const char* not_before, const char* not_after, N name, E exts) {
    return make_cert(not_before, not_after, name, exts, [](X509_NAME*) {});
}

void add_text(X509_NAME* n, const char* field, const std::string& value, int type = MBSTRING_UTF8, int set = 0) {
    X509_NAME_add_entry_by_txt(n, field, type, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()), -1, set);
}

void add_san(X509* x, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
}

TEST(CertificateRecord, ValidityFrom1969To2050AndNames) {
    auto der = make_cert(
        "19690720201800Z", "20500101000000Z",
        [](X509_NAME* n) {
            add_text(n, "C", "RU");
            add_text(n, "O", "Org, Inc.");
            add_text(n, "OU", "Unit=1", MBSTRING_UTF8, -1);  // joins the O set (DER orders a set by encoding)
            add_text(n, "CN", "Имя");
            add_text(n, "2.5.4.97", "VATRU-1");
            add_text(n, "1.2.3.4", "x");
        },
        [](X509* x) { add_san(x, "DNS:b.example,IP:10.0.0.1,DNS:A.example"); });
    auto r = tools::build_certificate_record(der);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["subject"], "C=RU, OU=Unit=1 + O=Org, Inc., CN=Имя, OID(2.5.4.97)=VATRU-1, OID(1.2.3.4)=x");
    EXPECT_EQ((*r)["notBefore"], "Jul 20 20:18:00 1969 +00:00");
    EXPECT_EQ((*r)["notBeforeTs"], -14182920);
    EXPECT_EQ((*r)["notAfter"], "Jan  1 00:00:00 2050 +00:00");
    EXPECT_EQ((*r)["notAfterTs"], 2524608000);
    EXPECT_EQ((*r)["san"], Json::array({"b.example", "A.example"}));
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
    char first[3];
    std::snprintf(first, sizeof first, "%02x", digest[0]);
    EXPECT_EQ((*r)["sha256"].get<std::string>().substr(0, 2), first);
}

TEST(CertificateRecord, AlternativeNamesTwiceGiveNone) {
    auto der = make_cert(
        "20250305080910Z", "20260305080910Z",
        [](X509_NAME* n) {
            // A BMPString value is read as UTF-16.
            add_text(n, "CN", std::string("\x00\x41\x04\x4f", 4), V_ASN1_BMPSTRING);
        },
        [](X509* x) {
            add_san(x, "DNS:one.example");
            add_san(x, "DNS:two.example");
        });
    auto r = tools::build_certificate_record(der);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["subject"], "CN=Aя");
    EXPECT_EQ((*r)["notBefore"], "Mar  5 08:09:10 2025 +00:00");
    EXPECT_EQ((*r)["san"], Json::array());
    EXPECT_TRUE(tools::build_certificate_record({0x30, 0x01}).error().message().starts_with("Сертификат: "));
}

TEST(CertificateRecord, ValuesByTheirEncodedType) {
    struct Case {
        const char* what;
        int type;
        std::string bytes;
        const char* subject;
    };
    const std::string marker = "<недопустимое имя X.509>";
    const Case cases[] = {
        // Types that are not strings show their content bytes in hexadecimal; a BIT
        // STRING's content starts with its count of unused bits.
        {"country as a BIT STRING", V_ASN1_BIT_STRING, "RU", "C=005255, CN=host"},
        {"country as a REAL", V_ASN1_REAL, std::string("\x03\x31\x2e\x35", 4), "C=03312E35, CN=host"},
        {"country as a PrintableString", V_ASN1_PRINTABLESTRING, "RU", "C=RU, CN=host"},
        // Bytes a string type cannot hold as text replace the whole name by the marker.
        {"UTF8String not UTF-8", V_ASN1_UTF8STRING, "R\xffU", nullptr},
        {"TeletexString in Latin-1", V_ASN1_T61STRING, "Caf\xe9", nullptr},
        {"BMPString with a lone surrogate", V_ASN1_BMPSTRING, std::string("\xd8\x00\x00\x41", 4), nullptr},
    };
    for (const auto& c : cases) {
        auto der = make_cert(
            "20250305080910Z", "20260305080910Z",
            [&](X509_NAME* n) {
                X509_NAME_add_entry_by_txt(n, "C", c.type, reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                           static_cast<int>(c.bytes.size()), -1, 0);
                add_text(n, "CN", "host");
            },
            [](X509* x) { add_san(x, "DNS:host.example"); },
            // The issuer is a name of its own: only the name holding the bad value is replaced.
            [](X509_NAME* n) {
                X509_NAME_delete_entry(n, 0);
                X509_NAME_delete_entry(n, 0);
                add_text(n, "CN", "issuer");
            });
        auto r = tools::build_certificate_record(der);
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        EXPECT_EQ((*r)["subject"], c.subject ? std::string(c.subject) : marker) << c.what;
        EXPECT_EQ((*r)["issuer"], "CN=issuer") << c.what;
        EXPECT_EQ((*r)["san"], Json::array({"host.example"})) << c.what;
        EXPECT_EQ((*r)["notBefore"], "Mar  5 08:09:10 2025 +00:00") << c.what;
    }
}

}  // namespace
