#include "remotefs/sftp_codec.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vornik::remotefs {

namespace {
constexpr std::uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPermissions = 0x4, kAttrTimes = 0x8,
                        kAttrExtended = 0x80000000u;

std::uint32_t be32(std::string_view s, std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

std::unexpected<Error> unexpected() { return fail(std::string(kUnexpectedPacket)); }

// A STATUS reply as its failure text; OK is no failure of its own here.
Result<std::uint32_t> read_status(const SftpPacket& p, std::string& message) {
    SftpReader r(p.body);
    std::uint32_t code = 0;
    if (!r.u32(code)) return unexpected();
    // Version 3 servers send a message and a language tag; some old ones send neither.
    if (r.left() > 0 && !r.str(message)) return unexpected();
    return code;
}

std::unexpected<Error> status_failure(std::uint32_t code, const std::string& message) {
    return fail(fmt::format("{}: {}", status_name(code), message));
}
}  // namespace

std::string status_name(std::uint32_t code) {
    static constexpr std::string_view names[] = {"Ok",      "Eof",         "No such file",   "Permission denied",
                                                 "Failure", "Bad message", "No connection", "Connection lost",
                                                 "Operation unsupported"};
    if (code < std::size(names)) return std::string(names[code]);
    return fmt::format("Status {}", code);
}

std::string io_failure(std::string_view what) { return fmt::format("I/O: {}", what); }
std::string limit_failure(std::string_view what) { return fmt::format("Limit exceeded: {}", what); }

SftpWriter& SftpWriter::u8(std::uint8_t v) {
    m_out += static_cast<char>(v);
    return *this;
}
SftpWriter& SftpWriter::u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) m_out += static_cast<char>((v >> s) & 0xff);
    return *this;
}
SftpWriter& SftpWriter::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
}
SftpWriter& SftpWriter::str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    m_out.append(s);
    return *this;
}
SftpWriter& SftpWriter::attrs(const SftpAttrs& a) {
    std::uint32_t flags = 0;
    if (a.size) flags |= kAttrSize;
    if (a.uid && a.gid) flags |= kAttrUidGid;
    if (a.permissions) flags |= kAttrPermissions;
    if (a.atime && a.mtime) flags |= kAttrTimes;
    u32(flags);
    if (a.size) u64(*a.size);
    if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
    if (a.permissions) u32(*a.permissions);
    if (flags & kAttrTimes) u32(*a.atime).u32(*a.mtime);
    return *this;
}

bool SftpReader::u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = static_cast<std::uint8_t>(m_data[m_pos++]);
    return true;
}
bool SftpReader::u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = be32(m_data, m_pos);
    m_pos += 4;
    return true;
}
bool SftpReader::u64(std::uint64_t& v) {
    std::uint32_t hi = 0, lo = 0;
    if (left() < 8) return false;
    u32(hi);
    u32(lo);
    v = (static_cast<std::uint64_t>(hi) << 32) | lo;
    return true;
}
bool SftpReader::str(std::string& s) {
    std::uint32_t n = 0;
    if (left() < 4) return false;
    n = be32(m_data, m_pos);
    if (left() - 4 < n) return false;
    s.assign(m_data.substr(m_pos + 4, n));
    m_pos += 4 + static_cast<std::size_t>(n);
    return true;
}
bool SftpReader::attrs(SftpAttrs& a) {
    std::uint32_t flags = 0;
    if (!u32(flags)) return false;
    if (flags & kAttrSize) {
        std::uint64_t v = 0;
        if (!u64(v)) return false;
        a.size = v;
    }
    if (flags & kAttrUidGid) {
        std::uint32_t u = 0, g = 0;
        if (!u32(u) || !u32(g)) return false;
        a.uid = u;
        a.gid = g;
    }
    if (flags & kAttrPermissions) {
        std::uint32_t p = 0;
        if (!u32(p)) return false;
        a.permissions = p;
    }
    if (flags & kAttrTimes) {
        std::uint32_t at = 0, mt = 0;
        if (!u32(at) || !u32(mt)) return false;
        a.atime = at;
        a.mtime = mt;
    }
    if (flags & kAttrExtended) {
        std::uint32_t count = 0;
        if (!u32(count)) return false;
        // Each pair takes at least 8 bytes: a count beyond what is left is a lie.
        if (count > left() / 8) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string k, v;
            if (!str(k) || !str(v)) return false;
        }
    }
    return true;
}

std::string frame_packet(std::uint8_t type, std::optional<std::uint32_t> id, std::string_view body) {
    SftpWriter w;
    w.u32(static_cast<std::uint32_t>(1 + (id ? 4 : 0) + body.size())).u8(type);
    if (id) w.u32(*id);
    std::string out = w.take();
    out.append(body);
    return out;
}

Result<std::optional<std::size_t>> packet_extent(std::string_view buf, std::uint32_t limit) {
    if (buf.size() < 4) return std::optional<std::size_t>{};
    std::uint32_t len = be32(buf, 0);
    if (len > limit) return fail(limit_failure(fmt::format("пакет SFTP {} байт больше предела {} байт", len, limit)));
    if (len < 5) return unexpected();
    if (buf.size() - 4 < len) return std::optional<std::size_t>{};
    return std::optional<std::size_t>(4 + static_cast<std::size_t>(len));
}

Result<Unit> SftpReplyAssembler::take(std::string_view& data) {
    if (!m_in_body) {
        const std::size_t n = std::min(sizeof m_head - m_head_len, data.size());
        std::memcpy(m_head + m_head_len, data.data(), n);
        m_head_len += n;
        data.remove_prefix(n);
        // The length is judged as soon as it is there, as packet_extent judges it.
        if (m_head_len >= 4)
            if (auto e = packet_extent(std::string_view(m_head, m_head_len), m_limit); !e) return std::unexpected(e.error());
        if (m_head_len < sizeof m_head) return Unit{};
        const std::string_view head(m_head, sizeof m_head);
        const std::size_t body = be32(head, 0) - 5;
        m_packet.type = static_cast<std::uint8_t>(m_head[4]);
        m_packet.id = be32(head, 5);
        // Sized at once and filled below: nothing is zeroed first, and every byte is
        // written before the reply is handed on. The size is ours, not the one handed to
        // the operation: GCC 12's library hands it the grown capacity instead.
        m_packet.body.resize_and_overwrite(body, [body](char*, std::size_t) { return body; });
        m_head_len = 0;
        m_filled = 0;
        m_in_body = true;
    }
    const std::size_t n = std::min(m_packet.body.size() - m_filled, data.size());
    if (n > 0) std::memcpy(m_packet.body.data() + m_filled, data.data(), n);
    m_filled += n;
    data.remove_prefix(n);
    if (m_filled == m_packet.body.size()) {
        m_in_body = false;
        m_complete = true;
    }
    return Unit{};
}

Result<SftpPacket> parse_reply(std::string_view framed) {
    SftpReader r(framed);
    std::uint32_t len = 0;
    SftpPacket p;
    if (!r.u32(len) || len != framed.size() - 4 || !r.u8(p.type) || !r.u32(p.id)) return unexpected();
    p.body.assign(framed.substr(9));
    return p;
}

Result<SftpVersion> parse_version(std::string_view framed) {
    SftpReader r(framed);
    std::uint32_t len = 0;
    std::uint8_t type = 0;
    SftpVersion v;
    if (!r.u32(len) || len != framed.size() - 4 || !r.u8(type) || type != fxp::kVersion || !r.u32(v.version))
        return unexpected();
    while (r.left() > 0) {
        std::string name, data;
        if (!r.str(name) || !r.str(data)) return unexpected();
        v.extensions.emplace_back(std::move(name), std::move(data));
    }
    return v;
}

std::optional<std::uint32_t> status_code(const SftpPacket& p) {
    if (p.type != fxp::kStatus) return std::nullopt;
    std::string msg;
    auto c = read_status(p, msg);
    if (!c) return std::nullopt;
    return *c;
}

Result<Unit> expect_ok(const SftpPacket& p) {
    if (p.type != fxp::kStatus) return unexpected();
    std::string msg;
    auto code = VORNIK_TRY(read_status(p, msg));
    if (code != fx::kOk) return status_failure(code, msg);
    return Unit{};
}

namespace {
// A reply that should be of `type`: a STATUS instead is its failure (an OK status too,
// which answers nothing that was asked).
template <typename F>
auto expect_kind(const SftpPacket& p, std::uint8_t type, F&& decode) -> decltype(decode()) {
    if (p.type == fxp::kStatus) {
        std::string msg;
        auto code = read_status(p, msg);
        if (!code) return unexpected();
        if (*code == fx::kOk) return unexpected();
        return status_failure(*code, msg);
    }
    if (p.type != type) return unexpected();
    return decode();
}
}  // namespace

Result<std::string> expect_handle(const SftpPacket& p) {
    return expect_kind(p, fxp::kHandle, [&]() -> Result<std::string> {
        SftpReader r(p.body);
        std::string h;
        if (!r.str(h) || r.left() != 0) return unexpected();
        return h;
    });
}

Result<std::string> expect_data(const SftpPacket& p) {
    if (auto c = status_code(p); c && *c == fx::kEof) return std::string();
    return expect_kind(p, fxp::kData, [&]() -> Result<std::string> {
        SftpReader r(p.body);
        std::string d;
        if (!r.str(d) || r.left() != 0) return unexpected();
        return d;
    });
}

Result<std::vector<SftpName>> expect_names(const SftpPacket& p) {
    return expect_kind(p, fxp::kName, [&]() -> Result<std::vector<SftpName>> {
        SftpReader r(p.body);
        std::uint32_t count = 0;
        if (!r.u32(count)) return unexpected();
        // A name takes at least 12 bytes (two empty texts and the attribute flags).
        if (count > r.left() / 12) return unexpected();
        std::vector<SftpName> out;
        out.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            SftpName n;
            if (!r.str(n.filename) || !r.str(n.longname) || !r.attrs(n.attrs)) return unexpected();
            out.push_back(std::move(n));
        }
        if (r.left() != 0) return unexpected();
        return out;
    });
}

Result<SftpAttrs> expect_attrs(const SftpPacket& p) {
    return expect_kind(p, fxp::kAttrs, [&]() -> Result<SftpAttrs> {
        SftpReader r(p.body);
        SftpAttrs a;
        if (!r.attrs(a) || r.left() != 0) return unexpected();
        return a;
    });
}

Result<std::string> expect_extended_reply(const SftpPacket& p) {
    return expect_kind(p, fxp::kExtendedReply, [&]() -> Result<std::string> { return p.body; });
}

}  // namespace vornik::remotefs
