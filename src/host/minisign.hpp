// Minisign signatures: the public-key and signature files of the minisign tool and the
// check of a file against them. Updates are accepted only when this check passes.
//
// A public-key file is two lines: "untrusted comment: ..." and the Base64 of
// "Ed" || key id (8 bytes) || Ed25519 public key (32 bytes). A signature file is four:
// an untrusted comment, the Base64 of algorithm (2 bytes) || key id || signature (64),
// "trusted comment: <text>", and the Base64 of the global signature (64 bytes) over
// signature || <text>. Algorithm "Ed" signs the file itself, "ED" its BLAKE2b-512.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vornik::host {

struct MinisignKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> public_key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

// `text` is the Base64 of a public-key file (as the build carries it), the file's
// text itself, or only its key line.
Result<MinisignKey> parse_minisign_key(std::string_view text);

// `text` is the Base64 of a signature file, or the file's text itself.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks `file` against the signature under `key`: key id, the file's signature and
// the global signature over the trusted comment. Reads the file in pieces for "ED";
// the legacy "Ed" form needs the whole file and is refused above `max_legacy_bytes`.
Result<Unit> verify_minisign_file(const std::filesystem::path& file, const MinisignSignature& sig, const MinisignKey& key,
                                  std::uint64_t max_legacy_bytes = 256ull << 20);

// The key id and the global signature over the trusted comment, without the file:
// after it, the comment is the signer's own words.
Result<Unit> verify_minisign_comment(const MinisignSignature& sig, const MinisignKey& key);

// The value of a "name:value" field of a trusted comment (fields are separated by
// blanks, as minisign's own "timestamp:… file:…" are); nothing when it is absent.
std::optional<std::string> minisign_comment_field(std::string_view comment, std::string_view name);

// BLAKE2b-512 fed piece by piece, so a download can be hashed as it arrives.
class Blake2b512 {
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;
    void update(const void* data, std::size_t size);
    std::array<unsigned char, 64> finish();

private:
    void* m_ctx;
};

// The check of a prehashed ("ED") signature, given the file's BLAKE2b-512.
Result<Unit> verify_minisign_digest(const std::array<unsigned char, 64>& digest, const MinisignSignature& sig,
                                    const MinisignKey& key);

}  // namespace vornik::host
