#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <random>

namespace rdptest {

// A bridge that has already exited must fail a test, not kill the test program.
static const bool sigpipe_ignored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vornik-rdp-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path = buf.data();
  chmod(path.c_str(), 0755);
}

TempDir::~TempDir() {
  if (path.empty()) return;
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

static bool wait_pid(pid_t pid, std::chrono::milliseconds bound, int* status) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void Child::stop() {
  if (pid <= 0) return;
  int status;
  kill(pid, SIGTERM);
  if (!wait_pid(pid, 5000ms, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
}

static std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool spawn(Child& c, const std::vector<std::string>& argv, const std::string& log,
           const std::vector<std::string>& env) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setpgid(0, 0);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    auto args = cstrings(argv);
    execvp(args[0], args.data());
    _exit(127);
  }
  c.pid = pid;
  return true;
}

std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

static int connect_loopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool wait_listening(std::uint16_t port, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Like wait_listening, but gives up at once when the server has already exited (a port
// taken between our probe and its bind, say): the caller starts it again elsewhere.
static bool wait_listening_alive(Child& c, std::uint16_t port, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    int status;
    if (c.pid > 0 && waitpid(c.pid, &status, WNOHANG) == c.pid) {
      c.pid = -1;
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts a server on a fresh port until one attempt listens; a failure shows the log.
static bool start_on_free_port(Child& c, std::uint16_t& port,
                               const std::function<std::vector<std::string>(std::uint16_t)>& argv,
                               const std::string& log, const std::vector<std::string>& env = {}) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = free_port();
    if (!spawn(c, argv(port), log, env)) return false;
    if (wait_listening_alive(c, port, kWait)) return true;
    c.stop();
  }
  std::fprintf(stderr, "%s never listened:\n%s\n", argv(port).front().c_str(), read_text(log).c_str());
  return false;
}

// Starts an X server with -displayfd and reads the display number it chose. The server
// never resets: by default it resets whenever its last client leaves, and a client that
// connects meanwhile (a probe racing the server under test) is refused or cut off.
static bool start_x(XDisplay& d, const TempDir& dir, std::vector<std::string> argv, const std::string& log) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  argv.push_back("-noreset");
  argv.push_back("-displayfd");
  argv.push_back(std::to_string(fds[1]));
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    close(fds[0]);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    auto args = cstrings(argv);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  d.child.pid = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char ch;
  while (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) > 0 && read(fds[0], &ch, 1) == 1 &&
         ch != '\n')
    number += ch;
  close(fds[0]);
  if (number.empty()) return false;
  d.number = std::stoi(number);
  (void)dir;
  return true;
}

bool start_xvnc(XDisplay& d, const TempDir& dir, int width, int height) {
  d.rfb_port = free_port();
  if (!start_x(d, dir,
               {"Xvnc", "-rfbport", std::to_string(d.rfb_port), "-SecurityTypes", "None", "-geometry",
                std::to_string(width) + "x" + std::to_string(height), "-depth", "24", "-interface", "127.0.0.1",
                "-nolisten", "tcp", "-AlwaysShared"},
               dir.path + "/xvnc.log"))
    return false;
  return wait_listening(d.rfb_port);
}

// Whether an X client opens the display now, the way the servers under test will.
static bool display_answers(int number) {
  return std::system(("xdpyinfo -display :" + std::to_string(number) + " >/dev/null 2>&1").c_str()) == 0;
}

bool start_xvfb(XDisplay& d, const TempDir& dir, int width, int height) {
  // Only a display that answers counts: a server can announce its number and still die
  // before it serves.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start_x(d, dir,
                {"Xvfb", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
                 "tcp"},
                dir.path + "/xvfb.log")) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < end) {
        if (display_answers(d.number)) return true;
        int status;
        if (d.child.pid > 0 && waitpid(d.child.pid, &status, WNOHANG) == d.child.pid) {
          d.child.pid = -1;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    d.child.stop();
  }
  std::fprintf(stderr, "Xvfb never answered:\n%s\n", read_text(dir.path + "/xvfb.log").c_str());
  return false;
}

static bool write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return bool(f);
}

bool start_xrdp(RdpServer& s, const TempDir& dir, const XDisplay& vnc, std::uint16_t port) {
  const std::string& d = dir.path;
  if (std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=xrdp-test -days 2 -keyout " + d +
                   "/key.pem -out " + d + "/cert.pem 2>/dev/null")
                      .c_str()) != 0)
    return false;
  s.port = port ? port : free_port();
  const std::string ini = "[Globals]\nini_version=1\nfork=false\nport=tcp://127.0.0.1:" + std::to_string(s.port) +
                          "\nuse_vsock=false\ntcp_nodelay=true\nsecurity_layer=tls\ncrypt_level=high\n"
                          "certificate=" + d + "/cert.pem\nkey_file=" + d + "/key.pem\n"
                          "ssl_protocols=TLSv1.2, TLSv1.3\nautorun=vnc1\nallow_channels=true\n"
                          "bitmap_cache=true\nbitmap_compression=true\nbulk_compression=true\nmax_bpp=32\n"
                          "new_cursors=true\nuse_fastpath=both\n"
                          "[Logging]\nLogFile=" + d + "/xrdp.log\nLogLevel=DEBUG\nEnableSyslog=false\n"
                          "[Channels]\nrdpdr=false\nrdpsnd=false\ndrdynvc=true\ncliprdr=false\nrail=false\n"
                          "xrdpvr=false\ntcutils=false\n"
                          "[vnc1]\nname=vnc1\nlib=libvnc.so\nusername=na\npassword=na\nip=127.0.0.1\nport=" +
                          std::to_string(vnc.rfb_port) + "\n";
  if (!write_file(d + "/xrdp.ini", ini)) return false;
  if (!spawn(s.child, {"xrdp", "--nodaemon", "--config", d + "/xrdp.ini"}, d + "/xrdp.out")) return false;
  return wait_listening(s.port);
}

bool start_shadow(RdpServer& s, const TempDir& dir, const XDisplay& x, const std::string& user,
                  const std::string& password) {
  const std::string& d = dir.path;
  const std::string sam = run_capture("winpr-hash -u '" + user + "' -p '" + password + "' -f sam");
  if (sam.empty() || !write_file(d + "/sam", sam)) return false;
  return start_on_free_port(
      s.child, s.port,
      [&](std::uint16_t port) {
        return std::vector<std::string>{"freerdp-shadow-cli", "/bind-address:127.0.0.1",
                                        "/port:" + std::to_string(port), "/sec:nla", "/sam-file:" + d + "/sam",
                                        "+auth"};
      },
      d + "/shadow.log", {"DISPLAY=" + x.name(), "HOME=" + d}) ||
         (std::fprintf(stderr, "the display's log:\n%s\n", read_text(d + "/xvfb.log").c_str()), false);
}

Relay::Relay(std::string token, std::uint16_t target) : token_(std::move(token)), target_(target) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_fd_, 1);
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
  stop_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  close(listen_fd_);
}

static bool read_exact(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void Relay::run() {
  int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  char buf[64];
  if (!read_exact(c, buf, sizeof buf) || std::string(buf, sizeof buf) != token_) {
    close(c);
    return;
  }
  matched_ = true;
  int s = connect_loopback(target_);
  if (s < 0) {
    close(c);
    return;
  }
  pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
  char data[65536];
  while (!stop_) {
    if (poll(p, 2, 200) < 0) break;
    bool done = false;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p[i].fd, data, sizeof data);
      if (n <= 0) {
        done = true;
        break;
      }
      const int to = p[1 - i].fd;
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = send(to, data + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  close(c);
  close(s);
}

Bridge::Bridge(const std::vector<std::string>& args, const std::string& home, FrameHook hook)
    : hook_(std::move(hook)) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", home.c_str(), 1);
    std::vector<std::string> argv{VORNIK_RDP_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto a = cstrings(argv);
    execv(a[0], a.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  out_thread_ = std::thread([this] { pump_out(); });
  err_thread_ = std::thread([this] { pump_err(); });
}

Bridge::~Bridge() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  close_stdin();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  if (err_ >= 0) close(err_);
}

void Bridge::write(const std::string& bytes) {
  if (in_ >= 0) (void)!::write(in_, bytes.data(), bytes.size());
}

void Bridge::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Bridge::close_stdout() {
  // The pump closes the read end, so the bridge's writes fail as when the desktop
  // program has gone.
  stop_out_ = true;
  if (out_thread_.joinable()) out_thread_.join();
}

void Bridge::pump_out() {
  int fd = out_;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (stop_out_) break;
    if (poll(&p, 1, 100) == 0) continue;
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    bytes_ += static_cast<std::uint64_t>(n);
    pending_.insert(pending_.end(), buf.begin(), buf.begin() + n);
    std::size_t i = 0;
    while (pending_.size() - i >= 4) {
      const std::size_t len = (std::size_t(pending_[i]) << 24) | (std::size_t(pending_[i + 1]) << 16) |
                              (std::size_t(pending_[i + 2]) << 8) | pending_[i + 3];
      if (len < 9 || len > 64u * 1024 * 1024) {
        bad_ = true;
        break;
      }
      if (pending_.size() - i - 4 < len) break;
      const std::uint8_t* b = pending_.data() + i + 4;
      Frame f{b[0], std::uint16_t((b[1] << 8) | b[2]), std::uint16_t((b[3] << 8) | b[4]),
              std::uint16_t((b[5] << 8) | b[6]), std::uint16_t((b[7] << 8) | b[8]), len - 9, {}};
      if (f.kind == 9 || f.kind == 10) f.text.assign(reinterpret_cast<const char*>(b + 9), len - 9);
      if (hook_) hook_(f, b + 9);
      (f.kind == 10 ? keys_ : frames_).push_back(std::move(f));
      i += 4 + len;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  out_done_ = true;
  cv_.notify_all();
}

void Bridge::pump_err() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    err_text_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  std::lock_guard lock(mutex_);
  err_done_ = true;
  cv_.notify_all();
}

bool Bridge::wait_for(const std::function<bool(const std::vector<Frame>&, const std::string&)>& pred,
                      std::chrono::seconds bound) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, bound, [&] { return pred(frames_, err_text_) || (out_done_ && err_done_); }) &&
         pred(frames_, err_text_);
}

std::optional<int> Bridge::wait_exit(std::chrono::seconds bound) {
  if (status_) return status_;
  int st;
  if (!wait_pid(pid_, bound, &st)) return std::nullopt;
  status_ = st;
  // Let the pumps take the last bytes.
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, bound, [&] { return out_done_ && err_done_; });
  return status_;
}

std::uint64_t Bridge::bytes() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::vector<Frame> Bridge::frames() {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<Frame> Bridge::keys() {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::string Bridge::err() {
  std::lock_guard lock(mutex_);
  return err_text_;
}

bool Bridge::stream_whole() {
  std::lock_guard lock(mutex_);
  return !bad_ && pending_.empty();
}

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string random_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 64; ++i) t += hex[rd() % 16];
  return t;
}

}  // namespace rdptest
