// The SFTP version 3 wire format: request builders, the packet framing and the reply
// decoders. Pure functions, so the decoder can be fed any bytes in a test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vornik::remotefs {

namespace fxp {
inline constexpr std::uint8_t kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7,
                              kFstat = 8, kSetstat = 9, kFsetstat = 10, kOpendir = 11, kReaddir = 12, kRemove = 13,
                              kMkdir = 14, kRmdir = 15, kRealpath = 16, kStat = 17, kRename = 18, kReadlink = 19,
                              kSymlink = 20, kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105,
                              kExtended = 200, kExtendedReply = 201;
}  // namespace fxp

namespace fx {
inline constexpr std::uint32_t kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4;
}

// Open flags of SSH_FXP_OPEN.
inline constexpr std::uint32_t kOpenRead = 0x01, kOpenWrite = 0x02, kOpenAppend = 0x04, kOpenCreate = 0x08,
                               kOpenTruncate = 0x10, kOpenExclusive = 0x20;

// The largest reply packet we take (its length field); a longer one ends the session.
inline constexpr std::uint32_t kMaxReplyPacket = 1u << 20;

struct SftpAttrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid, gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime, mtime;
};

struct SftpName {
    std::string filename;
    std::string longname;
    SftpAttrs attrs;
};

// One reply as framed: its type, its request id and the bytes after the id.
struct SftpPacket {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string body;
};

struct SftpVersion {
    std::uint32_t version = 0;
    std::vector<std::pair<std::string, std::string>> extensions;
};

// The texts of failed requests.
inline constexpr std::string_view kUnexpectedPacket = "Unexpected packet";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kNoFile = "no file";
std::string status_name(std::uint32_t code);
std::string io_failure(std::string_view what);        // "I/O: {}"
std::string limit_failure(std::string_view what);     // "Limit exceeded: {}"

// Big-endian writer of request bodies.
class SftpWriter {
public:
    SftpWriter& u8(std::uint8_t v);
    SftpWriter& u32(std::uint32_t v);
    SftpWriter& u64(std::uint64_t v);
    SftpWriter& str(std::string_view s);
    SftpWriter& attrs(const SftpAttrs& a);
    std::string take() { return std::move(m_out); }
    const std::string& bytes() const { return m_out; }

private:
    std::string m_out;
};

// Reader over a reply body; every read fails softly (false) past the end.
class SftpReader {
public:
    explicit SftpReader(std::string_view data) : m_data(data) {}
    bool u8(std::uint8_t& v);
    bool u32(std::uint32_t& v);
    bool u64(std::uint64_t& v);
    bool str(std::string& s);
    bool attrs(SftpAttrs& a);
    std::size_t left() const { return m_data.size() - m_pos; }

private:
    std::string_view m_data;
    std::size_t m_pos = 0;
};

// A whole packet for the wire: length, type, id (when given) and body.
std::string frame_packet(std::uint8_t type, std::optional<std::uint32_t> id, std::string_view body);

// How many bytes the packet at the front of `buf` takes (length field included), nothing
// while it is incomplete, or the failure text of a length over `limit` or below 5.
Result<std::optional<std::size_t>> packet_extent(std::string_view buf, std::uint32_t limit = kMaxReplyPacket);
// Splits one complete framed reply (as measured by packet_extent) into type, id and body.
Result<SftpPacket> parse_reply(std::string_view framed);
// Replies cut out of a channel's stream as it arrives, whatever its pieces: each byte is
// copied once, into the body of the reply it belongs to, instead of into a stream buffer
// that is cut again after every reply (a large download's bytes went through both).
class SftpReplyAssembler {
public:
    explicit SftpReplyAssembler(std::uint32_t limit = kMaxReplyPacket) : m_limit(limit) {}
    // Takes `data` and hands each reply it completes to `out`, in order. A length over the
    // limit or below 5 is packet_extent's failure, and nothing after it is taken.
    template <typename Out>
    Result<Unit> feed(std::string_view data, Out&& out) {
        while (!data.empty()) {
            if (auto r = take(data); !r) return r;
            if (m_complete) {
                m_complete = false;
                out(std::move(m_packet));
                m_packet = {};
            }
        }
        return Unit{};
    }
    // No reply has begun and not ended.
    bool between_replies() const { return m_head_len == 0 && !m_in_body; }

private:
    Result<Unit> take(std::string_view& data);

    std::uint32_t m_limit;
    char m_head[9] = {};  // length, type, id
    std::size_t m_head_len = 0;
    bool m_in_body = false;
    bool m_complete = false;
    std::size_t m_filled = 0;  // of the body
    SftpPacket m_packet;
};

// The VERSION packet (no id), framed.
Result<SftpVersion> parse_version(std::string_view framed);

// Decoders of one reply to the request it answers. A status other than OK is its
// failure text "{name}: {message}"; a reply of another kind is "Unexpected packet".
Result<Unit> expect_ok(const SftpPacket& p);
Result<std::string> expect_handle(const SftpPacket& p);
Result<std::string> expect_data(const SftpPacket& p);   // an EOF status gives the empty text
Result<std::vector<SftpName>> expect_names(const SftpPacket& p);
Result<SftpAttrs> expect_attrs(const SftpPacket& p);
Result<std::string> expect_extended_reply(const SftpPacket& p);
// The status code of a STATUS reply, nothing for any other reply.
std::optional<std::uint32_t> status_code(const SftpPacket& p);

}  // namespace vornik::remotefs
