#include "term/serial.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "store/json_store.hpp"
#include "term/output.hpp"
#include "term/readers.hpp"
#include "term/session.hpp"

namespace vornik::term {

namespace {

namespace fs = std::filesystem;

constexpr auto kReadTimeout = 200ms;  // an idle line is checked for closing this often
constexpr auto kBreakLength = 250ms;

std::optional<std::uint64_t> non_negative(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::string text_of(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<bool> bool_of(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<speed_t> speed_constant(std::uint32_t baud) {
    static const std::pair<std::uint32_t, speed_t> table[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (auto [b, s] : table)
        if (b == baud) return s;
    return std::nullopt;
}

int set_modem_line(int fd, int bit, bool on) { return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit); }

// How long a closing line waits for its writer to let go of the port (a write in
// progress ends within one poll of the writer's stop).
constexpr std::chrono::seconds kWriterReleaseLimit{2};

void run_serial_reader(app::App& app, std::string id, Fd port, SessionOutput out, std::shared_ptr<std::atomic<bool>> alive,
                       std::shared_ptr<ReaderStop> stop, std::shared_ptr<InputQueue> input, std::stop_token token) {
    std::stop_callback on_stop(token, [&stop] { stop->stop(); });
    char buf[4096];
    std::optional<std::string> error;
    while (alive->load()) {
        // A window that is behind leaves the bytes with the line's own buffers.
        wait_session_output_room_while(out, [&stop] { return stop->stopped(); });
        auto w = wait_readable(port.get(), *stop, kReadTimeout);
        if (w == WaitResult::Timeout) continue;
        if (w == WaitResult::Stopped) break;
        ssize_t n = w == WaitResult::Error ? -1 : ::read(port.get(), buf, sizeof buf);
        if (n > 0) {
            push_session_output(out, std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Readable with nothing to read is a hang-up: the device (or the other end of
        // a pseudo-terminal) is gone.
        int e = n == 0 ? EIO : errno;
        if (alive->load()) error = fmt::format("Порт отключён: {}", os_error_text(e));
        break;
    }
    port.reset();
    // The session ends once the port is free again: its writer lets go of its
    // descriptor too before the window hears of the end.
    if (input) {
        input->stop();
        (void)input->wait_released(kWriterReleaseLimit);
    }
    input.reset();
    close_session_output(out);
    if (!token.stop_requested()) wait_session_output_drained(out);
    app.emit("session-exit", Json{{"id", id}, {"code", nullptr}, {"signal", nullptr}, {"error", error ? Json(*error) : Json(nullptr)}});
}

std::string read_line_file(const fs::path& p) {
    std::ifstream f(p);
    std::string s;
    std::getline(f, s);
    return s;
}

Result<SerialLine*> find_serial(const std::shared_ptr<TerminalSession>& s) {
    if (!s || !s->serial()) return fail("Это не сессия COM-порта");
    return s->serial();
}

}  // namespace

std::string serial_banner(const Json& s) {
    std::string port = text_of(s, "port");
    std::uint64_t baud = non_negative(s, "baudRate").value_or(115200);
    std::uint64_t data = non_negative(s, "dataBits").value_or(8);
    std::uint64_t stop = non_negative(s, "stopBits").value_or(1);
    std::string parity = text_of(s, "parity");
    std::string flow = text_of(s, "flowControl");
    const char* p = parity == "odd" ? "O" : parity == "even" ? "E" : "N";
    const char* f = flow == "software" ? "XON/XOFF" : flow == "hardware" ? "RTS/CTS" : "нет";
    return fmt::format("\x1b[90m[{} · {} бод · {}{}{} · поток: {}]\x1b[0m\r\n", port, baud, data, p, stop, f);
}

Json list_serial_ports() {
    Json out = Json::array();
    std::error_code ec;
    std::vector<Json> entries;
    for (const auto& e : fs::directory_iterator("/sys/class/tty", ec)) {
        fs::path dev = e.path() / "device";
        if (!fs::exists(dev, ec)) continue;
        std::string name = e.path().filename().string();
        std::string port = "/dev/" + name;
        fs::path real = fs::canonical(dev, ec);
        std::string real_s = real.string();
        std::string driver = fs::read_symlink(dev / "driver", ec).filename().string();
        if (driver == "serial8250") {
            // The legacy driver lists every possible port; only those with a UART are real.
            int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                serial_struct ss{};
                bool none = ::ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type == PORT_UNKNOWN;
                ::close(fd);
                if (none) continue;
            }
        }
        Json entry{{"port", port}, {"kind", "unknown"}, {"label", ""}};
        if (real_s.find("/usb") != std::string::npos) {
            entry["kind"] = "usb";
            std::optional<std::string> product, maker;
            for (fs::path up = real; up.has_parent_path() && up != up.root_path(); up = up.parent_path()) {
                if (fs::exists(up / "idVendor", ec)) {
                    if (fs::exists(up / "product", ec)) product = read_line_file(up / "product");
                    if (fs::exists(up / "manufacturer", ec)) maker = read_line_file(up / "manufacturer");
                    break;
                }
            }
            entry["label"] = product ? *product : maker ? *maker : std::string("USB-устройство");
        } else if (name.starts_with("rfcomm")) {
            entry["kind"] = "bluetooth";
            entry["label"] = "Bluetooth";
        } else if (real_s.find("/pci") != std::string::npos && driver != "serial8250") {
            entry["kind"] = "pci";
            entry["label"] = "PCI";
        }
        entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Json& a, const Json& b) { return a["port"].get<std::string>() < b["port"].get<std::string>(); });
    for (auto& e : entries) out.push_back(std::move(e));
    return out;
}

Result<std::string> open_serial_session(app::App& app, app::AppState& state, const std::string& window_label,
                                        const Json& p) {
    Json settings;
    if (p.is_object() && p.contains("serverId") && p["serverId"].is_string()) {
        const std::string want = p["serverId"].get<std::string>();
        std::optional<Json> profile;
        for (auto& s : store::read_json_list("servers.json"))
            if (s.is_object() && s.contains("id") && s["id"].is_string() && s["id"].get<std::string>() == want) {
                profile = s;
                break;
            }
        if (!profile) return fail("Сервер не найден");
        if (!profile->contains("serial")) return fail("У профиля нет настроек COM-порта");
        settings = (*profile)["serial"];
    } else {
        if (!p.is_object() || !p.contains("serial")) return fail("Не заданы настройки COM-порта");
        settings = p["serial"];
    }
    std::string id = new_session_id();
    std::string raw_port = text_of(settings, "port");
    std::string port(text::trim(raw_port));
    if (port.empty()) return fail("Не выбран COM-порт");
    auto baud = static_cast<std::uint32_t>(non_negative(settings, "baudRate").value_or(115200) & 0xFFFFFFFFu);
    auto data_bits = non_negative(settings, "dataBits").value_or(8);
    auto stop_bits = non_negative(settings, "stopBits").value_or(1);
    std::string parity = text_of(settings, "parity");
    std::string flow = text_of(settings, "flowControl");

    auto general = [&](int e) { return fail(fmt::format("Не удалось открыть {}: {}", port, os_error_text(e))); };
    Fd fd(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        if (e == ENOENT || e == ENODEV || e == ENXIO)
            return fail(fmt::format("Порт {} недоступен - устройство отключено или порт занят другой программой", port));
        if (e == EBUSY) return fail(fmt::format("Порт {} занят другой программой", port));
        return general(e);
    }
    // The lock keeps out every program that plays by the usual rules, this one
    // included; TIOCEXCL keeps out the rest (except the superuser).
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        if (e == EWOULDBLOCK) return fail(fmt::format("Порт {} занят другой программой", port));
        return general(e);
    }
    ::ioctl(fd.get(), TIOCEXCL);
    termios tio{};
    if (::tcgetattr(fd.get(), &tio) != 0) return general(errno);
    ::cfmakeraw(&tio);
    auto speed = speed_constant(baud);
    if (!speed) return general(EINVAL);
    ::cfsetispeed(&tio, *speed);
    ::cfsetospeed(&tio, *speed);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag |= data_bits == 5 ? CS5 : data_bits == 6 ? CS6 : data_bits == 7 ? CS7 : CS8;
    if (parity == "odd") tio.c_cflag |= PARENB | PARODD;
    else if (parity == "even") tio.c_cflag |= PARENB;
    if (stop_bits == 2) tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (flow == "software") tio.c_iflag |= IXON | IXOFF;
    else if (flow == "hardware") tio.c_cflag |= CRTSCTS;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 2;
    if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) return general(errno);

    if (auto dtr = bool_of(settings, "dtr")) set_modem_line(fd.get(), TIOCM_DTR, *dtr);
    if (auto rts = bool_of(settings, "rts")) set_modem_line(fd.get(), TIOCM_RTS, *rts);

    Fd reader(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!reader) return fail(fmt::format("Не удалось открыть порт на чтение: {}", os_error_text(errno)));
    Fd writer(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!writer) return fail(fmt::format("Не удалось открыть порт на запись: {}", os_error_text(errno)));

    auto line = std::make_shared<SerialLine>();
    line->input = InputQueue::start(std::move(writer), InputDevice::Serial);
    if (!line->input) return fail("программа завершается");
    line->port = std::move(fd);
    line->reader_stop = std::make_shared<ReaderStop>();
    SessionOutput out = start_session_output(app, id);
    auto reader_fd = std::make_shared<Fd>(std::move(reader));
    if (!start_reader([&app, id, reader_fd, out, alive = line->alive, stop = line->reader_stop, input = line->input](std::stop_token token) {
            run_serial_reader(app, id, std::move(*reader_fd), out, alive, stop, input, token);
        })) {
        close_session_output(out);
        return fail("программа завершается");
    }
    register_session(state, id, std::make_shared<TerminalSession>(line));
    app.emit("session-data", Json{{"id", id}, {"data", serial_banner(settings)}});
    set_session_window(state, id, window_label);
    schedule_session_status(app, id);
    return id;
}

Result<Json> serial_send_break(app::AppState& state, const std::string& id) {
    auto g = state.sessions.lock_or_recover();
    auto it = g->find(id);
    auto* line = VORNIK_TRY(find_serial(it == g->end() ? nullptr : it->second));
    std::lock_guard lock(line->mutex);
    if (!line->port) return fail(os_error_text(EBADF));
    if (::ioctl(line->port.get(), TIOCSBRK) != 0) return fail(os_error_text(errno));
    std::this_thread::sleep_for(kBreakLength);
    if (::ioctl(line->port.get(), TIOCCBRK) != 0) return fail(os_error_text(errno));
    return Json(nullptr);
}

Result<Json> serial_set_signal(app::AppState& state, const std::string& id, const std::string& which, bool on) {
    auto g = state.sessions.lock_or_recover();
    auto it = g->find(id);
    auto* line = VORNIK_TRY(find_serial(it == g->end() ? nullptr : it->second));
    std::lock_guard lock(line->mutex);
    int bit;
    if (which == "dtr") bit = TIOCM_DTR;
    else if (which == "rts") bit = TIOCM_RTS;
    else return fail("Допустимы только dtr и rts");
    if (!line->port) return fail(os_error_text(EBADF));
    if (set_modem_line(line->port.get(), bit, on) != 0) return fail(os_error_text(errno));
    return Json(nullptr);
}

}  // namespace vornik::term
