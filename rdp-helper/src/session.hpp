#pragma once
// The RDP session on FreeRDP: the connection through the relay and the session loop.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "input.hpp"
#include "line_reader.hpp"
#include "options.hpp"
#include "regions.hpp"
#include "writer.hpp"

namespace vrdp {

// The largest desktop we agree to hold in memory, in pixels.
inline constexpr std::uint64_t kMaxDesktopPixels = 40'000'000;

std::string desktop_too_large(std::uint32_t w, std::uint32_t h);

// The end of a connection whose server key is not the one given: no password was sent.
inline constexpr std::string_view kServerKeyRefused =
    "ключ сервера не совпадает с запомненным - пароль не отправлен";
// What a refused logon reads as after "соединение не установилось: ".
inline constexpr std::string_view kLogonRefused = "сервер не принял имя пользователя или пароль";
// The cause of a failed connection past the TLS handshake when it was the logon that
// the server refused: FreeRDP's last error and the connection state it ended in.
std::optional<std::string> logon_refusal(std::uint32_t code, int state);

// "SHA256:" and the unpadded Base64 of the digest of the certificate's public key
// bits, or nothing when the PEM does not parse or the key has unused bits (the
// error text says which).
std::optional<std::string> public_key_fingerprint(const std::string& pem, std::string& error);

struct SessionImpl;

class Session {
 public:
  Session(const BridgeOptions& options, Secrets& secrets, WriterChannel& writer, std::atomic<bool>& writer_busy,
          std::string config_dir);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The connection step; nothing on success, else the closed-message text.
  std::optional<std::string> connect(std::chrono::seconds limit);
  // The session loop; nothing when the user quit, else the closed-message text.
  std::optional<std::string> run(LineReader& input, int tick_ms);

 private:
  std::unique_ptr<SessionImpl> impl_;
};

}  // namespace vrdp
