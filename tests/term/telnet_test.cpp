#include <gtest/gtest.h>

#include "term/telnet.hpp"

using namespace vornik;
using namespace vornik::term;
using namespace vornik::term::telnet;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

TEST(Naws, SizesAreBigEndianWithIacDoubled) {
    EXPECT_EQ(build_naws_message(80, 24), bytes({255, 250, 31, 0, 80, 0, 24, 255, 240}));
    EXPECT_EQ(build_naws_message(255, 24), bytes({255, 250, 31, 0, 255, 255, 0, 24, 255, 240}));
}

TEST(TelnetInput, CarriageReturnsFollowTheEndOfLineMode) {
    struct Case {
        const char* name;
        std::string in;
        bool binary;
        EolMode eol;
        std::string out;
    };
    const Case cases[] = {
        {"cr-nul", "ls\r", false, EolMode::CrNul, std::string("ls\r\0", 4)},
        {"crlf kept", "ls\r\n", false, EolMode::CrNul, "ls\r\n"},
        {"cr between", "a\rb", false, EolMode::CrNul, std::string("a\r\0b", 4)},
        {"binary", "ls\r", true, EolMode::CrNul, "ls\r"},
        {"default crlf", "ls\r", false, EolMode::CrLf, "ls\r\n"},
        {"cr only", "ls\r", false, EolMode::Cr, "ls\r"},
        {"iac doubled", bytes({'a', 255, 'b'}), false, EolMode::CrLf, bytes({'a', 255, 255, 'b'})},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_input(c.in, c.binary, c.eol), c.out) << c.name;
    EXPECT_EQ(eol_from_profile(Json{{"telnetEol", "cr-nul"}}), EolMode::CrNul);
    EXPECT_EQ(eol_from_profile(Json{{"telnetEol", "CR"}}), EolMode::CrLf);
    EXPECT_EQ(eol_from_profile(Json::object()), EolMode::CrLf);
}

struct NegCase {
    const char* name;
    std::string in;
    std::string data;
    std::string replies;
};

TEST(TelnetParser, NegotiationIsAnsweredOncePerChange) {
    const NegCase cases[] = {
        {"ttype", bytes({255, 253, 24, 255, 250, 24, 1, 255, 240}), "",
         bytes({255, 251, 24, 255, 250, 24, 0}) + "xterm-256color" + bytes({255, 240})},
        {"naws twice", bytes({255, 253, 31, 255, 253, 31}), "", bytes({255, 251, 31, 255, 250, 31, 0, 80, 0, 24, 255, 240})},
        {"refused status once", bytes({255, 251, 5, 255, 251, 5}), "", bytes({255, 254, 5})},
        {"do echo refused", bytes({255, 253, 1}), "", bytes({255, 252, 1})},
        {"will echo accepted", bytes({255, 251, 1, 255, 251, 1}), "", bytes({255, 253, 1})},
        {"wont unknown", bytes({255, 252, 3}), "", bytes({255, 254, 3})},
        {"cr nul", bytes({'a', 13, 0, 'b'}), bytes({'a', 13, 'b'}), ""},
        {"iac iac", bytes({'x', 255, 255, 'y'}), bytes({'x', 255, 'y'}), ""},
        {"nop ignored", bytes({'x', 255, 241, 'y'}), "xy", ""},
        {"sb hidden", bytes({'x', 255, 250, 99, 1, 2, 255, 255, 3, 255, 240, 'y'}), "xy", ""},
    };
    for (const auto& c : cases) {
        Parser p(80, 24);
        std::string data, replies;
        p.feed(c.in, data, replies);
        EXPECT_EQ(data, c.data) << c.name;
        EXPECT_EQ(replies, c.replies) << c.name;
    }
}

TEST(TelnetParser, BinaryFromTheServerKeepsCrNulAndStateSpansReads) {
    Parser p(80, 24);
    std::string data, replies;
    p.feed(bytes({255, 251, 0}), data, replies);
    EXPECT_EQ(replies, bytes({255, 253, 0}));
    data.clear();
    p.feed(bytes({13, 0}), data, replies);
    EXPECT_EQ(data, bytes({13, 0}));
    Parser q(100, 40);
    std::string d2, r2;
    q.feed(bytes({255}), d2, r2);
    q.feed(bytes({253}), d2, r2);
    q.feed(bytes({31}), d2, r2);
    EXPECT_EQ(r2, bytes({255, 251, 31, 255, 250, 31, 0, 100, 0, 40, 255, 240}));
    EXPECT_TRUE(q.local_on(OPT_NAWS));
}

TEST(TelnetParser, AnEndlessSubnegotiationStaysBounded) {
    Parser p(80, 24);
    std::string data, replies;
    p.feed(bytes({255, 250, 24, 1}), data, replies);
    p.feed(std::string(1 << 20, 'z'), data, replies);
    p.feed(bytes({255, 240, 'k'}), data, replies);
    EXPECT_EQ(data, "k");
    // The overlong request was cut but still began with SEND: it is answered.
    EXPECT_NE(replies.find("xterm-256color"), std::string::npos);
}

}  // namespace
