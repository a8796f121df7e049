#include "host/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "core/utf8.hpp"

namespace vornik::host {

const EmbeddedFile* EmbeddedAssets::find(std::string_view key) const {
    for (const auto& f : files)
        if (f.key == key) return &f;
    return nullptr;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string percent_decode_lossy(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        raw.push_back(text[i]);
    }
    return utf8_lossy(raw);
}

std::string asset_key(std::string_view request_path) {
    std::string_view p = request_path;
    if (p.ends_with('/')) p.remove_suffix(1);
    std::string path = percent_decode_lossy(p);
    if (path.empty()) path = "index.html";
    else if (path.front() == '/') path.erase(0, 1);
    // Components joined by "/": empty and "." components fall away, so "a//./b" is
    // "a/b". ".." stays a component of its own and therefore never names a file.
    std::string key;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view part = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty() && part != ".") {
            key += '/';
            key += part;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return key.empty() ? "/" : key;
}

std::string content_type_for(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html"},   {"htm", "text/html"},        {"js", "text/javascript"},  {"mjs", "text/javascript"},
        {"css", "text/css"},     {"json", "application/json"}, {"svg", "image/svg+xml"},   {"png", "image/png"},
        {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},       {"gif", "image/gif"},       {"webp", "image/webp"},
        {"ico", "image/vnd.microsoft.icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"},
        {"otf", "font/otf"},     {"wasm", "application/wasm"}, {"txt", "text/plain"},      {"map", "application/json"},
    };
    for (const auto& [e, type] : kTypes)
        if (ext == e) return type;
    return "application/octet-stream";
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.plain_size, '\0');
    std::size_t size = out.size();
    auto rc = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &size, reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.plain_size) return std::nullopt;
    return out;
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
    std::string key = asset_key(request_path);
    const EmbeddedFile* file = assets.find(key);
    if (!file) {
        std::string base = key == "/" ? "" : key;
        for (std::string candidate : {base + ".html", base + "/index.html", std::string("/index.html")}) {
            if ((file = assets.find(candidate))) break;
        }
    }
    if (!file) return std::nullopt;
    auto bytes = decompress(*file);
    if (!bytes) return std::nullopt;
    return ServedAsset{std::string(file->key), std::move(*bytes), content_type_for(file->key)};
}

}  // namespace vornik::host
