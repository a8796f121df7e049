// Request paths → embedded files: the lookup, its fallbacks and the content types.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "host/assets.hpp"

using namespace vornik::host;

namespace {

struct Packed {
    std::string key;
    std::string stored;
    std::size_t plain;
};

Packed pack(std::string key, const std::string& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 64;
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const uint8_t*>(plain.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return {std::move(key), std::move(out), plain.size()};
}

struct Fixture {
    std::vector<Packed> packed = {
        pack("/index.html", "<!doctype html><title>page</title>"),
        pack("/assets/index-AbC12345.js", "console.log('main')"),
        pack("/assets/index-B1VJDR36.css", "body{}"),
        pack("/docs.html", "<p>docs</p>"),
        pack("/guide/index.html", "<p>guide</p>"),
        pack("/файл.js", "1"),
    };
    EmbeddedAssets assets;
    Fixture() {
        for (const auto& p : packed)
            assets.files.push_back({p.key, {reinterpret_cast<const unsigned char*>(p.stored.data()), p.stored.size()}, p.plain});
    }
};

TEST(AssetLookup, RequestPathsResolveByTheFallbackRules) {
    Fixture f;
    struct Case {
        const char* path;
        const char* key;
        const char* type;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"/assets/index-AbC12345.js", "/assets/index-AbC12345.js", "text/javascript"},
        {"/assets/index-AbC12345.js/", "/assets/index-AbC12345.js", "text/javascript"},  // one trailing slash ignored
        {"/assets/index-B1VJDR36.css", "/assets/index-B1VJDR36.css", "text/css"},
        {"/assets//./index-AbC12345.js", "/assets/index-AbC12345.js", "text/javascript"},  // components joined
        {"/%61ssets/index-AbC12345.js", "/assets/index-AbC12345.js", "text/javascript"},  // percent-decoded first
        {"/%D1%84%D0%B0%D0%B9%D0%BB.js", "/файл.js", "text/javascript"},
        {"/docs", "/docs.html", "text/html"},           // + ".html"
        {"/guide", "/guide/index.html", "text/html"},   // + "/index.html"
        {"/guide/", "/guide/index.html", "text/html"},
        {"/servers/42/edit", "/index.html", "text/html"},  // a route of the interface
        {"/assets/missing.js", "/index.html", "text/html"},
        {"/../index.html", "/index.html", "text/html"},   // ".." names no file, the page answers
        {"/../../etc/passwd", "/index.html", "text/html"},
        {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
        {"/%ZZ", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto a = serve_asset(f.assets, c.path);
        ASSERT_TRUE(a) << c.path;
        EXPECT_EQ(a->key, c.key) << c.path;
        EXPECT_EQ(a->content_type, c.type) << c.path;
    }
    auto js = serve_asset(f.assets, "/assets/index-AbC12345.js");
    EXPECT_EQ(js->bytes, "console.log('main')");
}

TEST(AssetLookup, PercentDecodingReplacesInvalidUtf8) {
    EXPECT_EQ(percent_decode_lossy("a%20b"), "a b");
    EXPECT_EQ(percent_decode_lossy("%ff"), "\xEF\xBF\xBD");
    EXPECT_EQ(percent_decode_lossy("100%"), "100%");
    EXPECT_EQ(percent_decode_lossy("%4"), "%4");
    EXPECT_EQ(percent_decode_lossy("%41%42"), "AB");
}

TEST(AssetLookup, ContentTypesByLastExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a.html", "text/html"},       {"/a.js", "text/javascript"}, {"/a.mjs", "text/javascript"},
        {"/a.css", "text/css"},         {"/a.min.JS", "text/javascript"}, {"/a.svg", "image/svg+xml"},
        {"/a.woff2", "font/woff2"},     {"/noext", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(AssetLookup, CorruptStoredBytesAreNotServed) {
    static const unsigned char junk[] = {1, 2, 3, 4};
    EmbeddedAssets a;
    a.files.push_back({"/index.html", junk, 10});
    EXPECT_FALSE(serve_asset(a, "/"));
}

std::string sha256_b64(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    unsigned char b[64] = {};
    EVP_EncodeBlock(b, d, sizeof d);
    return reinterpret_cast<char*>(b);
}

// The record the build made from the interface folder, whatever that folder holds.
TEST(EmbeddedAssets, EveryScriptHasItsHashAndThePageIsThere) {
    const auto& a = embedded_assets();
    ASSERT_TRUE(a.find("/index.html"));
    EXPECT_TRUE(a.page_hashes.contains("/index.html"));
    std::vector<std::string> expected;
    for (const auto& f : a.files) {
        EXPECT_TRUE(f.key.starts_with("/")) << f.key;
        auto plain = decompress(f);
        ASSERT_TRUE(plain) << f.key;
        EXPECT_EQ(plain->size(), f.plain_size);
        if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) expected.push_back("'sha256-" + sha256_b64(*plain) + "'");
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> got(a.script_hashes.begin(), a.script_hashes.end());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    for (const auto& h : got) {
        EXPECT_EQ(h.size(), 53u) << h;
        EXPECT_TRUE(h.starts_with("'sha256-")) << h;
    }
    EXPECT_FALSE(embedded_blob_icon_32().empty());
}

}  // namespace
