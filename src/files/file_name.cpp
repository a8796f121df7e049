#include "files/file_name.hpp"

#include <fmt/format.h>

namespace vornik::files {

namespace {
// U+0000..U+001F, U+007F..U+009F, read from UTF-8 (the C1 range is the two bytes C2 80..9F).
bool holds_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size()) {
            auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
    }
    return false;
}
}  // namespace

Result<std::string> validate_file_name(std::string_view name) {
    if (name.empty()) return fail("пустое имя файла");
    const char* reason = nullptr;
    if (name == "." || name == "..") reason = "указывает на каталог, а не на файл";
    else if (name.find('/') != std::string_view::npos) reason = "содержит разделитель каталогов";
    else if (holds_control(name)) reason = "содержит управляющий символ";
    if (reason) return fail(fmt::format("имя «{}» {}", name, reason));
    return std::string(name);
}

}  // namespace vornik::files
