// The updater's readers of what the update server sends: the manifest, the minisign
// signature file of a package (checked against a fixed key and package), and key texts.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz.hpp"
#include "core/utf8.hpp"
#include "host/minisign.hpp"
#include "host/updater.hpp"

namespace fs = std::filesystem;
using namespace vornik;

namespace {
constexpr std::string_view kUpdateFuzzKey = "RWS15SOEsfPDCRXW3vW8EGtcP4PbIRr90BIacEgdG+28nGIT5gWReUoJ";
constexpr std::string_view kUpdateFuzzPackage = "vornik update package\n";

const fs::path& update_fuzz_package() {
    static const fs::path file = [] {
        fs::path f = fuzz::private_home() / "package.bin";
        std::ofstream(f, std::ios::binary | std::ios::trunc)
            .write(kUpdateFuzzPackage.data(), static_cast<std::streamsize>(kUpdateFuzzPackage.size()));
        return f;
    }();
    return file;
}
}  // namespace

VORNIK_FUZZ_TARGET("minisign") {
    auto key_text = host::parse_minisign_key(input);
    if (!key_text) fuzz::require(!key_text.error().message().empty(), "a refused key without a text");
    auto sig = host::parse_minisign_signature(input);
    if (!sig) {
        fuzz::require(!sig.error().message().empty(), "a refused signature without a text");
        return;
    }
    fuzz::require(sig->trusted_comment.find('\n') == std::string::npos, "a trusted comment across lines");
    static const auto key = host::parse_minisign_key(kUpdateFuzzKey);
    fuzz::require(key.has_value(), "the fixed key does not read");
    auto checked = host::verify_minisign_file(update_fuzz_package(), *sig, *key, 1 << 20);
    // Only the signer's own files pass, and only with the comments they signed.
    if (checked)
        fuzz::require(sig->trusted_comment == "vornik 1.2.3" || sig->trusted_comment == "legacy",
                      "a signature passed with a comment nobody signed");
}

// The manifest the update server sends: what it offers this machine, then its version.
VORNIK_FUZZ_TARGET("update_manifest") {
    auto m = host::parse_manifest(std::string(input));
    if (!m) {
        fuzz::require(!m.error().message().empty() && is_valid_utf8(m.error().message()), "a refused manifest without a text");
        return;
    }
    fuzz::require(!m->version.empty(), "a manifest without its version accepted");
    fuzz::require(m->url.starts_with("https://"), "a package offered over plain HTTP accepted");
    fuzz::require(!m->signature.empty(), "a package without a signature accepted");
    auto v = host::manifest_version(m->version);
    if (!v) fuzz::require(!v.error().message().empty() && is_valid_utf8(v.error().message()), "a refused version without a text");
}
