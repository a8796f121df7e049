#include <gtest/gtest.h>

#include "core/base64.hpp"

using vornik::base64_decode;
using vornik::base64_encode;

namespace {

// RFC 4648 section 10 test vectors.
TEST(Base64, RfcVectorsRoundTrip) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, coded] : cases) {
        EXPECT_EQ(base64_encode(std::string_view(plain)), coded);
        auto back = base64_decode(coded);
        ASSERT_TRUE(back) << coded;
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
    const char* bad[] = {
        "Zg",        // missing padding
        "Zg=",       // short padding
        "Zh==",      // non-zero trailing bits
        "Zm9=",      // non-zero trailing bits with one pad
        "Zm 9v",     // whitespace
        "Zm9v\n",    // line end
        "Zg==Zg==",  // padding in the middle
        "Z===",      // too much padding
        "Zm9-",      // URL-safe alphabet
        "====",
    };
    for (const char* b : bad) EXPECT_FALSE(base64_decode(b)) << b;
}

TEST(Base64, AllByteValues) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    auto back = base64_decode(base64_encode(all));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), all);
}

}  // namespace
