// Classification of probe output, the PowerShell command line and the platform log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "monitor/platform.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace vornik::monitor;

namespace {

struct ClassifyCase {
    const char* name;
    std::string text;
    PlatformKind kind;
    std::string version;
};

TEST(Platform, ClassifiesProbeOutput) {
    const ClassifyCase cases[] = {
        {"gnu", "Linux 5.15.0-91-generic\nUsage: ls [OPTION]... [FILE]...\n", PlatformKind::Linux, "Linux 5.15.0-91-generic"},
        {"busybox", "Linux 4.14.98\nBusyBox v1.31.1 (2020-01-01) multi-call binary.\n", PlatformKind::Busybox, "Linux 4.14.98"},
        {"darwin", "Darwin 23.1.0\nls: unrecognized option `--help'\n", PlatformKind::Linux, "Darwin 23.1.0"},
        {"freebsd", "FreeBSD 14.0-RELEASE\n", PlatformKind::Linux, "FreeBSD 14.0-RELEASE"},
        {"ver", "\r\nMicrosoft Windows [Version 10.0.19045.3693]\r\n", PlatformKind::Windows,
         "Microsoft Windows [Version 10.0.19045.3693"},
        {"ps", "Microsoft Windows NT 10.0.19045.0\r\n", PlatformKind::Windows, "Microsoft Windows NT 10.0.19045.0"},
        {"nt only", "Windows_NT", PlatformKind::Windows, "Windows"},
        {"second line linux", "  \nsomething\nLinux x\n", PlatformKind::Linux, "something"},
        {"nothing", "", PlatformKind::Unknown, ""},
        {"garbage", "\n  hello there \nmore", PlatformKind::Unknown, "hello there"},
    };
    for (const auto& c : cases) {
        auto p = classify_platform_output(c.text);
        EXPECT_EQ(p.kind, c.kind) << c.name;
        EXPECT_EQ(p.version, c.version) << c.name;
    }
}

std::u16string decode_command(const std::string& line) {
    const std::string prefix = "powershell -NoProfile -NonInteractive -EncodedCommand ";
    EXPECT_TRUE(line.starts_with(prefix));
    auto bytes = base64_decode(line.substr(prefix.size()));
    EXPECT_TRUE(bytes.has_value());
    std::u16string units;
    for (std::size_t i = 0; i + 1 < bytes->size(); i += 2)
        units.push_back(static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
    return units;
}

TEST(Platform, PowerShellCommandIsPrefixedUtf16LeBase64) {
    EXPECT_EQ(utf16_to_utf8_lossy(decode_command(encode_powershell_command(""))), "$ProgressPreference='SilentlyContinue'; ");
    // A character beyond U+FFFF goes as a surrogate pair; Cyrillic as one unit.
    auto units = decode_command(encode_powershell_command("я😀"));
    ASSERT_GE(units.size(), 3u);
    EXPECT_EQ(units[units.size() - 3], u'я');
    EXPECT_EQ(units[units.size() - 2], 0xD83D);
    EXPECT_EQ(units[units.size() - 1], 0xDE00);
    // Standard alphabet without line breaks.
    auto line = encode_powershell_command(std::string(400, '?'));
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(Platform, LogLinesAreStampedAndOwnerOnly) {
    test::TempDir dir;
    auto logs = dir.path() / "deep" / "logs";
    append_platform_log_in(logs, "система: linux (Linux 6.1)");
    append_platform_log_in(logs, "второе");
    std::ifstream in(logs / "platform.log");
    std::string a, b, rest;
    std::getline(in, a);
    std::getline(in, b);
    EXPECT_FALSE(std::getline(in, rest));
    ASSERT_EQ(a.size(), 16u + std::string("система: linux (Linux 6.1)").size());
    EXPECT_EQ(a[8], '-');
    EXPECT_EQ(a[15], ' ');
    EXPECT_TRUE(a.ends_with(" система: linux (Linux 6.1)"));
    EXPECT_TRUE(b.ends_with(" второе"));
    struct stat st{};
    ASSERT_EQ(::stat((logs / "platform.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
