// The bridge as the desktop program runs it, behind a token-checking relay, against
// xrdp on a VNC display and against FreeRDP's shadow server with NLA.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <regex>

#include "harness.hpp"

using namespace rdptest;

namespace {

std::vector<std::string> bridge_args(std::uint16_t port, const std::string& user, int w, int h,
                                     const std::string& profile = "lan") {
  return {"--port", std::to_string(port), "--user", user, "--width", std::to_string(w), "--height",
          std::to_string(h), "--color-depth", "32", "--network-profile", profile};
}

bool has_resize(const std::vector<Frame>& f, int w, int h, std::size_t from = 0) {
  for (std::size_t i = from; i < f.size(); ++i)
    if (f[i].kind == 1 && f[i].w == w && f[i].h == h) return true;
  return false;
}

std::size_t count_lines_with(const std::string& text, const std::string& needle) {
  std::size_t n = 0, at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) ++n, at += needle.size();
  return n;
}

int exit_code(std::optional<int> status) {
  if (!status) return -1000;
  if (WIFSIGNALED(*status)) return -WTERMSIG(*status);
  return WEXITSTATUS(*status);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// No folder of FreeRDP's is left in the home, nor a private folder in TMPDIR.
void expect_no_traces(const TempDir& home) {
  EXPECT_FALSE(exists(home.path + "/.config/freerdp"));
  DIR* d = opendir(home.path.c_str());
  ASSERT_TRUE(d);
  while (dirent* e = readdir(d)) EXPECT_NE(std::string(e->d_name).rfind("vornik-rdp-", 0), 0u) << e->d_name;
  closedir(d);
}

const std::regex kKeyLine("открытый ключ сервера: SHA256:[A-Za-z0-9+/]{43}\n");

bool has_closed(const std::vector<Frame>& f) {
  for (const auto& x : f)
    if (x.kind == 9) return true;
  return false;
}

bool resize_to(class rdptest::Bridge& bridge, int w, int h);

std::string dimensions_of(const XDisplay& display) {
  return run_capture("DISPLAY=" + display.name() + " xdpyinfo | grep dimensions");
}

// xrdp reactivates the client and resizes the X server on its own schedule, so the
// display may take a new size a moment after the bridge has seen it.
bool display_reaches(const XDisplay& display, const std::string& size) {
  for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
    if (dimensions_of(display).find(size) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class Xrdp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_xvnc(display, dir, 1280, 800)) << dir.path;
    ASSERT_TRUE(start_xrdp(server, dir, display)) << dir.path;
  }
  // The display's pointer position as xdotool reads it.
  std::string pointer() {
    return run_capture("DISPLAY=" + display.name() + " xdotool getmouselocation 2>/dev/null");
  }
  TempDir dir, home;
  XDisplay display;
  RdpServer server;
};

TEST_F(Xrdp, ScreenPointerResizeAndQuit) {
  const std::string token = random_token();
  Relay relay(token, server.port);
  Bridge bridge(bridge_args(relay.port(), "u", 1280, 800), home.path);
  bridge.write("пароль\n" + token + "\n");

  // The size first, then pixels of the screen.
  ASSERT_TRUE(bridge.wait_for([](auto& f, auto&) {
    for (const auto& x : f)
      if (x.kind == 2) return true;
    return false;
  })) << bridge.err();
  EXPECT_TRUE(relay.token_matched());
  auto frames = bridge.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].kind, 1);
  EXPECT_EQ(frames[0].w, 1280);
  EXPECT_EQ(frames[0].h, 800);
  for (const auto& f : frames) {
    if (f.kind != 2) continue;
    EXPECT_LE(f.x + f.w, 1280);
    EXPECT_LE(f.y + f.h, 800);
    EXPECT_EQ(f.payload, std::size_t(f.w) * f.h * 4);
  }
  EXPECT_TRUE(std::regex_search(bridge.err(), kKeyLine)) << bridge.err();

  // The pointer reaches the X display behind xrdp.
  bridge.write("p 321 234 0\n");
  bool moved = false;
  for (auto end = std::chrono::steady_clock::now() + kWait; !moved && std::chrono::steady_clock::now() < end;) {
    moved = pointer().find("x:321 y:234") != std::string::npos;
    if (!moved) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(moved) << pointer();

  // Keys reach a window under the pointer: scan code 30 is the A key.
  Child xev;
  const std::string xev_log = dir.path + "/keys.log";
  ASSERT_TRUE(spawn(xev, {"xev", "-display", display.name(), "-geometry", "400x400+0+0", "-event", "keyboard"}, xev_log));
  bool got_key = false;
  for (auto end = std::chrono::steady_clock::now() + kWait; !got_key && std::chrono::steady_clock::now() < end;) {
    bridge.write("p 100 100 0\nk 30 1\nk 30 0\np 101 101 0\n");
    std::this_thread::sleep_for(200ms);
    got_key = run_capture("cat " + xev_log).find("(keysym 0x61, a)") != std::string::npos;
  }
  EXPECT_TRUE(got_key) << run_capture("cat " + xev_log);
  xev.stop();

  // A monitor layout makes the server reactivate at the new size.
  const bool resized = resize_to(bridge, 1024, 768);
  ASSERT_TRUE(resized) << bridge.err();
  EXPECT_TRUE(display_reaches(display, "1024x768")) << dimensions_of(display);

  bridge.write("q\n");
  EXPECT_EQ(exit_code(bridge.wait_exit()), 0) << bridge.err();
  EXPECT_FALSE(has_closed(bridge.frames()));
  EXPECT_TRUE(bridge.stream_whole());
  expect_no_traces(home);
}

// Asks for a size until the server has reactivated at it. Until Display Control is
// ready the bridge says so on standard error, and a layout that xrdp takes while it is
// still settling the session is not acted on, so the request is repeated.
bool resize_to(Bridge& bridge, int w, int h) {
  const std::size_t before = bridge.frames().size();
  const std::string line = "s " + std::to_string(w) + " " + std::to_string(h) + "\n";
  for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
    const auto notices = count_lines_with(bridge.err(), "размер не сменить");
    bridge.write(line);
    if (bridge.wait_for([&](auto& f, auto& e) {
          return has_resize(f, w, h, before) || count_lines_with(e, "размер не сменить") > notices;
        }, 3s) &&
        has_resize(bridge.frames(), w, h, before))
      return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// The decoders grow with the desktop: a window drawn where the old desktop ended
// still decodes after the server reactivated at a larger size.
TEST_F(Xrdp, GrowingTheDesktopKeepsDecoding) {
  const std::string token = random_token();
  Relay relay(token, server.port);
  Bridge bridge(bridge_args(relay.port(), "u", 1024, 768), home.path);
  bridge.write("pw\n" + token + "\n");
  ASSERT_TRUE(bridge.wait_for([](auto& f, auto&) { return f.size() >= 2; })) << bridge.err();
  const std::size_t before = bridge.frames().size();
  ASSERT_TRUE(resize_to(bridge, 1280, 800)) << bridge.err();
  // The window goes where only the grown desktop reaches, so the X server must have
  // grown first.
  // What the bridge and both servers said, for a failure below.
  const auto logs = [&] {
    return "\nbridge:\n" + bridge.err() + "\nxrdp:\n" + read_text(dir.path + "/xrdp.log") + "\nXvnc:\n" +
           read_text(dir.path + "/xvnc.log");
  };
  ASSERT_TRUE(display_reaches(display, "1280x800")) << dimensions_of(display) << logs();
  Child window;
  ASSERT_TRUE(spawn(window, {"xev", "-display", display.name(), "-geometry", "150x150+1100+620"}, dir.path + "/xev.log"));
  const bool drawn = bridge.wait_for([](auto& f, auto&) {
    for (const auto& x : f)
      if (x.kind == 2 && x.x + x.w > 1100 && x.y + x.h > 620) return true;
    return false;
  });
  if (!drawn) {
    // Where the updates since the resize reached, and what each server said.
    int right = 0, bottom = 0;
    std::size_t updates = 0;
    const auto frames = bridge.frames();
    for (std::size_t i = before; i < frames.size(); ++i) {
      if (frames[i].kind != 2) continue;
      ++updates;
      right = std::max(right, frames[i].x + frames[i].w);
      bottom = std::max(bottom, frames[i].y + frames[i].h);
    }
    ADD_FAILURE() << "no update reached the window: " << updates << " updates since the resize, reaching " << right
                  << "x" << bottom << "; " << dimensions_of(display) << logs() << "\nxev:\n"
                  << read_text(dir.path + "/xev.log");
  }
  bridge.write("q\n");
  EXPECT_EQ(exit_code(bridge.wait_exit()), 0) << bridge.err();
  EXPECT_FALSE(has_closed(bridge.frames()));
  EXPECT_TRUE(bridge.stream_whole());
}

TEST_F(Xrdp, RefreshSendsTheSizeThenTheWholeScreen) {
  const std::string token = random_token();
  Relay relay(token, server.port);
  Bridge bridge(bridge_args(relay.port(), "u", 1280, 800, "vpn"), home.path);
  bridge.write("\n" + token + "\n");
  ASSERT_TRUE(bridge.wait_for([](auto& f, auto&) { return f.size() >= 2; })) << bridge.err();
  // Wait until the screen is quiet: everything the server drew has come out.
  std::size_t seen = 0;
  while (bridge.frames().size() != seen) {
    seen = bridge.frames().size();
    bridge.wait_for([&](auto& f, auto&) { return f.size() > seen; }, 2s);
  }
  const std::size_t mark = bridge.frames().size();
  bridge.write("f\n");
  // The full screen is one region; on vpn it is large enough for JPEG, sent as
  // bands of whole rows from the top down.
  ASSERT_TRUE(bridge.wait_for([&](auto& f, auto&) {
    std::uint32_t rows = 0;
    for (std::size_t i = mark + 1; i < f.size(); ++i) rows += f[i].h;
    return f.size() >= mark + 2 && rows >= 800;
  }));
  auto f = bridge.frames();
  EXPECT_EQ(f[mark].kind, 1);
  EXPECT_EQ(f[mark].w, 1280);
  std::uint32_t next_row = 0;
  for (std::size_t i = mark + 1; i < f.size() && next_row < 800; ++i) {
    EXPECT_EQ(f[i].kind, 3);
    EXPECT_EQ(f[i].x, 0);
    EXPECT_EQ(f[i].y, next_row);
    EXPECT_EQ(f[i].w, 1280);
    next_row += f[i].h;
  }
  EXPECT_EQ(next_row, 800u);
  bridge.write("q\n");
  EXPECT_EQ(exit_code(bridge.wait_exit()), 0);
  EXPECT_TRUE(bridge.stream_whole());
}

TEST_F(Xrdp, EndOfInputKeepsTheSessionAndAVanishedReaderEndsItWithExit1) {
  const std::string token = random_token();
  Relay relay(token, server.port);
  Bridge bridge(bridge_args(relay.port(), "u", 1280, 800), home.path);
  bridge.write("pw\n" + token + "\n");
  bridge.close_stdin();
  ASSERT_TRUE(bridge.wait_for([](auto& f, auto&) { return f.size() >= 2; })) << bridge.err();
  // Standard input is gone, the session is not.
  EXPECT_FALSE(bridge.wait_exit(1s));
  bridge.close_stdout();
  // The next screen change cannot be written: exit code 1, not death by a signal.
  Child window;
  ASSERT_TRUE(spawn(window, {"xev", "-display", display.name()}, dir.path + "/xev.log"));
  EXPECT_EQ(exit_code(bridge.wait_exit()), 1) << bridge.err();
}

// The server's key goes to the desktop program before anything of the login; a key
// other than the one given ends the connection there.
TEST_F(Xrdp, TheServerKeyIsReportedAndAnotherThanTheGivenOneIsRefused) {
  std::string key;
  {
    const std::string token = random_token();
    Relay relay(token, server.port);
    Bridge bridge(bridge_args(relay.port(), "u", 800, 600), home.path);
    bridge.write("pw\n" + token + "\n");
    ASSERT_TRUE(bridge.wait_for([](auto& f, auto&) { return has_resize(f, 800, 600); })) << bridge.err();
    auto keys = bridge.keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].x, 0);
    key = keys[0].text;
    EXPECT_NE(bridge.err().find("открытый ключ сервера: " + key + "\n"), std::string::npos) << bridge.err();
    bridge.write("q\n");
    EXPECT_EQ(exit_code(bridge.wait_exit()), 0);
  }
  struct Case {
    std::string given;
    bool refused;
  };
  const Case cases[] = {{key, false}, {"SHA256:" + std::string(43, 'A'), true}};
  for (const auto& c : cases) {
    const std::string token = random_token();
    Relay relay(token, server.port);
    auto args = bridge_args(relay.port(), "u", 800, 600);
    args.insert(args.end(), {"--server-key", c.given});
    Bridge bridge(args, home.path);
    bridge.write("pw\n" + token + "\n");
    if (!c.refused) {
      ASSERT_TRUE(bridge.wait_for([](auto& f, auto&) { return has_resize(f, 800, 600); })) << bridge.err();
      bridge.write("q\n");
      EXPECT_EQ(exit_code(bridge.wait_exit()), 0);
      continue;
    }
    EXPECT_EQ(exit_code(bridge.wait_exit()), 1);
    auto keys = bridge.keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].x, 1);
    EXPECT_EQ(keys[0].text, key);
    // Ended in the TLS handshake: no logon, no screen.
    auto f = bridge.frames();
    ASSERT_EQ(f.size(), 1u) << bridge.err();
    EXPECT_EQ(f[0].kind, 9);
    EXPECT_EQ(f[0].text, "ключ сервера не совпадает с запомненным - пароль не отправлен");
  }
}

TEST_F(Xrdp, WrongTokenIsTurnedAwayByTheRelay) {
  Relay relay(random_token(), server.port);
  Bridge bridge(bridge_args(relay.port(), "u", 1280, 800), home.path);
  bridge.write("pw\n" + random_token() + "\n");
  EXPECT_EQ(exit_code(bridge.wait_exit()), 1);
  EXPECT_FALSE(relay.token_matched());
  auto f = bridge.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].kind, 9);
  EXPECT_EQ(f[0].text.rfind("рукопожатие RDP не прошло: ", 0), 0u) << f[0].text;
  EXPECT_TRUE(bridge.stream_whole());
}

TEST(BridgeAlone, NothingListensOnTheRelayPort) {
  TempDir home;
  const auto port = free_port();
  Bridge bridge(bridge_args(port, "u", 800, 600), home.path);
  bridge.write("pw\ntoken\n");
  EXPECT_EQ(exit_code(bridge.wait_exit()), 1);
  auto f = bridge.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].text, "не подключиться к локальному сокету " + std::to_string(port) + ": Connection refused");
  EXPECT_TRUE(bridge.stream_whole());
  expect_no_traces(home);
}

TEST(BridgeAlone, CommandLineErrorsExitWith2WithoutReadingInput) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {{{}, "не задан --port"},
               {{"--port", "1", "--network-profile", "LAN"}, "неизвестный профиль сети: LAN"},
               {{"--port=3389"}, "неизвестный довод: --port=3389"}};
  for (const auto& c : cases) {
    Bridge bridge(c.args, home.path);  // standard input stays open and empty
    EXPECT_EQ(exit_code(bridge.wait_exit()), 2);
    auto f = bridge.frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].text, c.text);
    EXPECT_TRUE(bridge.stream_whole());
  }
}

// A server that accepts and then never says a word: the connection step must give up
// at its 30-second limit even while FreeRDP blocks in a read.
TEST(BridgeAlone, ServerThatNeverAnswersEndsAtTheConnectionLimit) {
  TempDir home;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(listener, 1);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string token = random_token();
  Relay relay(token, ntohs(a.sin_port));
  Bridge bridge(bridge_args(relay.port(), "u", 800, 600), home.path);
  bridge.write("pw\n" + token + "\n");
  EXPECT_EQ(exit_code(bridge.wait_exit(90s)), 1);
  auto f = bridge.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].text, "сервер не довёл подключение до конца за 30 с");
  EXPECT_TRUE(relay.token_matched());
  close(listener);
}

class Shadow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under a full test run the shadow server now and then cannot open a display that
    // answers other clients; a fresh display settles it.
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      ASSERT_TRUE(start_xvfb(display, dir, 1024, 768));
      up = start_shadow(server, dir, display, "alice", "s3cret word");
      if (!up) display.child.stop();
    }
    ASSERT_TRUE(up) << dir.path;
  }
  TempDir dir, home;
  XDisplay display;
  RdpServer server;
};

TEST_F(Shadow, NlaWithTheRightPassword) {
  const std::string token = random_token();
  Relay relay(token, server.port);
  Bridge bridge(bridge_args(relay.port(), "alice", 1024, 768), home.path);
  bridge.write("s3cret word\n" + token + "\n");
  ASSERT_TRUE(bridge.wait_for([](auto& f, auto&) {
    for (const auto& x : f)
      if (x.kind == 2) return true;
    return false;
  })) << bridge.err();
  auto f = bridge.frames();
  EXPECT_EQ(f[0].kind, 1);
  EXPECT_EQ(f[0].w, 1024);
  EXPECT_EQ(f[0].h, 768);
  EXPECT_TRUE(std::regex_search(bridge.err(), kKeyLine)) << bridge.err();
  bridge.write("q\n");
  EXPECT_EQ(exit_code(bridge.wait_exit()), 0);
  EXPECT_FALSE(has_closed(bridge.frames()));
  EXPECT_TRUE(bridge.stream_whole());
  EXPECT_EQ(bridge.err().find("s3cret"), std::string::npos);
  expect_no_traces(home);
}

TEST_F(Shadow, WrongPasswordIsRefusedAfterTheKeyLine) {
  const std::string token = random_token();
  Relay relay(token, server.port);
  Bridge bridge(bridge_args(relay.port(), "alice", 1024, 768), home.path);
  bridge.write("wrong secret\n" + token + "\n");
  EXPECT_EQ(exit_code(bridge.wait_exit()), 1);
  EXPECT_TRUE(std::regex_search(bridge.err(), kKeyLine)) << bridge.err();
  auto f = bridge.frames();
  ASSERT_EQ(f.size(), 1u) << bridge.err();
  EXPECT_EQ(f[0].kind, 9);
  // Told as a refused logon, not as a network that failed.
  EXPECT_EQ(f[0].text, "соединение не установилось: сервер не принял имя пользователя или пароль") << bridge.err();
  EXPECT_TRUE(bridge.stream_whole());
  EXPECT_EQ(bridge.err().find("wrong secret"), std::string::npos);
  expect_no_traces(home);
}

}  // namespace
