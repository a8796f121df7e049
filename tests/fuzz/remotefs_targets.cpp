// The remote file side's readers of server bytes: the SFTP reply stream as the
// session's reader splits it, every typed decoder over each reply, and the SCP and
// shell lines (C lines, `ls -lan` listings, `wc -c` counts).
#include <cstdint>
#include <string>
#include <string_view>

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

// The server's side of a session: the first packet is taken as the VERSION, the rest
// are replies, split as the reader splits its buffer (a bad length ends the stream).
VORNIK_FUZZ_TARGET("sftp_replies") {
    std::string_view rest = input;
    bool first = true;
    while (!rest.empty()) {
        auto extent = packet_extent(rest);
        if (!extent) {
            fuzz::require(!extent.error().message().empty(), "a refused length without a text");
            return;
        }
        if (!*extent) return;  // incomplete: the reader waits for more
        const std::size_t n = **extent;
        fuzz::require(n >= 9 && n <= rest.size() && n <= kMaxReplyPacket + 4, "a packet extent out of bounds");
        const std::string_view framed = rest.substr(0, n);
        if (first) {
            auto v = parse_version(framed);
            if (v)
                for (const auto& [name, data] : v->extensions)
                    fuzz::require(name.size() + data.size() + 8 <= n, "extensions longer than their packet");
            first = false;
        }
        auto p = parse_reply(framed);
        fuzz::require(p.has_value(), "a measured packet that does not split");
        fuzz::require(p->body.size() == n - 9, "a reply body of the wrong size");
        sftp_check_reply(*p);
        rest.remove_prefix(n);
    }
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
