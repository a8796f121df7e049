// The remote file side's readers of server bytes: the SFTP reply stream as the
// session's reader cuts it from the channel's pieces, every typed decoder over each reply, the SCP stream's
// lines and acknowledgements, and the shell lines (C lines, listings, `wc -c` counts).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "fuzz/fuzz.hpp"
#include "remotefs/listing.hpp"
#include "remotefs/read.hpp"
#include "remotefs/scp.hpp"
#include "remotefs/sftp_codec.hpp"
#include "remotefs/shell_listing.hpp"

using namespace vornik;
using namespace vornik::remotefs;

namespace {

bool same_attrs(const SftpAttrs& a, const SftpAttrs& b) {
    return a.size == b.size && a.uid == b.uid && a.gid == b.gid && a.permissions == b.permissions &&
           a.atime == b.atime && a.mtime == b.mtime;
}

// What the decoders promise of one reply, whatever its bytes.
void sftp_check_reply(const SftpPacket& p) {
    auto ok = expect_ok(p);
    if (!ok) fuzz::require(!ok.error().message().empty(), "a refused status without a text");
    (void)expect_handle(p);
    auto data = expect_data(p);
    if (data) fuzz::require(data->size() <= p.body.size(), "data longer than its reply");
    (void)expect_extended_reply(p);
    (void)status_code(p);

    auto attrs = expect_attrs(p);
    if (attrs) {
        // What was read writes back to attributes that read the same.
        SftpWriter w;
        w.attrs(*attrs);
        SftpReader r(w.bytes());
        SftpAttrs again;
        fuzz::require(r.attrs(again) && r.left() == 0 && same_attrs(*attrs, again), "attributes do not read back");
    }

    auto names = expect_names(p);
    if (names) {
        fuzz::require(names->size() * 12 <= p.body.size(), "more names than the reply can hold");
        SftpWriter w;
        w.u32(static_cast<std::uint32_t>(names->size()));
        for (const auto& n : *names) {
            w.str(n.filename).str(n.longname).attrs(n.attrs);
            auto e = entry_from_sftp(n);
            // A name that is not UTF-8 is shown marked and refused, never passed on as if readable.
            if (e.unreadable) fuzz::require(e.name != n.filename, "an unreadable name shown as it came");
            else fuzz::require(e.name == n.filename, "an entry renamed");
        }
        SftpPacket again{fxp::kName, p.id, w.take()};
        auto back = expect_names(again);
        fuzz::require(back && back->size() == names->size(), "names do not read back");
        for (std::size_t i = 0; i < names->size(); ++i)
            fuzz::require((*back)[i].filename == (*names)[i].filename && (*back)[i].longname == (*names)[i].longname &&
                              same_attrs((*back)[i].attrs, (*names)[i].attrs),
                          "a name reads back changed");
    }
}

}  // namespace

// The server's side of a session: the first packet is taken as the VERSION (measured
// whole), the rest are replies as the reader cuts them out of the channel's pieces, in
// pieces of sizes taken from the input: the replies and the failure must be those of
// measuring the same stream whole.
VORNIK_FUZZ_TARGET("sftp_replies") {
    std::string_view rest = input;
    bool first = true;
    std::vector<SftpPacket> whole;
    bool refused = false;
    std::size_t after_version = 0;
    while (!rest.empty()) {
        auto extent = packet_extent(rest);
        if (!extent) {
            fuzz::require(!extent.error().message().empty(), "a refused length without a text");
            refused = !first;
            break;
        }
        if (!*extent) break;  // incomplete: the reader waits for more
        const std::size_t n = **extent;
        fuzz::require(n >= 9 && n <= rest.size() && n <= kMaxReplyPacket + 4, "a packet extent out of bounds");
        const std::string_view framed = rest.substr(0, n);
        if (first) {
            auto v = parse_version(framed);
            if (v)
                for (const auto& [name, data] : v->extensions)
                    fuzz::require(name.size() + data.size() + 8 <= n, "extensions longer than their packet");
        }
        auto p = parse_reply(framed);
        fuzz::require(p.has_value(), "a measured packet that does not split");
        fuzz::require(p->body.size() == n - 9, "a reply body of the wrong size");
        sftp_check_reply(*p);
        if (!first) whole.push_back(std::move(*p));
        else after_version = n;
        first = false;
        rest.remove_prefix(n);
    }
    if (first) return;  // no VERSION: the session never starts
    std::string_view stream = input.substr(after_version);
    SftpReplyAssembler assembler;
    std::vector<SftpPacket> cut;
    bool failed = false;
    for (std::size_t i = 0; !stream.empty() && !failed; ++i) {
        const std::size_t piece = std::min<std::size_t>(stream.size(), 1 + static_cast<unsigned char>(input[i % input.size()]) % 61);
        auto r = assembler.feed(stream.substr(0, piece), [&](SftpPacket p) { cut.push_back(std::move(p)); });
        if (!r) {
            fuzz::require(!r.error().message().empty(), "a refused length without a text");
            failed = true;
        }
        stream.remove_prefix(piece);
    }
    fuzz::require(failed == refused, "the pieces fail where the whole stream does not, or the other way");
    fuzz::require(cut.size() == whole.size(), "the pieces give another number of replies");
    for (std::size_t i = 0; i < cut.size(); ++i)
        fuzz::require(cut[i].type == whole[i].type && cut[i].id == whole[i].id && cut[i].body == whole[i].body,
                      "a reply cut from pieces differs from the one measured whole");
}

// Lines the shell side reads back: the first byte picks what the rest is.
VORNIK_FUZZ_TARGET("scp_lines") {
    if (input.empty()) return;
    const auto mode = static_cast<unsigned char>(input[0]);
    const std::string_view text = input.substr(1);
    switch (mode % 3) {
        case 0: {  // the C line of `scp -f`, with and without a size limit
            const std::uint64_t limit = 1u << (mode % 24);
            auto bounded = parse_scp_file_line(text, limit);
            if (bounded) fuzz::require(*bounded <= limit, "a file over the limit accepted");
            else fuzz::require(!bounded.error().message().empty(), "a refused line without a text");
            auto open = parse_scp_file_line(text, std::nullopt);
            if (bounded) fuzz::require(open && *open == *bounded, "the limit changed the size read");
            break;
        }
        case 1: {  // the shell listing's output
            auto entries = parse_shell_listing(text);
            for (const auto& e : entries) {
                fuzz::require(e.type == "dir" || e.type == "link" || e.type == "file", "an entry of no known type");
                fuzz::require(!e.name.empty() && e.name != "." && e.name != "..", "a name that is no entry");
                fuzz::require(e.unreadable == e.name.ends_with(kUnreadableMark), "an unreadable name without its mark");
                (void)to_json(e);
            }
            break;
        }
        default: {  // `wc -c`
            auto n = parse_byte_count(text);
            (void)n;
            break;
        }
    }
}

namespace {

// The server's side of an SCP exec channel, handed over in pieces whose sizes come from
// the input's first byte, read as ScpStream reads it: lines and acknowledgements taken
// off the front of what has arrived.
struct ScpFeed {
    std::string_view rest;
    std::size_t step;
    std::string buf;

    bool more() {
        if (rest.empty()) return false;
        const std::size_t n = std::min(step, rest.size());
        buf.append(rest.substr(0, n));
        rest.remove_prefix(n);
        step = step * 5 % 4099 + 1;
        return true;
    }
    Result<std::string> line() {
        while (true) {
            auto l = take_scp_line(buf);
            if (!l) return std::unexpected(std::move(l).error());
            if (*l) {
                fuzz::require((*l)->find('\n') == std::string::npos, "a line with its line feed");
                return std::move(**l);
            }
            if (!more()) return fail("SCP: неожиданный конец канала");
        }
    }
    Result<Unit> ack() {
        while (buf.empty())
            if (!more()) return fail("SCP: неожиданный конец канала");
        const auto b = static_cast<unsigned char>(buf.front());
        buf.erase(0, 1);
        auto r = (b == 1 || b == 2) ? scp_ack_outcome(b, line()) : scp_ack_outcome(b, std::string());
        fuzz::require(r.has_value() == (b == 0), "an acknowledgement misread");
        if (!r) fuzz::require(!r.error().message().empty() && is_valid_utf8(r.error().message()), "a refusal without a readable text");
        return r;
    }
};

}  // namespace

// A download's exchange (the C line, the bytes it announces, the closing acknowledgement)
// or an upload's run of acknowledgements; the first byte picks which and the pieces.
VORNIK_FUZZ_TARGET("scp_stream") {
    if (input.empty()) return;
    const auto mode = static_cast<unsigned char>(input[0]);
    ScpFeed feed{input.substr(1), static_cast<std::size_t>(1 + mode % 61), {}};
    if (mode & 0x80) {
        while (feed.ack()) {
        }
        return;
    }
    while (true) {
        auto line = feed.line();
        if (!line) return;
        auto size = parse_scp_file_line(*line, 1u << 16);
        if (!size) return;
        std::uint64_t got = 0;
        while (got < *size) {
            if (feed.buf.empty() && !feed.more()) return;
            const auto n = std::min<std::uint64_t>(feed.buf.size(), *size - got);
            feed.buf.erase(0, n);
            got += n;
        }
        if (!feed.ack()) return;
    }
}

// The shell listing's output in each of its forms.
VORNIK_FUZZ_TARGET("shell_listing") {
    for (const auto& e : parse_shell_listing(input)) {
        fuzz::require(e.type == "dir" || e.type == "link" || e.type == "file", "an entry of no known type");
        fuzz::require(!e.name.empty() && e.name != "." && e.name != "..", "a name that is no entry");
        fuzz::require(e.unreadable == e.name.ends_with(kUnreadableMark), "an unreadable name without its mark");
        std::string_view shown = e.name;
        if (e.unreadable) shown.remove_suffix(kUnreadableMark.size());
        fuzz::require(!shown.empty() && is_valid_utf8(shown), "a name shown that is no UTF-8");
        if (!e.unreadable) {
            fuzz::require(shown.find('/') == std::string_view::npos, "a readable name across folders");
            fuzz::require(shown.find('\0') == std::string_view::npos, "a readable name with a NUL");
            fuzz::require(might_be(e, e.name), "an entry that is not its own name");
        }
        fuzz::require(e.target.has_value() <= (e.type == "link"), "a link target on no link");
        (void)to_json(e).dump();
    }
}
