// The SFTP decoder: known replies, then 100,000 mutated ones that must each decode or
// fail with one of the client's texts, never crash or read past the packet.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "remotefs/sftp_codec.hpp"

using namespace vornik;
using namespace vornik::remotefs;

namespace {
std::string reply(std::uint8_t type, std::uint32_t id, const std::string& body) { return frame_packet(type, id, body); }

std::string status(std::uint32_t code, const std::string& msg) { return SftpWriter().u32(code).str(msg).str("").take(); }

std::string name_body(const std::vector<std::pair<std::string, SftpAttrs>>& names) {
    SftpWriter w;
    w.u32(static_cast<std::uint32_t>(names.size()));
    for (auto& [n, a] : names) w.str(n).str("long " + n).attrs(a);
    return w.take();
}

bool known_failure(const std::string& t) {
    return t == "Unexpected packet" || t.starts_with("Limit exceeded: ") || t.find(": ") != std::string::npos;
}
}  // namespace

TEST(SftpCodec, KnownRepliesDecode) {
    SftpAttrs a;
    a.size = 5;
    a.permissions = 0100644;
    a.uid = 1;
    a.gid = 2;
    a.atime = 3;
    a.mtime = 4;
    auto framed = reply(fxp::kName, 7, name_body({{"x", a}}));
    auto ext = packet_extent(framed);
    ASSERT_TRUE(ext && *ext);
    EXPECT_EQ(**ext, framed.size());
    auto p = parse_reply(framed);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, 7u);
    auto names = expect_names(*p);
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ((*names)[0].filename, "x");
    EXPECT_EQ((*names)[0].attrs.permissions, 0100644u);
    EXPECT_EQ((*names)[0].attrs.mtime, 4u);

    auto st = parse_reply(reply(fxp::kStatus, 1, status(2, "No such file")));
    ASSERT_TRUE(st);
    EXPECT_EQ(expect_ok(*st).error().message(), "No such file: No such file");
    EXPECT_EQ(expect_handle(*st).error().message(), "No such file: No such file");
    auto nine = parse_reply(reply(fxp::kStatus, 1, status(9, "odd")));
    EXPECT_EQ(expect_ok(*nine).error().message(), "Status 9: odd");
    auto ok = parse_reply(reply(fxp::kStatus, 1, status(0, "")));
    EXPECT_TRUE(expect_ok(*ok));
    EXPECT_EQ(expect_attrs(*ok).error().message(), "Unexpected packet");  // OK answers no STAT
    auto h = parse_reply(reply(fxp::kHandle, 1, SftpWriter().str("h").take()));
    EXPECT_EQ(expect_names(*h).error().message(), "Unexpected packet");

    auto over = SftpWriter().u32(kMaxReplyPacket + 1).take();
    auto big = packet_extent(over);
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().message().starts_with("Limit exceeded: ")) << big.error().message();
    EXPECT_FALSE(packet_extent(SftpWriter().u32(2).u8(1).u8(1).take()));

    auto v = parse_version(frame_packet(fxp::kVersion, std::nullopt,
                                        SftpWriter().u32(3).str("limits@openssh.com").str("1").take()));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->version, 3u);
    ASSERT_EQ(v->extensions.size(), 1u);
    EXPECT_FALSE(parse_version(frame_packet(fxp::kVersion, std::nullopt, SftpWriter().u32(3).str("x").take() + "zz")));
}

// The reader cuts replies out of the channel's pieces as they come: wherever a piece
// ends (inside a length, a header or a body), the replies are those the whole stream
// splits into, and a bad length fails as packet_extent fails it, with nothing after it.
TEST(SftpCodec, RepliesComeOutWholeWhereverTheStreamIsCut) {
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    const std::vector<std::string> replies = {
        reply(fxp::kStatus, 1, status(0, "Success")),
        reply(fxp::kData, 2, SftpWriter().str(data).take()),
        reply(fxp::kData, 3, SftpWriter().str("").take()),
        frame_packet(fxp::kStatus, 4, ""),  // a bare header: an empty body
        reply(fxp::kHandle, 5, SftpWriter().str("h").take()),
        reply(fxp::kData, 6, SftpWriter().str(data.substr(0, 4096)).take()),
    };
    std::string stream;
    for (auto& r : replies) stream += r;
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{9}, std::size_t{10},
                              std::size_t{4096}, std::size_t{65536}, stream.size()}) {
        SCOPED_TRACE(piece);
        SftpReplyAssembler assembler;
        std::vector<SftpPacket> out;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            auto r = assembler.feed(std::string_view(stream).substr(at, piece), [&](SftpPacket p) { out.push_back(std::move(p)); });
            ASSERT_TRUE(r) << r.error().message();
        }
        EXPECT_TRUE(assembler.between_replies());
        ASSERT_EQ(out.size(), replies.size());
        for (std::size_t i = 0; i < replies.size(); ++i) {
            auto whole = parse_reply(replies[i]);
            ASSERT_TRUE(whole);
            EXPECT_EQ(out[i].type, whole->type) << i;
            EXPECT_EQ(out[i].id, whole->id) << i;
            EXPECT_EQ(out[i].body, whole->body) << i;
        }
        EXPECT_EQ(expect_data(out[1]).value(), data);
    }
    struct Bad {
        const char* name;
        std::string bytes;
        bool limit;  // "Limit exceeded: ", else "Unexpected packet"
    };
    const std::vector<Bad> bad = {
        {"OverTheLimit", SftpWriter().u32(kMaxReplyPacket + 1).u8(fxp::kData).u32(9).take(), true},
        {"BelowTypeAndId", SftpWriter().u32(4).u8(fxp::kStatus).u32(9).take(), false},
        {"Zero", SftpWriter().u32(0).take(), false},
    };
    for (const auto& b : bad) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{64}}) {
            SCOPED_TRACE(fmt::format("{} in pieces of {}", b.name, piece));
            SftpReplyAssembler assembler;
            const std::string stream_bad = reply(fxp::kStatus, 1, status(0, "")) + b.bytes + reply(fxp::kStatus, 2, status(0, ""));
            std::vector<std::uint32_t> ids;
            std::optional<Error> failure;
            for (std::size_t at = 0; at < stream_bad.size() && !failure; at += piece) {
                auto r = assembler.feed(std::string_view(stream_bad).substr(at, piece), [&](SftpPacket p) { ids.push_back(p.id); });
                if (!r) failure = r.error();
            }
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->message().starts_with("Limit exceeded: "), b.limit) << failure->message();
            if (!b.limit) EXPECT_EQ(failure->message(), "Unexpected packet");
            EXPECT_EQ(ids, std::vector<std::uint32_t>{1});
        }
    }
}

TEST(SftpCodec, HundredThousandMutatedRepliesNeverCrash) {
    SftpAttrs full;
    full.size = 1;
    full.uid = 1;
    full.gid = 1;
    full.permissions = 040755;
    full.atime = 1;
    full.mtime = 2;
    const std::vector<std::string> seeds = {
        reply(fxp::kName, 1, name_body({{"a", full}, {"b", {}}})),
        reply(fxp::kStatus, 2, status(1, "End of file")),
        reply(fxp::kHandle, 3, SftpWriter().str("handle").take()),
        reply(fxp::kData, 4, SftpWriter().str(std::string(64, 'd')).take()),
        reply(fxp::kAttrs, 5, SftpWriter().attrs(full).take()),
        reply(fxp::kExtendedReply, 6, SftpWriter().u64(1).u64(2).u64(3).u64(4).take()),
        frame_packet(fxp::kVersion, std::nullopt, SftpWriter().u32(3).str("fsync@openssh.com").str("1").take()),
    };
    std::mt19937 rng(20261215);
    int decoded = 0, refused = 0;
    for (int i = 0; i < 100000; ++i) {
        std::string m = seeds[static_cast<std::size_t>(i) % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            switch (rng() % 4) {
            case 0: m[rng() % m.size()] = static_cast<char>(rng()); break;
            case 1: m.resize(rng() % (m.size() + 1)); break;
            case 2: m.insert(rng() % (m.size() + 1), 1, static_cast<char>(rng())); break;
            default: m += std::string(rng() % 8, static_cast<char>(rng()));
            }
            if (m.empty()) m = "x";
        }
        auto ext = packet_extent(m);
        if (!ext) {
            ++refused;
            EXPECT_TRUE(known_failure(ext.error().message()));
            continue;
        }
        if (!*ext) continue;  // incomplete: the reader would wait for more
        std::string_view one = std::string_view(m).substr(0, **ext);
        if (auto v = parse_version(one)) ++decoded;
        auto p = parse_reply(one);
        if (!p) {
            ++refused;
            EXPECT_EQ(p.error().message(), "Unexpected packet");
            continue;
        }
        for (auto r : {expect_ok(*p).has_value(), expect_handle(*p).has_value(), expect_data(*p).has_value(),
                       expect_names(*p).has_value(), expect_attrs(*p).has_value(), expect_extended_reply(*p).has_value()}) {
            if (r) ++decoded;
        }
        auto n = expect_names(*p);
        if (!n) {
            EXPECT_TRUE(known_failure(n.error().message())) << n.error().message();
        }
    }
    // Both sides of the decoder were exercised.
    EXPECT_GT(decoded, 1000);
    EXPECT_GT(refused, 1000);
}
