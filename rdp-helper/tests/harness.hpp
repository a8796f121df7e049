#pragma once
// Real peers for the bridge tests: X servers, xrdp, FreeRDP's shadow server, a relay
// that checks the token as the desktop program's does, and the bridge process itself.
// Everything listens on 127.0.0.1, lives in a temporary folder and is stopped by pid.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rdptest {

using namespace std::chrono_literals;
// Generous bound for anything the tests wait for; never a measured time.
inline constexpr auto kWait = 60s;

struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
};

// A child process; stopped (SIGTERM, then SIGKILL) and reaped on destruction.
struct Child {
  pid_t pid = -1;
  ~Child() { stop(); }
  void stop();
};

// Starts argv with stdout and stderr into `log` (a file path).
bool spawn(Child& c, const std::vector<std::string>& argv, const std::string& log,
           const std::vector<std::string>& env = {});

std::uint16_t free_port();
// Waits until something accepts on 127.0.0.1:port.
// A file's whole text, or "" when it cannot be read.
std::string read_text(const std::string& path);
bool wait_listening(std::uint16_t port, std::chrono::seconds bound = kWait);

// A virtual X display served by Xvnc (resizable, an RFB server) or Xvfb.
struct XDisplay {
  Child child;
  int number = -1;
  std::uint16_t rfb_port = 0;
  std::string name() const { return ":" + std::to_string(number); }
};
bool start_xvnc(XDisplay& d, const TempDir& dir, int width, int height);
bool start_xvfb(XDisplay& d, const TempDir& dir, int width, int height);

struct RdpServer {
  Child child;
  std::uint16_t port = 0;
};
// xrdp with TLS and its own certificate, going straight to the display's RFB port.
// A new certificate (and key) every time; `port` 0 takes a free one.
bool start_xrdp(RdpServer& s, const TempDir& dir, const XDisplay& vnc, std::uint16_t port = 0);
// FreeRDP's shadow server with NLA against a SAM file for user/password.
bool start_shadow(RdpServer& s, const TempDir& dir, const XDisplay& x, const std::string& user,
                  const std::string& password);

// Accepts one connection, reads 64 bytes and compares them with the token; on a match
// it splices the connection to the server, else it closes it.
class Relay {
 public:
  Relay(std::string token, std::uint16_t target_port);
  ~Relay();
  std::uint16_t port() const { return port_; }
  bool token_matched() const { return matched_; }

 private:
  void run();
  std::string token_;
  std::uint16_t target_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> matched_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Frame {
  std::uint8_t kind;
  std::uint16_t x, y, w, h;
  std::size_t payload;
  std::string text;  // for closed and server-key messages
};

// Sees every frame with its payload as it arrives (on the reading thread).
using FrameHook = std::function<void(const Frame&, const std::uint8_t* payload)>;

// The bridge as the desktop program starts it: pipes on all three standard streams.
class Bridge {
 public:
  // `home` becomes HOME and TMPDIR of the bridge, so its traces can be looked for.
  Bridge(const std::vector<std::string>& args, const std::string& home, FrameHook hook = {});
  pid_t pid() const { return pid_; }
  std::uint64_t bytes();
  ~Bridge();
  void write(const std::string& bytes);
  void close_stdin();
  void close_stdout();  // the reader goes away
  // Waits for a predicate over what arrived so far.
  bool wait_for(const std::function<bool(const std::vector<Frame>&, const std::string&)>& pred,
                std::chrono::seconds bound = kWait);
  // Waits for the exit; the status as waitpid gives it.
  std::optional<int> wait_exit(std::chrono::seconds bound = kWait);
  // The screen and closed messages; the server-key messages are kept apart.
  std::vector<Frame> frames();
  std::vector<Frame> keys();
  std::string err();
  // True when every byte of standard output belonged to a whole frame.
  bool stream_whole();

 private:
  void pump_out();
  void pump_err();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> pending_;
  std::vector<Frame> frames_;
  std::vector<Frame> keys_;
  std::string err_text_;
  bool out_done_ = false, err_done_ = false, bad_ = false;
  std::atomic<bool> stop_out_{false};
  FrameHook hook_;
  std::uint64_t bytes_ = 0;
  std::thread out_thread_, err_thread_;
  std::optional<int> status_;
};

// Runs a command and returns its standard output.
std::string run_capture(const std::string& command);

std::string random_token();

}  // namespace rdptest
