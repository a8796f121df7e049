#include "host/update_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "core/fd.hpp"
#include "core/sys_error.hpp"

namespace vornik::host {

namespace {

constexpr std::size_t kBlock = 512;

// Reads the decompressed stream of a gzip file in exact sizes.
class GzipReader {
public:
    explicit GzipReader(int fd) : m_fd(fd) {
        std::memset(&m_z, 0, sizeof m_z);
        m_ok = inflateInit2(&m_z, 15 + 16) == Z_OK;
    }
    ~GzipReader() { inflateEnd(&m_z); }

    // Fills `out` completely; false at the end of the stream (`eof` set) or on an error.
    Result<bool> read(unsigned char* out, std::size_t size) {
        if (!m_ok) return fail("пакет обновления: zlib не запустился");
        m_z.next_out = out;
        m_z.avail_out = static_cast<uInt>(size);
        while (m_z.avail_out > 0) {
            if (m_done) {
                if (m_z.avail_out == size) return false;
                return fail("пакет обновления оборван");
            }
            if (m_z.avail_in == 0) {
                ssize_t n = ::read(m_fd, m_in.data(), m_in.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail(fmt::format("пакет обновления не прочитан: {}", last_os_error_text()));
                }
                if (n == 0) return fail("пакет обновления оборван");
                m_z.next_in = m_in.data();
                m_z.avail_in = static_cast<uInt>(n);
            }
            int rc = inflate(&m_z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) m_done = true;
            else if (rc != Z_OK && rc != Z_BUF_ERROR) return fail("пакет обновления не распаковывается (gzip)");
        }
        return true;
    }

private:
    int m_fd;
    z_stream m_z;
    bool m_ok = false;
    bool m_done = false;
    std::array<unsigned char, 64 * 1024> m_in{};
};

Result<std::uint64_t> octal_field(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    std::size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    bool any = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v > (UINT64_MAX >> 3)) return fail("пакет обновления: неверный заголовок tar");
        v = v * 8 + (p[i] - '0');
        any = true;
    }
    for (; i < n; ++i)
        if (p[i] != ' ' && p[i] != 0) return fail("пакет обновления: неверный заголовок tar");
    if (!any) return fail("пакет обновления: неверный заголовок tar");
    return v;
}

bool header_checksum_ok(const unsigned char* h) {
    auto stored = octal_field(h + 148, 8);
    if (!stored) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum == *stored;
}

Result<Unit> write_all(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("обновление не записано: {}", last_os_error_text()));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return Unit{};
}

Result<Unit> unpack(GzipReader& gz, const std::filesystem::path& into, std::uint64_t max_member_bytes,
                    std::vector<std::filesystem::path>& written) {
    const std::set<std::string> wanted{"vornik", "vornik-rdp"};
    std::set<std::string> seen;
    std::array<unsigned char, kBlock> h{};
    std::vector<unsigned char> buf(256 * 1024);
    for (;;) {
        auto more = gz.read(h.data(), h.size());
        if (!more) return std::unexpected(more.error());
        if (!*more) break;  // the stream ended on a block boundary without end marker
        if (std::all_of(h.begin(), h.end(), [](unsigned char c) { return c == 0; })) break;  // end of archive
        if (!header_checksum_ok(h.data())) return fail("пакет обновления: неверный заголовок tar");
        const unsigned char type = h[156];
        std::string name(reinterpret_cast<const char*>(h.data()), strnlen(reinterpret_cast<const char*>(h.data()), 100));
        // A ustar prefix would place the name in a folder.
        if (std::memcmp(h.data() + 257, "ustar", 5) == 0 && h[345] != 0)
            return fail(fmt::format("пакет обновления: лишний путь у {}", name));
        if (type != '0' && type != 0)
            return fail(fmt::format("пакет обновления: {} - не обычный файл", name.empty() ? "запись" : name));
        if (!wanted.contains(name)) return fail(fmt::format("пакет обновления: лишний файл {}", name));
        if (!seen.insert(name).second) return fail(fmt::format("пакет обновления: {} дважды", name));
        auto size = octal_field(h.data() + 124, 12);
        if (!size) return std::unexpected(size.error());
        if (*size > max_member_bytes) return fail(fmt::format("пакет обновления: {} слишком велик", name));

        const auto out_path = into / name;
        Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
        if (!out) return fail(fmt::format("обновление не записано: {}: {}", out_path.string(), last_os_error_text()));
        written.push_back(out_path);
        std::uint64_t left = *size;
        while (left > 0) {
            std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            auto got = gz.read(buf.data(), step);
            if (!got) return std::unexpected(got.error());
            if (!*got) return fail("пакет обновления оборван");
            VORNIK_TRY(write_all(out.get(), buf.data(), step));
            left -= step;
        }
        if (std::size_t pad = static_cast<std::size_t>((kBlock - *size % kBlock) % kBlock)) {
            auto got = gz.read(buf.data(), pad);
            if (!got) return std::unexpected(got.error());
            if (!*got) return fail("пакет обновления оборван");
        }
        if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0)
            return fail(fmt::format("обновление не записано: {}", last_os_error_text()));
    }
    if (seen != wanted) return fail("пакет обновления должен содержать vornik и vornik-rdp");
    return Unit{};
}

}  // namespace

Result<Unit> unpack_update_archive(const std::filesystem::path& archive, const std::filesystem::path& into,
                                   std::uint64_t max_member_bytes) {
    Fd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail(fmt::format("пакет обновления не открыт: {}", last_os_error_text()));
    GzipReader gz(in.get());
    std::vector<std::filesystem::path> written;
    auto r = unpack(gz, into, max_member_bytes, written);
    if (!r) {
        for (const auto& p : written) ::unlink(p.c_str());
        return r;
    }
    return Unit{};
}

}  // namespace vornik::host
