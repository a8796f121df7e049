// vornik-rdp: one RDP desktop through the desktop program's loopback relay. Options on
// the command line, the password and relay token on the first two input lines, screen
// messages on standard output, input commands on the following input lines.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <unistd.h>

#include <winpr/wlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frames.hpp"
#include "line_reader.hpp"
#include "options.hpp"
#include "session.hpp"
#include "writer.hpp"

namespace {

std::string g_config_dir;

void remove_config_dir() {
  if (g_config_dir.empty()) return;
  nftw(
      g_config_dir.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
  g_config_dir.clear();
}

std::string make_config_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vornik-rdp-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return buf.data();
}

// FreeRDP logs to standard output by default; its lines go to standard error instead,
// and only errors.
void quiet_freerdp_log() {
  wLog* root = WLog_GetRoot();
  WLog_SetLogAppenderType(root, WLOG_APPENDER_CONSOLE);
  if (wLogAppender* appender = WLog_GetLogAppender(root))
    WLog_ConfigureAppender(appender, "outputstream", const_cast<char*>("stderr"));
  WLog_SetLogLevel(root, WLOG_ERROR);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away must end us through a failed write, not a signal.
  signal(SIGPIPE, SIG_IGN);
  // Frames go to a private copy of standard output; whatever a library prints on
  // descriptor 1 lands on standard error and cannot break the frame stream.
  const int frames_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (frames_fd < 0 || dup2(2, 1) < 0) {
    std::fputs("vornik-rdp: стандартный вывод не перенаправить\n", stderr);
    return 101;
  }
  vrdp::FdSink sink(frames_fd);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = vrdp::parse_options(args);
  if (!options) {
    vrdp::write_closed_direct(sink, options.error());
    return 2;
  }
  vrdp::LineReader input(0);
  vrdp::Secrets secrets;
  std::string error;
  if (!vrdp::read_secret_lines(input, secrets, error)) {
    vrdp::write_closed_direct(sink, error);
    return 2;
  }

  quiet_freerdp_log();
  vrdp::WriterChannel channel;
  std::atomic<bool> writer_busy{false};
  const bool allow_jpeg = options->network_profile == vrdp::NetworkProfile::vpn;
  std::thread writer([&] {
    vrdp::run_writer(channel, writer_busy, sink, allow_jpeg, 72, [] {
      remove_config_dir();
      _exit(1);
    });
  });

  g_config_dir = make_config_dir();
  std::optional<std::string> failure;
  {
    vrdp::Session session(*options, secrets, channel, writer_busy, g_config_dir);
    failure = session.connect(std::chrono::seconds(30));
    if (!failure) failure = session.run(input, vrdp::tick_period_ms(options->network_profile));
  }
  remove_config_dir();
  if (failure) vrdp::queue_message(channel, vrdp::make_closed(*failure));
  channel.close();
  writer.join();
  // The reader thread may still block on standard input; leave without waiting for it.
  std::fflush(stderr);
  _exit(failure ? 1 : 0);
}
