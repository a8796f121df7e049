// The RDP bridge's readers (the bridge is a program of its own; its parts without
// FreeRDP are linked in here): standard input as the line reader hands it over (the
// two secret lines, then input commands turned into fast-path events), the command
// line, and the frame stream as the bridge's own reader and as the desktop side splits
// it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "desktop/frames.hpp"
#include "desktop/rdp_bridge.hpp"
#include "frames.hpp"
#include "fuzz/fuzz.hpp"
#include "input.hpp"
#include "line_reader.hpp"
#include "options.hpp"

using namespace vornik;

namespace {

// A descriptor that reads back `bytes` and then ends, as a closed pipe does.
int rdp_fuzz_input_fd(std::string_view bytes) {
    int fd = ::memfd_create("vornik-fuzz-rdp", MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("no memfd");
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) throw std::runtime_error("memfd write");
        off += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

void rdp_check_events(const std::vector<vrdp::FastPathEvent>& out, std::size_t before) {
    for (std::size_t i = before; i < out.size(); ++i) {
        if (const auto* m = std::get_if<vrdp::MouseOut>(&out[i])) {
            fuzz::require(m->wheel >= -256 && m->wheel <= 255, "a wheel count past nine bits");
            const std::uint16_t word = vrdp::wheel_flags(*m);
            if (m->flags & (vrdp::kPtrWheel | vrdp::kPtrHWheel))
                fuzz::require((word & 0x01FF) == (static_cast<std::uint16_t>(m->wheel) & 0x01FF), "a wheel count lost");
        }
    }
}

}  // namespace

// Standard input of the bridge: the password and token lines, then commands until the end.
VORNIK_FUZZ_TARGET("rdp_input") {
    const int fd = rdp_fuzz_input_fd(input);
    vrdp::LineReader reader(fd);
    vrdp::Secrets secrets;
    std::string error;
    const bool read = vrdp::read_secret_lines(reader, secrets, error);
    if (!read) {
        fuzz::require(!error.empty(), "refused secret lines without a text");
    } else {
        fuzz::require(vrdp::is_valid_utf8(secrets.password) && vrdp::is_valid_utf8(secrets.token),
                      "a secret line that is not UTF-8");
        fuzz::require(secrets.password.find('\n') == std::string::npos && secrets.token.find('\n') == std::string::npos,
                      "a secret line across lines");
    }
    vrdp::InputState state;
    std::vector<vrdp::FastPathEvent> out;
    std::string line;
    std::size_t lines = 0;
    while (reader.read_line(line) == vrdp::LineReader::Result::line) {
        fuzz::require(!line.empty() && line.size() <= input.size(), "a line out of bounds");
        fuzz::require(line.find('\n') == std::string::npos || line.find('\n') == line.size() - 1,
                      "a line feed inside a line");
        ++lines;
        auto event = vrdp::parse_input_line(vrdp::trim_input_line_end(line));
        if (!event) continue;
        if (const auto* r = std::get_if<vrdp::ResizeEvent>(&*event)) {
            const auto size = vrdp::clamp_resize(r->width, r->height);
            fuzz::require(size.width >= 200 && size.width <= 8192 && size.width % 2 == 0 && size.height >= 200 &&
                              size.height <= 8192,
                          "a resize outside the clamp");
        }
        const std::size_t before = out.size();
        state.translate(*event, out);
        // One command gives at most a move and three button changes, or a key's two.
        fuzz::require(out.size() - before <= 4, "too many events for one command");
        rdp_check_events(out, before);
    }
    ::close(fd);
    fuzz::require(lines <= input.size(), "more lines than bytes");
}

// The bridge's command line: arguments separated by NUL bytes.
VORNIK_FUZZ_TARGET("rdp_options") {
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at <= input.size()) {
        const std::size_t nul = input.find('\0', at);
        args.emplace_back(input.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
        if (nul == std::string_view::npos) break;
        at = nul + 1;
    }
    auto o = vrdp::parse_options(args);
    if (!o) {
        fuzz::require(!o.error().empty(), "refused options without a text");
        return;
    }
    fuzz::require(o->port.has_value(), "options without a port");
    fuzz::require(o->color_depth == 16 || o->color_depth == 24 || o->color_depth == 32, "a colour depth out of the set");
}

// The frame stream as the reading side splits it; every body splits again after a
// rebuild from its header and payload.
VORNIK_FUZZ_TARGET("rdp_frames") {
    const std::span<const std::uint8_t> stream(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    std::vector<vrdp::Body> bodies;
    const bool whole = vrdp::parse_frames(stream, bodies);
    std::size_t total = 0;
    for (const auto& b : bodies) {
        fuzz::require(b.size() <= vrdp::kMaxBody, "a body over the limit");
        total += 4 + b.size();
        if (b.size() < vrdp::kHeaderSize) continue;
        const auto h = vrdp::read_header(b);
        const auto rebuilt = vrdp::make_frame_message(h.kind, h.x, h.y, h.w, h.h,
                                                      std::span<const std::uint8_t>(b).subspan(vrdp::kHeaderSize));
        fuzz::require(rebuilt == b, "a frame body does not rebuild");
    }
    fuzz::require(total <= input.size(), "frames longer than the stream");
    if (whole) fuzz::require(total == input.size(), "a whole stream with bytes left over");
}

// The bridge's output as the desktop side's frame pump splits it: a four-byte length,
// then that many bytes of message, until the stream ends or announces too much.
VORNIK_FUZZ_TARGET("rdp_bridge_output") {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
    std::size_t at = 0;
    while (input.size() - at >= 4) {
        const auto len = desktop::bridge_frame_length(std::span<const std::uint8_t, 4>(bytes + at, 4));
        if (!len) {
            fuzz::require(!len.error().message().empty() && is_valid_utf8(len.error().message()),
                          "a refused length without a readable text");
            return;
        }
        fuzz::require(*len <= desktop::kMaxBridgeFrame, "a length past the largest message accepted");
        at += 4;
        if (input.size() - at < *len) return;  // cut short: the pump ends the desktop
        const std::span<const std::uint8_t> body(bytes + at, *len);
        at += *len;
        const auto m = desktop::read_bridge_message(body);
        const int kind = body.empty() ? -1 : body[0];
        fuzz::require(m.goodbye == (kind == static_cast<int>(desktop::FrameKind::Closed)), "a goodbye misread");
        if (m.size) {
            fuzz::require(kind == static_cast<int>(desktop::FrameKind::Resize) && body.size() >= desktop::kFrameHeader,
                          "a size read from no resize");
            fuzz::require(m.size->first == ((body[5] << 8) | body[6]) && m.size->second == ((body[7] << 8) | body[8]),
                          "a resize's size misread");
        } else {
            fuzz::require(kind != static_cast<int>(desktop::FrameKind::Resize) || body.size() < desktop::kFrameHeader,
                          "a resize without its size");
        }
        if (m.reason) {
            fuzz::require(m.goodbye && body.size() > desktop::kFrameHeader, "a reason without a goodbye's text");
            fuzz::require(is_valid_utf8(*m.reason), "a reason that is not UTF-8");
        }
    }
}
