// The interface's files, compressed into the program at build time, and the rules
// by which a request path of a window finds one of them. Every request is answered:
// a path that names no file (a route of the interface) gets the page.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornik::host {

struct EmbeddedFile {
    std::string_view key;                  // "/" + path inside the build folder
    std::span<const unsigned char> brotli;  // the stored (compressed) bytes
    std::size_t plain_size = 0;
};

// Hash expressions of the inline scripts and styles of one page.
struct PageHashes {
    std::vector<std::string_view> scripts;
    std::vector<std::string_view> styles;
};

struct EmbeddedAssets {
    std::vector<EmbeddedFile> files;
    std::vector<std::string_view> script_hashes;  // "'sha256-…'" of every script file, sorted
    std::map<std::string_view, PageHashes> page_hashes;

    const EmbeddedFile* find(std::string_view key) const;
};

// The record the build generates from the interface's build folder (generated source,
// linked into the programs and the tests that need it).
const EmbeddedAssets& embedded_assets();
// The application icon as PNG, rendered from icons/vornik.svg at build time.
std::span<const unsigned char> embedded_blob_icon_32();
std::span<const unsigned char> embedded_blob_icon_128();

struct ServedAsset {
    std::string key;           // the key that answered
    std::string bytes;         // decompressed
    std::string content_type;  // from the key's last extension
};

// Percent-decodes `text`; a byte sequence that is not UTF-8 afterwards is replaced
// by U+FFFD. A "%" not followed by two hex digits stays as it is.
std::string percent_decode_lossy(std::string_view text);

// The first key the lookup tries for a request path (without query or fragment).
std::string asset_key(std::string_view request_path);

// Looks a request path up: the key itself, then key + ".html", key + "/index.html",
// and last "/index.html". Nothing only when the stored bytes do not decompress (a
// broken build) or when the record has no page at all.
std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path);

// "text/html", "text/javascript", "text/css", … by the last extension of `path`.
std::string content_type_for(std::string_view path);

// Decompresses one stored file.
std::optional<std::string> decompress(const EmbeddedFile& file);

}  // namespace vornik::host
