#include "desktop/vnc_errors.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace vornik::desktop {

using text::to_lower;
using text::trim;

namespace {

bool lower_has(std::string_view text, std::initializer_list<std::string_view> needles) {
    auto low = to_lower(text);
    for (auto n : needles)
        if (low.find(n) != std::string::npos) return true;
    return false;
}

}  // namespace

bool is_vnc_blacklisted(const VncError& e) {
    return e.kind == VncErrorKind::General && lower_has(e.text, {"too many", "security failures"});
}

bool vnc_needs_password(const VncError& e) {
    switch (e.kind) {
    case VncErrorKind::NoPassword:
    case VncErrorKind::WrongPassword: return true;
    case VncErrorKind::General: return lower_has(e.text, {"password", "auth"});
    default: return false;
    }
}

std::string describe_vnc_error(const VncError& e) {
    switch (e.kind) {
    case VncErrorKind::NoPassword: return "Рабочий стол защищён паролем VNC - введите его";
    case VncErrorKind::UnsupportedSecurity:
        return fmt::format("Сервер предлагает способ входа {}, который не поддерживается", e.type);
    case VncErrorKind::WrongPassword: return "Неверный пароль VNC";
    case VncErrorKind::Connect: return "Не удалось согласовать соединение с сервером";
    case VncErrorKind::NotRunning: return "Сессия VNC уже закрыта";
    case VncErrorKind::Io: return fmt::format("Обрыв связи: {}", e.text);
    case VncErrorKind::General:
        if (is_vnc_blacklisted(e))
            return "Сервер временно закрыл доступ после неудачных попыток входа. Правильный пароль сейчас тоже не примут: "
                   "снимается перезапуском службы VNC на сервере либо ожиданием.";
        if (lower_has(e.text, {"password", "authentication"})) return "Неверный пароль VNC";
        return fmt::format("VNC Error with message: {}", e.text);
    case VncErrorKind::NoEncoding: return "No VNC encoding selected";
    case VncErrorKind::PixelFormat: return "Unknown pixel format";
    case VncErrorKind::UnknownMessage: return "Unkonw server message";
    case VncErrorKind::BadImage: return "Image data cannot be decoded correctly";
    case VncErrorKind::Own: return e.text;
    }
    return e.text;
}

VncError classify_vnc_log(const std::vector<std::string>& lines, bool during_handshake) {
    constexpr std::string_view kFailed = "VNC connection failed: ";
    for (const auto& raw : lines) {
        std::string_view l = trim(raw);
        if (l.find("Unknown authentication scheme") != std::string_view::npos)
            return {VncErrorKind::General, std::string(kNoSecurityType)};
        if (auto at = l.find(kFailed); at != std::string_view::npos) {
            auto reason = trim(l.substr(at + kFailed.size()));
            return {VncErrorKind::General, std::string(reason)};
        }
        if (l.find("authentication failed") != std::string_view::npos) return {VncErrorKind::WrongPassword, {}};
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view l = trim(*it);
        // Once the session runs, a closed stream is the server going away (it stopped,
        // or the channel to it broke); the user's own close never reaches this reading.
        if (l.find("closed connection") != std::string_view::npos)
            return during_handshake ? VncError{VncErrorKind::Connect, {}} : VncError{VncErrorKind::Io, std::string(kServerWentAway)};
        if (l.starts_with("read (") || l.starts_with("write")) return {VncErrorKind::Io, std::string(l)};
        if (l.find("Unknown message type") != std::string_view::npos) return {VncErrorKind::UnknownMessage, {}};
        if (l.find("Unknown rect encoding") != std::string_view::npos) return {VncErrorKind::BadImage, {}};
    }
    return during_handshake ? VncError{VncErrorKind::Connect, {}} : VncError{VncErrorKind::NotRunning, {}};
}

std::string server_cut_text_to_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) append_utf8(out, static_cast<char32_t>(c));
    return out;
}

}  // namespace vornik::desktop
