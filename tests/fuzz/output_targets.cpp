// Readers of what programs on a server print: the Docker tool's JSON lines and
// listings, the monitor's metrics, process, service, log and hardware output, the
// remote desktop probes, the VNC server's cut text and failure reasons, and what the
// VNC picture callbacks make of the rectangles libvncclient hands them. The first input
// byte picks the reader; where a reader takes standard output and standard error, a
// 0x1e byte separates them.
#include <algorithm>
#include <cstdint>
#include <vector>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "desktop/setup.hpp"
#include "desktop/vnc_errors.hpp"
#include "desktop/vnc_pictures.hpp"
#include "desktop/frames.hpp"
#include "docker/compose.hpp"
#include "docker/containers.hpp"
#include "docker/conventions.hpp"
#include "docker/logs.hpp"
#include "fuzz/fuzz.hpp"
#include "monitor/metrics.hpp"
#include "monitor/platform.hpp"
#include "monitor/sampler.hpp"
#include "monitor/sysinfo.hpp"
#include "monitor/workspace.hpp"

using namespace vornik;

namespace {

struct OutputParts {
    std::uint8_t mode = 0;
    std::string_view out, err;
};

OutputParts output_parts(std::string_view input) {
    OutputParts p;
    if (input.empty()) return p;
    p.mode = static_cast<std::uint8_t>(input[0]);
    std::string_view rest = input.substr(1);
    const auto sep = rest.find('\x1e');
    p.out = rest.substr(0, sep);
    if (sep != std::string_view::npos) p.err = rest.substr(sep + 1);
    return p;
}

std::size_t output_line_count(std::string_view s) {
    std::size_t n = 1;
    for (char c : s) n += c == '\n';
    return n;
}

void output_require_rows_bounded(const Json& answer, std::string_view out, std::size_t cap) {
    if (!answer.contains("rows")) return;
    fuzz::require(answer["rows"].is_array(), "rows that are no list");
    fuzz::require(answer["rows"].size() <= std::min(cap, output_line_count(out)), "more rows than lines");
}

}  // namespace

VORNIK_FUZZ_TARGET("docker_output") {
    const auto p = output_parts(input);
    switch (p.mode % 9) {
        case 0: {
            auto list = docker::container_records(p.out);
            fuzz::require(list.size() <= output_line_count(p.out) || p.out.find('[') != std::string_view::npos,
                          "more containers than lines");
            break;
        }
        case 1: (void)docker::stats_all_records(p.out); break;
        case 2: (void)docker::single_stats_answer(p.out); break;
        case 3: {
            auto r = docker::container_entries(p.out, (p.mode & 0x10) != 0, "/srv/");
            if (r.contains("entries"))
                fuzz::require(r["entries"].size() <= output_line_count(p.out), "more entries than lines");
            break;
        }
        case 4: (void)docker::projects_from_ls(p.out); break;
        case 5: (void)docker::projects_from_labels(p.out); break;
        case 6: (void)docker::services_from_ps(p.out); break;
        case 7: {
            (void)docker::classify_list_failure(p.err);
            (void)docker::failure_text(p.err, "запасной текст");
            (void)docker::first_config_file(p.out);
            for (const auto& v : docker::parse_json_output(p.out)) {
                (void)docker::field_text(v, "Name");
                (void)docker::container_state(v, docker::field_text(v, "Status"));
            }
            fuzz::require(docker::short_id(p.out).size() <= p.out.size(), "a short id longer than the id");
            break;
        }
        default: {
            // A log stream cut anywhere: what comes out is the input, whole characters,
            // with every undecodable byte replaced.
            docker::Utf8Carry carry;
            std::string text;
            std::string_view rest = p.out;
            std::size_t step = 1 + p.mode % 7;
            while (!rest.empty()) {
                const std::size_t n = std::min(step, rest.size());
                text += carry.feed(rest.substr(0, n));
                rest.remove_prefix(n);
                step = step * 5 % 11 + 1;
            }
            text += carry.flush();
            fuzz::require(text.size() <= 3 * p.out.size(), "a log that grew past its replacements");
            break;
        }
    }
}

VORNIK_FUZZ_TARGET("monitor_output") {
    using monitor::PlatformKind;
    const auto p = output_parts(input);
    switch (p.mode % 11) {
        case 0: {
            auto snapshot = monitor::parse_posix_metrics(p.out);
            auto sample = monitor::sample_from_snapshot(snapshot, 5);
            (void)monitor::sample_to_json(sample);
            break;
        }
        case 1: {
            auto snapshot = monitor::parse_windows_metrics(p.out, p.err);
            (void)monitor::sample_from_snapshot(snapshot, 5);
            break;
        }
        case 2: output_require_rows_bounded(monitor::parse_processes(PlatformKind::Linux, p.out), p.out, SIZE_MAX); break;
        case 3: output_require_rows_bounded(monitor::parse_processes(PlatformKind::Busybox, p.out), p.out, SIZE_MAX); break;
        case 4: output_require_rows_bounded(monitor::parse_processes(PlatformKind::Windows, p.out), p.out, SIZE_MAX); break;
        case 5:
            output_require_rows_bounded(monitor::parse_systemd_services(p.mode >> 4, p.out, p.err), p.out, 120);
            break;
        case 6: output_require_rows_bounded(monitor::parse_openrc_services(p.out), p.out, SIZE_MAX); break;
        case 7: output_require_rows_bounded(monitor::parse_windows_services(p.out), p.out, SIZE_MAX); break;
        case 8: (void)monitor::windows_log_answer(p.out, p.err); break;
        case 9: (void)monitor::parse_sysinfo(p.out); break;
        default: {
            auto platform = monitor::classify_platform_output(p.out);
            (void)monitor::kind_text(platform.kind);
            (void)monitor::first_nonempty_line(p.out);
            (void)monitor::parse_rss_kb(p.out);
            (void)monitor::is_permission_denied(p.out);
            (void)monitor::classify_service_failure("ssh", p.out);
            break;
        }
    }
}

VORNIK_FUZZ_TARGET("desktop_probe") {
    const auto p = output_parts(input);
    Json r;
    switch (p.mode % 4) {
        case 0: r = desktop::parse_vnc_probe(p.out); break;
        case 1: r = desktop::parse_xrdp_probe(p.out); break;
        case 2: r = desktop::parse_windows_rdp_state(p.out); break;
        default: {
            auto a = desktop::format_proc_net_address(p.out);
            if (a) fuzz::require(!a->empty(), "an empty address");
            auto judged = desktop::judge_sudo_run(p.mode >> 2, std::string(p.out), std::string(p.err), "установка");
            (void)judged;
            return;
        }
    }
    fuzz::require(r.is_object() && r.contains("summary"), "a probe answer without its summary");
    if (r.contains("listening"))
        fuzz::require(r["listening"].size() <= output_line_count(p.out), "more listeners than lines");
}

// Text a VNC server sends: cut text (Latin-1 unless it is UTF-8 already) and, after a
// 0x1e byte, the RFB client's log lines, which carry the server's own failure reasons.
VORNIK_FUZZ_TARGET("vnc_text") {
    const auto p = output_parts(input);
    const std::string text = desktop::server_cut_text_to_utf8(p.out);
    fuzz::require(is_valid_utf8(text), "cut text that is not UTF-8");
    if (is_valid_utf8(p.out)) {
        fuzz::require(text == p.out, "UTF-8 cut text changed");
    } else {
        // Every byte became its own character: reading the characters back as bytes gives the text sent.
        std::string back;
        for (std::size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                back += static_cast<char>(c);
                i += 1;
            } else {
                fuzz::require(i + 1 < text.size(), "a cut character without its second byte");
                back += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
                i += 2;
            }
        }
        fuzz::require(back == p.out, "Latin-1 cut text changed");
    }
    std::vector<std::string> lines;
    std::string_view rest = p.err;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        lines.emplace_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    for (bool handshake : {true, false}) {
        const auto e = desktop::classify_vnc_log(lines, handshake);
        fuzz::require(!desktop::describe_vnc_error(e).empty(), "a VNC failure without a text");
        (void)desktop::vnc_needs_password(e);
        (void)desktop::is_vnc_blacklisted(e);
    }
}

namespace {

// Little-endian numbers from the front of the input; missing bytes read as zero.
struct PictureBytes {
    std::string_view rest;
    std::uint32_t take(std::size_t width) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < width; ++i)
            v |= static_cast<std::uint32_t>(i < rest.size() ? static_cast<unsigned char>(rest[i]) : 0) << (8 * i);
        rest.remove_prefix(std::min(rest.size(), width));
        return v;
    }
    // A coordinate as libvncclient hands it (16 bits from the wire), or any int at all.
    int coordinate(bool any) { return any ? static_cast<int>(take(4)) : static_cast<int>(take(2)); }
    // Exactly `n` bytes: the input's next ones, then zeros.
    std::vector<std::uint8_t> bytes(std::size_t n) {
        std::vector<std::uint8_t> out(n, 0);
        const std::size_t have = std::min(n, rest.size());
        std::copy_n(rest.begin(), have, out.begin());
        rest.remove_prefix(have);
        return out;
    }
};

std::uint16_t picture_be16(const std::vector<std::uint8_t>& m, std::size_t at) {
    return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

}  // namespace

// The VNC picture callbacks' arithmetic: a small screen from the input, a changed, a
// copied and a JPEG rectangle anywhere (past the screen, negative, near the int limits),
// and a cursor shape. Each screen and shape lies on the heap at its exact size, so a
// read past it is a finding under ASan.
VORNIK_FUZZ_TARGET("vnc_pictures") {
    if (input.empty()) return;
    const auto mode = static_cast<unsigned char>(input[0]);
    PictureBytes in{input.substr(1)};
    const bool any = (mode & 1) != 0;
    const int width = static_cast<int>(in.take(1) % 40), height = static_cast<int>(in.take(1) % 40);
    const auto screen = in.bytes(static_cast<std::size_t>(width) * height * 4);
    const int x = in.coordinate(any), y = in.coordinate(any), w = in.coordinate(any), h = in.coordinate(any);
    std::vector<std::uint8_t> scratch;
    const auto update = desktop::vnc_update_message(screen.empty() ? nullptr : screen.data(), width, height, x, y, w, h, scratch);
    if (update) {
        fuzz::require(x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= width && y + h <= height, "an update off the screen sent");
        fuzz::require(update->size() == desktop::kFrameHeader + static_cast<std::size_t>(w) * h * 4, "an update of the wrong size");
        fuzz::require((*update)[0] == static_cast<std::uint8_t>(desktop::FrameKind::Raw) && picture_be16(*update, 1) == x &&
                          picture_be16(*update, 3) == y && picture_be16(*update, 5) == w && picture_be16(*update, 7) == h,
                      "an update's header misplaced");
        // The first pixel is the screen's at the corner, turned to RGBA.
        const std::size_t corner = (static_cast<std::size_t>(y) * width + x) * 4;
        fuzz::require((*update)[9] == screen[corner + 2] && (*update)[10] == screen[corner + 1] &&
                          (*update)[11] == screen[corner] && (*update)[12] == 0xFF,
                      "an update's pixel misread");
    }
    const auto copy = desktop::vnc_copy_message(x, y, w, h, in.coordinate(any), in.coordinate(any));
    fuzz::require(copy.size() == desktop::kFrameHeader + 4, "a copy of the wrong size");
    const auto jpeg_bytes = in.bytes(in.take(1));
    const int length = (mode & 2) ? -static_cast<int>(jpeg_bytes.size()) : static_cast<int>(jpeg_bytes.size());
    const auto jpeg = desktop::vnc_jpeg_message(jpeg_bytes.empty() ? nullptr : jpeg_bytes.data(), length, x, y, w, h);
    fuzz::require(jpeg.size() == desktop::kFrameHeader + static_cast<std::size_t>(std::max(length, 0)), "a JPEG of the wrong size");

    const int cw = static_cast<int>(in.take(1) % 33) - 1, ch = static_cast<int>(in.take(1) % 33) - 1;
    const int bpp = (mode & 4) ? static_cast<int>(in.take(1) % 5) : 4;
    const std::size_t cpixels = cw > 0 && ch > 0 ? static_cast<std::size_t>(cw) * ch : 0;
    const auto source = in.bytes(cpixels * static_cast<std::size_t>(std::max(bpp, 0)));
    const auto mask = in.bytes(cpixels);
    const auto cursor = desktop::vnc_cursor_message(source.empty() ? nullptr : source.data(),
                                                    (mode & 8) || mask.empty() ? nullptr : mask.data(), x, y, cw, ch, bpp);
    if (cursor) {
        fuzz::require(bpp == 4 && cw > 0 && ch > 0, "a cursor of another depth sent");
        fuzz::require(cursor->size() == desktop::kFrameHeader + cpixels * 4, "a cursor of the wrong size");
    }
    (void)desktop::vnc_screen_fits(x, y);
}
