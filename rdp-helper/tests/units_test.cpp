// Command line, secret lines, input grammar, input state, the changed-region list and
// the key fingerprint.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "input.hpp"
#include "line_reader.hpp"
#include "options.hpp"
#include "regions.hpp"
#include "session.hpp"

using namespace vrdp;

namespace {

std::expected<BridgeOptions, std::string> parse(std::vector<std::string> args) { return parse_options(args); }

TEST(Options, ErrorsAndTheFirstOneWins) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "не задан --port"},
      {{"--port", "3389", "--port", "x"}, "не задан --port"},
      {{"--port", "3389", "--port"}, "не задан --port"},
      {{"--port=3389"}, "неизвестный довод: --port=3389"},
      {{"--Port", "1"}, "неизвестный довод: --Port"},
      {{"--port", "1", "--network-profile", "LAN"}, "неизвестный профиль сети: LAN"},
      {{"--port", "1", "--network-profile"}, "не задано значение --network-profile"},
      {{"stray", "--network-profile"}, "неизвестный довод: stray"},
      {{"--width", "5", "extra"}, "неизвестный довод: extra"},
      {{"--port", "65536"}, "не задан --port"},
      {{"--port", "-1"}, "не задан --port"},
      {{"--port", "+"}, "не задан --port"},
      {{"--port", "1", "--server-key"}, "не задано значение --server-key"},
      {{"--port", "1", "--server-key", ""}, "не задано значение --server-key"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Options, ValuesAndDefaults) {
  auto d = parse({"--port", "0"});
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->port, 0);
  EXPECT_EQ(d->width, 1280);
  EXPECT_EQ(d->height, 800);
  EXPECT_EQ(d->color_depth, 32u);
  EXPECT_EQ(d->network_profile, NetworkProfile::vpn);
  EXPECT_TRUE(d->autologon);
  EXPECT_FALSE(d->economy);
  EXPECT_FALSE(d->domain);
  EXPECT_FALSE(d->server_key);
  EXPECT_EQ(parse({"--port", "1", "--server-key", "SHA256:k"})->server_key, "SHA256:k");

  auto o = parse({"--user", "--economy", "--port", "0003389", "--network-profile", "lan", "--domain", "CORP",
                  "--no-autologon", "--color-depth", "024"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->user, "--economy");
  EXPECT_FALSE(o->economy);
  EXPECT_EQ(*o->port, 3389);
  EXPECT_EQ(o->network_profile, NetworkProfile::lan);
  EXPECT_EQ(*o->domain, "CORP");
  EXPECT_FALSE(o->autologon);
  EXPECT_EQ(o->color_depth, 24u);

  struct Dim {
    std::vector<std::string> extra;
    std::uint16_t width;
    std::uint32_t depth;
  } dims[] = {
      {{"--width", "70000"}, 1280, 32}, {{"--width", "abc"}, 1280, 32}, {{"--width", "-5"}, 1280, 32},
      {{"--width", "+640"}, 640, 32},   {{"--width", "0"}, 0, 32},      {{"--width"}, 1280, 32},
      {{"--color-depth", "8"}, 1280, 32}, {{"--color-depth", "16", "--color-depth", "15"}, 1280, 16},
      {{"--color-depth", "4294967312"}, 1280, 32},
  };
  for (const auto& c : dims) {
    std::vector<std::string> args{"--port", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = parse(args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width, c.width) << c.extra[0];
    EXPECT_EQ(r->color_depth, c.depth) << c.extra[0];
  }
  for (auto extra : {std::vector<std::string>{"--domain", ""}, std::vector<std::string>{"--domain"},
                     std::vector<std::string>{"--domain", "X", "--domain", ""}}) {
    std::vector<std::string> args{"--port", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = parse(args);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->domain);
  }
  auto u = parse({"--port", "1", "--user"});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->user, "");
}

// Feeds bytes through a pipe into the reader, as standard input would.
struct PipeInput {
  int fds[2];
  explicit PipeInput(const std::string& bytes) {
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
  }
  ~PipeInput() { close(fds[0]); }
};

TEST(SecretLines, StripOnlyLineEndsAndLeaveTheRestForInput) {
  struct Case {
    std::string input, password, token;
    bool ok;
    std::string rest;
  } cases[] = {
      {"pw\r\r\ntok\n", "pw", "tok", true, ""},
      {"  pw \t\n\ttok\r\n", "  pw \t", "\ttok", true, ""},
      {"", "", "", true, ""},
      {"only", "only", "", true, ""},
      {"pw\ntok\np 1 2 0\n", "pw", "tok", true, "p 1 2 0\n"},
      {"p\xff\ntok\n", "", "", false, ""},
      {"pw\n\xc3\n", "pw", "", false, ""},
  };
  for (const auto& c : cases) {
    PipeInput in(c.input);
    LineReader reader(in.fds[0]);
    Secrets s;
    std::string error;
    ASSERT_EQ(read_secret_lines(reader, s, error), c.ok) << c.input;
    if (!c.ok) {
      EXPECT_EQ(error, "не удалось прочитать пароль со входа");
      continue;
    }
    EXPECT_EQ(s.password, c.password);
    EXPECT_EQ(s.token, c.token);
    std::string line;
    if (c.rest.empty()) {
      EXPECT_EQ(reader.read_line(line), LineReader::Result::end);
    } else {
      EXPECT_EQ(reader.read_line(line), LineReader::Result::line);
      EXPECT_EQ(line, c.rest);
    }
  }
}

TEST(InputLines, Grammar) {
  struct Case {
    std::string line;
    std::optional<InputEvent> event;
  } cases[] = {
      {"p 10 20 1", PointerEvent{10, 20, 1}},
      {"p 10 20", std::nullopt},
      {"p 10 20 256", std::nullopt},
      {"p +10 020 +0 extra", PointerEvent{10, 20, 0}},
      {"p 65536 0 0", std::nullopt},
      {"k 57427 1", KeyEvent{57427, true}},
      {"k 57427 0", KeyEvent{57427, false}},
      {"k 57427 yes", KeyEvent{57427, false}},
      {"k 57427 01", KeyEvent{57427, false}},
      {"k 57427", std::nullopt},
      {"w 1 -120", WheelEvent{true, -120}},
      {"w 0 +120", WheelEvent{false, 120}},
      {"w 1 -32768", WheelEvent{true, -32768}},
      {"w 1 -32769", std::nullopt},
      {"w 1 32768", std::nullopt},
      {"w 1 -", std::nullopt},
      {"w 1 +-1", std::nullopt},
      {"s 1920 1080", ResizeEvent{1920, 1080}},
      {"s 1920 -1", std::nullopt},
      {"  f  ", RefreshEvent{}},
      {"f more words", RefreshEvent{}},
      {"F", std::nullopt},
      {"ff", std::nullopt},
      {"q", QuitEvent{}},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"p\t1\t2\t0", PointerEvent{1, 2, 0}},
      {"p\xc2\xa0" "3\xe2\x80\x83" "4\xe3\x80\x80" "1", PointerEvent{3, 4, 1}},
      {"x 1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_input_line(c.line), c.event) << c.line;
  EXPECT_EQ(trim_input_line_end("f\r\n"), "f");
  EXPECT_EQ(trim_input_line_end("f\r"), "f\r");
  EXPECT_EQ(trim_input_line_end("f\r\r\n"), "f\r");
}

std::vector<FastPathEvent> translate(InputState& s, InputEvent e) {
  std::vector<FastPathEvent> out;
  s.translate(e, out);
  return out;
}

TEST(InputState, OnlyChangesReachTheServer) {
  InputState s;
  EXPECT_TRUE(translate(s, PointerEvent{0, 0, 0}).empty());
  EXPECT_EQ(translate(s, PointerEvent{10, 20, 1}),
            (std::vector<FastPathEvent>{MouseOut{0x0800, 0, 10, 20}, MouseOut{0x9000, 0, 10, 20}}));
  EXPECT_EQ(translate(s, PointerEvent{10, 20, 0}), (std::vector<FastPathEvent>{MouseOut{0x1000, 0, 10, 20}}));
  EXPECT_TRUE(translate(s, PointerEvent{10, 20, 0xF8}).empty());  // bits 3..7 mean nothing

  InputState t;
  EXPECT_EQ(translate(t, PointerEvent{5, 5, 7}),
            (std::vector<FastPathEvent>{MouseOut{0x0800, 0, 5, 5}, MouseOut{0x9000, 0, 5, 5},
                                        MouseOut{0xA000, 0, 5, 5}, MouseOut{0xC000, 0, 5, 5}}));

  InputState k;
  EXPECT_EQ(translate(k, KeyEvent{0x1E, true}), (std::vector<FastPathEvent>{KeyOut{0, 0x1E}}));
  EXPECT_EQ(translate(k, KeyEvent{0x1E, true}), (std::vector<FastPathEvent>{KeyOut{1, 0x1E}, KeyOut{0, 0x1E}}));
  EXPECT_EQ(translate(k, KeyEvent{0x1E, false}), (std::vector<FastPathEvent>{KeyOut{1, 0x1E}}));
  EXPECT_TRUE(translate(k, KeyEvent{0x1E, false}).empty());
  EXPECT_EQ(translate(k, KeyEvent{0xE04B, true}), (std::vector<FastPathEvent>{KeyOut{2, 0x4B}}));
  // The extended key is a different key from its plain twin.
  EXPECT_EQ(translate(k, KeyEvent{0x4B, true}), (std::vector<FastPathEvent>{KeyOut{0, 0x4B}}));
  EXPECT_EQ(translate(k, KeyEvent{0xE04B, false}), (std::vector<FastPathEvent>{KeyOut{3, 0x4B}}));
  EXPECT_EQ(translate(k, KeyEvent{0x011E, true}), (std::vector<FastPathEvent>{KeyOut{0, 0x1E}}));

  InputState sas;
  std::vector<FastPathEvent> all;
  for (auto e : {KeyEvent{29, true}, KeyEvent{56, true}, KeyEvent{57427, true}, KeyEvent{57427, false},
                 KeyEvent{56, false}, KeyEvent{29, false}})
    sas.translate(e, all);
  EXPECT_EQ(all, (std::vector<FastPathEvent>{KeyOut{0, 29}, KeyOut{0, 56}, KeyOut{2, 0x53}, KeyOut{3, 0x53},
                                             KeyOut{1, 56}, KeyOut{1, 29}}));

  InputState w;
  w.translate(PointerEvent{7, 8, 0}, all);
  auto v = translate(w, WheelEvent{true, 1000});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(std::get<MouseOut>(v[0]), (MouseOut{0x0200, 255, 7, 8}));
  EXPECT_EQ(wheel_flags(std::get<MouseOut>(v[0])), 0x02FF);
  v = translate(w, WheelEvent{false, -1000});
  EXPECT_EQ(std::get<MouseOut>(v[0]), (MouseOut{0x0400, -256, 7, 8}));
  EXPECT_EQ(wheel_flags(std::get<MouseOut>(v[0])), 0x0500);
  v = translate(w, WheelEvent{true, -120});
  EXPECT_EQ(wheel_flags(std::get<MouseOut>(v[0])), 0x0200 | 0x0188);
  EXPECT_EQ(translate(w, WheelEvent{true, 0}).size(), 1u);
}

TEST(Resize, ClampedToTheMonitorLimits) {
  EXPECT_EQ(clamp_resize(1023, 7), (MonitorSize{1022, 200, true}));
  EXPECT_EQ(clamp_resize(9000, 9000), (MonitorSize{8192, 8192, false}));
  EXPECT_EQ(clamp_resize(201, 201), (MonitorSize{200, 201, false}));
  EXPECT_EQ(clamp_resize(1024, 768), (MonitorSize{1024, 768, true}));
}

std::vector<Region> add_all(std::vector<Region> in) {
  ChangedRegions list;
  for (auto r : in) list.add_region(r);
  return list.entries();
}

TEST(ChangedRegions, MergesNeighboursAndCollapsesAt32) {
  EXPECT_EQ(add_all({{0, 0, 9, 9}, {10, 0, 19, 9}}), (std::vector<Region>{{0, 0, 19, 9}}));
  EXPECT_EQ(add_all({{0, 0, 9, 9}, {11, 0, 19, 9}}).size(), 2u);
  EXPECT_EQ(add_all({{0, 0, 9, 9}, {10, 10, 19, 19}}), (std::vector<Region>{{0, 0, 19, 19}}));
  EXPECT_EQ(add_all({{0, 0, 0, 0}, {20, 0, 20, 0}, {2, 0, 18, 0}}).size(), 3u);
  EXPECT_EQ(add_all({{0, 0, 0, 0}, {20, 0, 20, 0}, {1, 0, 19, 0}}), (std::vector<Region>{{0, 0, 20, 0}}));
  // The merge starts over, so the grown region also takes the first entry.
  EXPECT_EQ(add_all({{0, 10, 4, 14}, {6, 0, 9, 9}, {0, 0, 5, 4}}), (std::vector<Region>{{0, 0, 9, 14}}));
  EXPECT_EQ(add_all({{0, 0, 9, 9}, {2, 2, 3, 3}}), (std::vector<Region>{{0, 0, 9, 9}}));
  EXPECT_EQ(add_all({{0, 0, 65535, 0}, {0, 2, 0, 2}}).size(), 2u);
  EXPECT_EQ(add_all({{65535, 65535, 65535, 65535}, {0, 0, 0, 0}}).size(), 2u);

  std::vector<Region> many;
  for (std::uint16_t i = 0; i < 31; ++i) many.push_back({std::uint16_t(i * 3), 0, std::uint16_t(i * 3), 0});
  EXPECT_EQ(add_all(many).size(), 31u);
  many.push_back({200, 100, 200, 100});
  EXPECT_EQ(add_all(many), (std::vector<Region>{{0, 0, 200, 100}}));

  ChangedRegions list;
  list.add_region({1, 1, 2, 2});
  EXPECT_EQ(list.take().size(), 1u);
  EXPECT_TRUE(list.empty());
}

// A region the server reports past the framebuffer's edge must not read the next row,
// nor wrap at 16 bits.
TEST(ChangedRegions, ClippedToTheFramebufferAndEmptyOnesDropped) {
  struct Case {
    std::int64_t l, t, r, b;
    std::optional<Region> out;
  } cases[] = {
      {0, 0, 99, 49, Region{0, 0, 99, 49}},
      {90, 40, 120, 60, Region{90, 40, 99, 49}},
      {-5, -5, 3, 3, Region{0, 0, 3, 3}},
      {100, 0, 110, 10, std::nullopt},
      {0, 50, 10, 60, std::nullopt},
      {65530, 0, 65545, 10, std::nullopt},
      {-20, -20, -1, -1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_rect(c.l, c.t, c.r, c.b, 100, 50), c.out) << c.l << "," << c.t;
  EXPECT_EQ(clip_rect(0, 0, 10, 10, 0, 0), std::nullopt);
  EXPECT_EQ(clip_region({5, 5, 2, 2}, 100, 50), (Region{5, 5, 5, 5}));
}

// A certificate made by the openssl tool; its key bits give a fixed fingerprint.
TEST(Fingerprint, FormOfTheKeyLine) {
  char dir[] = "/tmp/vornik-rdp-fp-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string d = dir;
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=x -days 1 -keyout " + d + "/k.pem -out " +
                    d + "/c.pem 2>/dev/null && openssl x509 -in " + d + "/c.pem -pubkey -noout | openssl pkey -pubin "
                    "-outform DER 2>/dev/null | tail -c +25 | openssl dgst -sha256 -binary | openssl base64 -A > " +
                    d + "/fp";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto slurp = [](const std::string& p) {
    std::string s;
    FILE* f = fopen(p.c_str(), "rb");
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    if (f) fclose(f);
    return s;
  };
  std::string pem = slurp(d + "/c.pem"), expected = slurp(d + "/fp");
  while (!expected.empty() && expected.back() == '=') expected.pop_back();
  std::string error;
  auto fp = public_key_fingerprint(pem, error);
  ASSERT_TRUE(fp) << error;
  EXPECT_EQ(fp->size(), 7u + 43u);
  EXPECT_EQ(fp->find('='), std::string::npos);
  EXPECT_EQ(*fp, "SHA256:" + expected);
  EXPECT_EQ(public_key_fingerprint(pem, error), fp);
  EXPECT_FALSE(public_key_fingerprint("not a certificate", error));
  EXPECT_EQ(error.rfind("TLS не установился: ", 0), 0u);
  std::system(("rm -rf " + d).c_str());
}

}  // namespace
