#include "files/file_name.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace vornik::files {

namespace {

bool name_has_control(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080..U+009F are C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < name.size()) {
            auto d = static_cast<unsigned char>(name[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
        ++i;
    }
    return false;
}

bool name_is_dos_device(std::string_view name) {
    auto word = name.substr(0, name.find('.'));
    if (word.size() != 3 && word.size() != 4) return false;
    std::string up(word);
    for (auto& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
    if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9') return true;
    return false;
}

}  // namespace

Result<std::string> validate_file_name(std::string_view name) {
    if (name.empty()) return fail("пустое имя файла");
    auto refuse = [&](std::string_view why) { return fail(fmt::format("имя «{}» {}", name, why)); };
    if (name == "." || name == "..") return refuse("указывает на каталог, а не на файл");
    if (name.find('/') != std::string_view::npos) return refuse("содержит разделитель каталогов");
    if (name_has_control(name)) return refuse("содержит управляющий символ");
    if (name.find('\\') != std::string_view::npos) return refuse("содержит обратную косую - на Windows это разделитель каталогов");
    if (name.find(':') != std::string_view::npos) return refuse("содержит двоеточие - на Windows это диск или поток NTFS");
    if (auto at = name.find_first_of("*?\"<>|"); at != std::string_view::npos)
        return refuse(fmt::format("содержит недопустимый на Windows символ «{}»", name[at]));
    if (name.back() == '.' || name.back() == ' ') return refuse("заканчивается точкой или пробелом - Windows их отбросит");
    if (name_is_dos_device(name)) return refuse("совпадает с именем устройства DOS");
    return std::string(name);
}

}  // namespace vornik::files
