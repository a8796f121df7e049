#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "support/temp_dir.hpp"
#include "vault/backup_file.hpp"
#include "vault/crypto.hpp"

using namespace vornik;
using namespace vornik::vault;

namespace {

constexpr const char* kDamaged = "Неверный пароль или повреждённый файл бэкапа";
constexpr const char* kFilePw = "backup-password";

std::span<const unsigned char> file_bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A container built here from the layout tables, independently of encrypt_backup:
// [magic + params] | salt | nonce | tag | ciphertext.
std::vector<unsigned char> container(std::string_view doc, std::string_view password, bool legacy,
                                     std::string_view salt = "0123456789abcdef") {
    KdfParams params = legacy ? kLegacyKdf : kCurrentKdf;
    auto key = derive_key(password, file_bytes_of(salt), params).value();
    std::array<unsigned char, 12> nonce;
    random_bytes(nonce);
    auto sealed = gcm_encrypt(key, nonce, file_bytes_of(doc)).value();
    std::vector<unsigned char> out;
    if (!legacy) out = {'Q', 'T', 'B', '2', params.log_n, 8, 1};
    out.insert(out.end(), salt.begin(), salt.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.tag.begin(), sealed.tag.end());
    out.insert(out.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    return out;
}

std::string parse_error(std::string_view text, std::string_view password = kFilePw) {
    auto r = parse_backup(text, password);
    return r ? "<parsed>" : r.error().message();
}

TEST(BackupFile, RoundTripKeepsEveryList) {
    Json doc{{"exportedAt", "@1"}, {"servers", {{{"id", "s1"}, {"password", "пароль"}}}}, {"settings", {{"theme", "dark"}}},
             {"snippets", {{{"id", "n1"}}}},  {"tasks", {1, 2}},  {"version", 1}, {"workspaces", Json::array({"w"})}};
    auto text = encrypt_backup(doc.dump(), kFilePw).value();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto raw = *base64_decode(text);
    ASSERT_GE(raw.size(), 51u);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "QTB2");
    EXPECT_EQ(raw[4], 17);
    EXPECT_EQ(raw[5], 8);
    EXPECT_EQ(raw[6], 1);

    auto back = parse_backup("\n  " + text + " \r\n\n", kFilePw);  // blank lines around it are fine
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(Json(back->servers), doc["servers"]);
    EXPECT_EQ(Json(back->snippets), doc["snippets"]);
    EXPECT_EQ(Json(back->tasks), doc["tasks"]);
    EXPECT_EQ(Json(back->workspaces), doc["workspaces"]);
    EXPECT_EQ(back->settings, doc["settings"]);
}

TEST(BackupFile, DamageAndWrongPasswordsLookAlike) {
    std::string text = base64_encode(container(R"({"version":1})", kFilePw, /*legacy=*/true));
    ASSERT_EQ(parse_error(text), "<parsed>");
    auto raw = *base64_decode(text);
    auto with_params = [&](unsigned char log_n) {
        auto c = container(R"({"version":1})", kFilePw, false);
        c[4] = log_n;
        return base64_encode(c);
    };
    std::string changed = text;
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    const std::pair<const char*, std::string> cases[] = {
        {"OtherPassword", text},
        {"Truncated", text.substr(0, text.size() - 8)},
        {"OneCharacterChanged", changed},
        {"NotBase64", "this is not base64 at all!"},
        {"LineBreakInside", text.substr(0, 16) + "\n" + text.substr(16)},
        {"ParameterBytesLogN16", with_params(16)},
        {"ByteOrderMark", "\xEF\xBB\xBF" + text},
        {"MagicButFiftyBytes", [] {
             std::vector<unsigned char> c{'Q', 'T', 'B', '2', 17, 8, 1};
             c.resize(50, 0);
             return base64_encode(c);
         }()},
    };
    for (const auto& [what, t] : cases) {
        std::string pw = std::string(what) == "OtherPassword" ? "another-password" : kFilePw;
        EXPECT_EQ(parse_error(t, pw), kDamaged) << what;
    }
}

TEST(BackupFile, LegacyLayoutIsReadLikeTheCurrentOne) {
    auto legacy = parse_backup(base64_encode(container(R"({"servers":[{"id":"x"}],"version":1})", kFilePw, true)), kFilePw);
    ASSERT_TRUE(legacy) << legacy.error().message();
    ASSERT_EQ(legacy->servers.size(), 1u);
    EXPECT_EQ(legacy->servers[0]["id"], "x");
    EXPECT_FALSE(legacy->settings);
    // A legacy salt that happens to start with the magic is taken for the current layout.
    EXPECT_EQ(parse_error(base64_encode(container(R"({"version":1})", kFilePw, true, "QTB2456789abcdef"))), kDamaged);
}

TEST(BackupFile, ExactlyFiftyOneBytesOpensAndThenFailsAsJson) {
    auto c = container("", kFilePw, false);
    ASSERT_EQ(c.size(), 51u);
    auto e = parse_error(base64_encode(c));
    EXPECT_NE(e, kDamaged);
    EXPECT_NE(e.find("line 1"), std::string::npos) << e;
}

TEST(BackupFile, VersionMustBeTheInteger1) {
    const char* bad[] = {R"({"version":2})", R"({"version":"1"})", R"({"version":1.0})", R"([1])", R"({})",
                         R"({"version":-1})"};
    for (const char* doc : bad) EXPECT_EQ(parse_error(base64_encode(container(doc, kFilePw, true))), "Неподдерживаемая версия бэкапа") << doc;
    auto only = parse_backup(base64_encode(container(R"({"version":1,"servers":{}})", kFilePw, true)), kFilePw);
    ASSERT_TRUE(only);
    EXPECT_TRUE(only->servers.empty() && only->snippets.empty() && only->tasks.empty() && only->workspaces.empty());
    EXPECT_FALSE(only->settings);
    auto null_settings = parse_backup(base64_encode(container(R"({"version":1,"settings":null})", kFilePw, true)), kFilePw);
    ASSERT_TRUE(null_settings);
    EXPECT_EQ(null_settings->settings, Json(nullptr));
}

TEST(BackupFile, ReadingBoundsAndEncoding) {
    test::TempDir dir;
    std::string exact(kMaxBackupBytes, 'A');
    dir.write("exact.tbk", exact);
    auto read = read_backup_file((dir / "exact.tbk").string());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->size(), kMaxBackupBytes);

    dir.write("over.tbk", exact + "A");
    EXPECT_EQ(read_backup_file((dir / "over.tbk").string()).error().message(), "Файл бэкапа больше допустимых 32 МиБ");

    dir.write("latin1.tbk", "QUJD\xE9");
    EXPECT_EQ(read_backup_file((dir / "latin1.tbk").string()).error().message(), "Файл бэкапа должен быть текстом UTF-8");

    dir.write("spaced.tbk", "  QUJD\n");
    EXPECT_EQ(read_backup_file((dir / "spaced.tbk").string()).value(), "  QUJD\n") << "returned untrimmed";

    auto missing = read_backup_file((dir / "missing.tbk").string());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos) << missing.error().message();
}

}  // namespace
