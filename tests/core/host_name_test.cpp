#include <gtest/gtest.h>

#include <string>

#include "core/host_name.hpp"

using namespace vornik;

namespace {

TEST(HostName, OnlyPlainNamesAndAddressLiteralsAreConnectable) {
    struct Case {
        std::string host;
        bool ok;
    };
    const Case cases[] = {
        {"web-01.corp.example", true},
        {"WEB_01", true},
        {"web.example.", true},
        {"10.0.0.1", true},
        {"::1", true},
        {"[2001:db8::1]", true},
        {"fe80::1%eth0", true},
        {"[fe80::1%enp0s3]", true},
        {"::ffff:192.0.2.1", true},
        {std::string(253, 'a'), true},
        {"", false},
        {std::string(254, 'a'), false},
        {std::string("evil.test\0.corp.example", 23), false},
        {"a b", false},
        {" web", false},
        {"web\t", false},
        {"web\x7f", false},
        {"web\r\nx", false},
        {"сервер.рф", false},
        {"-oProxyCommand=x", false},
        {".hidden", false},
        {"a/b", false},
        {"user@host", false},
        {"[::1", false},
        {"[]", false},
        {"[a.example]", false},
        {"fe80::1%", false},
        {"fe80::1%e th", false},
        {"g::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_connectable_host(c.host), c.ok) << shown_host(c.host);
}

TEST(HostName, TheRefusalShowsEveryByteSafely) {
    EXPECT_EQ(host_refusal("good.example"), std::nullopt);
    EXPECT_EQ(host_refusal(""), std::nullopt);
    EXPECT_EQ(host_refusal(std::string("a\0b\x1b\xff", 5)),
              "адрес хоста «a\\x00b\\x1B\\xFF» недопустим: нужно имя из латинских букв, цифр, «-», «_» и «.» или IP-адрес");
    EXPECT_EQ(shown_host(std::string(200, 'x')), std::string(96, 'x') + "…");
}

}  // namespace
