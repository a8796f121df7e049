#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tunnel/socks5.hpp"

using namespace vornik::tunnel;
using Step = Socks5Handshake::Step;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// Feeds the whole exchange one byte at a time, as the slowest client would send it.
Socks5Handshake::Outcome feed_slowly(Socks5Handshake& hs, const std::string& data, std::vector<std::string>& written) {
    Socks5Handshake::Outcome out;
    for (char c : data) {
        out = hs.feed(std::string_view(&c, 1));
        while (out.step == Step::SendMethod) {
            written.push_back(out.reply);
            out = hs.feed({});
        }
        if (out.step != Step::NeedMore) return out;
    }
    return out;
}

}  // namespace

TEST(Socks5Handshake, RequestsGiveTheirTargetText) {
    struct Case {
        std::string name, request, host;
        std::uint16_t port;
    } cases[] = {
        {"ipv4", bytes({5, 1, 0, 1, 10, 0, 0, 254, 0x1f, 0x90}), "10.0.0.254", 8080},
        {"domain", bytes({5, 1, 0, 3, 11}) + "example.org" + bytes({0, 80}), "example.org", 80},
        {"domain with a zone-less ipv6 text", bytes({5, 1, 0, 3, 3}) + "::1" + bytes({1, 0}), "::1", 256},
        {"ipv6 uncompressed", bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff}),
         "2001:db8:0:0:0:0:0:1", 65535},
        {"request version unchecked", bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 1}), "127.0.0.1", 1},
    };
    for (auto& c : cases) {
        Socks5Handshake hs;
        std::vector<std::string> written;
        // A greeting with no methods is served all the same.
        auto out = feed_slowly(hs, bytes({5, 0}) + c.request, written);
        ASSERT_EQ(out.step, Step::Connect) << c.name;
        EXPECT_EQ(out.host, c.host) << c.name;
        EXPECT_EQ(out.port, c.port) << c.name;
        ASSERT_EQ(written.size(), 1u) << c.name;
        EXPECT_EQ(written[0], bytes({5, 0})) << c.name;
    }
}

TEST(Socks5Handshake, RefusalsAndDropsHaveTheirBytes) {
    struct Case {
        std::string name, data;
        Step step;
        std::string reply;
    } cases[] = {
        {"socks4 greeting", bytes({4, 1, 0, 80}), Step::Close, ""},
        {"bind", bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), Step::Refuse, bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"udp associate", bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), Step::Refuse, bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"address type 2", bytes({5, 1, 0, 5, 1, 0, 2, 1, 2, 3, 4}), Step::Refuse, bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
        // A name the allow-list would read differently from the resolver is not allowed.
        {"domain with NUL", bytes({5, 1, 0, 5, 1, 0, 3, 23}) + std::string("evil.test\0.corp.example", 23) + bytes({0, 22}),
         Step::Refuse, bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"domain with a space", bytes({5, 1, 0, 5, 1, 0, 3, 3}) + "a b" + bytes({0, 22}), Step::Refuse,
         bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"invalid utf-8", bytes({5, 1, 0, 5, 1, 0, 3, 4, 'a', 0xff, 0xc3, 'b', 1, 0}), Step::Refuse,
         bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"empty domain", bytes({5, 1, 0, 5, 1, 0, 3, 0, 0, 22}), Step::Refuse, bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})},
    };
    for (auto& c : cases) {
        Socks5Handshake hs;
        std::vector<std::string> written;
        auto out = feed_slowly(hs, c.data, written);
        EXPECT_EQ(out.step, c.step) << c.name;
        EXPECT_EQ(out.reply, c.reply) << c.name;
    }
}

TEST(Socks5Handshake, BytesAfterTheRequestBelongToTheStream) {
    Socks5Handshake hs;
    auto out = hs.feed(bytes({5, 2, 0, 2}) + bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 80}) + "GET /");
    ASSERT_EQ(out.step, Step::SendMethod);
    out = hs.feed({});
    ASSERT_EQ(out.step, Step::Connect);
    EXPECT_EQ(out.host, "1.2.3.4");
    EXPECT_EQ(hs.take_leftover(), "GET /");
}

TEST(Socks5Handshake, RepliesNameIpv4ZeroAddress) {
    EXPECT_EQ(socks5_reply(Socks5Code::Succeeded), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(socks5_reply(Socks5Code::NotAllowed), bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(socks5_reply(Socks5Code::HostUnreachable), bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(socks5_reply(Socks5Code::Refused), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
}

// The address text reads only the field it is given: a field of the wrong length for
// its type names no host, whatever lies past it in memory.
TEST(Socks5Handshake, TargetTextRefusesFieldsOfTheWrongLength) {
    const std::string sixteen = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    struct Case {
        std::uint8_t type;
        std::string field, text;
    } cases[] = {
        {1, bytes({127, 0, 0, 1}), "127.0.0.1"},
        {1, "", ""},
        {1, bytes({127, 0, 0}), ""},
        {1, bytes({127, 0, 0, 1, 5}), ""},
        {4, sixteen, "2001:db8:0:0:0:0:0:1"},
        {4, sixteen.substr(0, 15), ""},
        {4, "", ""},
        {4, sixteen + "x", ""},
        {3, "", ""},
        {2, "abcd", ""},
    };
    for (const auto& c : cases) {
        // Each field on the heap at its own length, so reading past it is seen under ASan.
        const auto field = std::make_unique<char[]>(c.field.size() + 1);
        std::copy(c.field.begin(), c.field.end(), field.get());
        EXPECT_EQ(socks5_target_text(c.type, std::string_view(field.get(), c.field.size())), c.text)
            << int(c.type) << " of " << c.field.size() << " bytes";
    }
}
