// The key dialog's work: a new Ed25519 pair in the OpenSSH encodings, and the
// installation of a public key into the authorized_keys of a session's account.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ssh/client.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::keygen {

inline constexpr std::string_view kOnlyEd25519 =
    "RSA временно отключён до исправления уязвимости в криптографической зависимости. Выберите Ed25519.";
inline constexpr std::string_view kBadPublicKey =
    "Открытый ключ должен быть одной строкой вида «тип base64 [комментарий]» без управляющих символов";

// {privateKey, publicKey} from the dialog's `params` object ({type, comment, passphrase}).
Result<Json> generate_key(const Json& params);

// The shell line that appends `public_key` (trimmed) to ~/.ssh/authorized_keys once;
// a text that is not one public-key line is refused.
Result<std::string> install_command(std::string_view public_key);

// Runs the installation over the session's connection: {installed: true}, the
// shell's error output, or "Код {n}".
boost::asio::awaitable<Result<Json>> install_key(ssh::SshClient& client, const std::string& public_key,
                                                const std::optional<CancelWatch>& closed);

}  // namespace vornik::keygen
