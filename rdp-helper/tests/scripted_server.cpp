// An RDP server on libfreerdp-server for what real servers never send: a desktop over
// the memory bound, a channel chunk size out of range at a reactivation, a
// reactivation that stalls, and a connection cut inside an update.
#include <gtest/gtest.h>

#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/peer.h>
#include <freerdp/settings.h>
#include <freerdp/codec/color.h>
#include <freerdp/constants.h>
#include <freerdp/update.h>
#include <winpr/synch.h>

#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <thread>

#include "harness.hpp"

using namespace rdptest;

namespace {

enum class Script { huge_desktop, reactivate, stall_reactivation, cut_mid_update };

class ScriptedServer {
 public:
  ScriptedServer(const TempDir& dir, Script script, std::uint32_t chunk = 1600)
      : script_(script), chunk_(chunk), dir_(dir.path) {
    std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=scripted -days 2 -keyout " + dir_ +
                 "/s.key -out " + dir_ + "/s.crt 2>/dev/null")
                    .c_str());
    listener_ = freerdp_listener_new();
    listener_->info = this;
    listener_->PeerAccepted = [](freerdp_listener* l, freerdp_peer* p) -> BOOL {
      auto* self = static_cast<ScriptedServer*>(l->info);
      if (self->peer_thread_.joinable()) return FALSE;
      self->peer_thread_ = std::thread([self, p] { self->serve(p); });
      return TRUE;
    };
    port_ = free_port();
    opened_ = listener_->Open(listener_, "127.0.0.1", port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        HANDLE handles[32];
        DWORD n = listener_->GetEventHandles(listener_, handles, 32);
        if (n == 0) break;
        WaitForMultipleObjects(n, handles, FALSE, 100);
        if (!listener_->CheckFileDescriptor(listener_)) break;
      }
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    if (peer_thread_.joinable()) peer_thread_.join();
    listener_->Close(listener_);
    freerdp_listener_free(listener_);
  }
  bool opened() const { return opened_; }
  std::uint16_t port() const { return port_; }

 private:
  void serve(freerdp_peer* client) {
    client->ContextSize = sizeof(rdpContext);
    client->ContextExtra = this;
    if (!freerdp_peer_context_new(client)) return;
    rdpSettings* s = client->settings;
    freerdp_settings_set_string(s, FreeRDP_CertificateFile, (dir_ + "/s.crt").c_str());
    freerdp_settings_set_string(s, FreeRDP_PrivateKeyFile, (dir_ + "/s.key").c_str());
    freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, FALSE);
    // The size the server names in its capabilities, set once the client has named its own.
    client->Capabilities = [](freerdp_peer* c) -> BOOL {
      auto* self = static_cast<ScriptedServer*>(c->ContextExtra);
      if (self->script_ == Script::huge_desktop) {
        c->settings->DesktopWidth = 8000;  // 48,000,000 pixels
        c->settings->DesktopHeight = 6000;
      }
      return TRUE;
    };
    client->PostConnect = [](freerdp_peer*) -> BOOL { return TRUE; };
    client->Activate = [](freerdp_peer* c) -> BOOL {
      static_cast<ScriptedServer*>(c->ContextExtra)->activations_++;
      return TRUE;
    };
    client->Initialize(client);
    bool reactivated = false;
    while (!stop_) {
      HANDLE handles[32];
      DWORD n = client->GetEventHandles(client, handles, 32);
      if (n == 0) break;
      WaitForMultipleObjects(n, handles, FALSE, 100);
      if (stalled_) continue;  // holds the connection open and answers nothing
      if (!client->CheckFileDescriptor(client)) break;
      if (client->DrainOutputBuffer) client->DrainOutputBuffer(client);
      if (activations_ == 1 && script_ == Script::cut_mid_update) {
        // A whole-screen update far larger than one TCP segment, cut by a reset while
        // its fragments are still on the way.
        std::vector<BYTE> pixels(std::size_t(800) * 600 * 4, 0x5a);
        SURFACE_BITS_COMMAND cmd{};
        cmd.cmdType = CMDTYPE_STREAM_SURFACE_BITS;
        cmd.destRight = 800;
        cmd.destBottom = 600;
        cmd.bmp.bpp = 32;
        cmd.bmp.codecID = RDP_CODEC_ID_NONE;
        cmd.bmp.width = 800;
        cmd.bmp.height = 600;
        cmd.bmp.bitmapDataLength = static_cast<UINT32>(pixels.size());
        cmd.bmp.bitmapData = pixels.data();
        client->context->update->SurfaceBits(client->context, &cmd);
        linger hard{1, 0};
        setsockopt(client->sockfd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        shutdown(client->sockfd, SHUT_RDWR);
        break;
      }
      if (activations_ == 1 && !reactivated && script_ != Script::huge_desktop) {
        reactivated = true;
        // A new size and chunk size through a deactivation and reactivation.
        client->settings->DesktopWidth = 1024;
        client->settings->DesktopHeight = 700;
        client->settings->VirtualChannelChunkSize = chunk_;
        client->context->update->DesktopResize(client->context);
        if (script_ == Script::stall_reactivation) stalled_ = true;
      }
    }
    client->Disconnect(client);
    freerdp_peer_context_free(client);
    freerdp_peer_free(client);
  }

  Script script_;
  std::uint32_t chunk_;
  std::string dir_;
  freerdp_listener* listener_ = nullptr;
  std::uint16_t port_ = 0;
  bool opened_ = false;
  std::atomic<bool> stop_{false}, stalled_{false};
  std::atomic<int> activations_{0};
  std::thread thread_, peer_thread_;
};

std::vector<std::string> args(std::uint16_t port) {
  return {"--port", std::to_string(port), "--user", "u", "--width", "800", "--height", "600",
          "--network-profile", "lan"};
}

int exit_code(std::optional<int> status) {
  if (!status) return -1000;
  if (WIFSIGNALED(*status)) return -WTERMSIG(*status);
  return WEXITSTATUS(*status);
}

struct BridgeRun {
  TempDir dir, home;
  std::vector<Frame> frames;
  std::string err;
  int code = -1;
  bool whole = false;
};

void run_against(ScriptedServer& server, BridgeRun& r, const std::function<void(Bridge&)>& during = {}) {
  ASSERT_TRUE(server.opened());
  const std::string token = random_token();
  Relay relay(token, server.port());
  Bridge bridge(args(relay.port()), r.home.path);
  bridge.write("pw\n" + token + "\n");
  if (during) during(bridge);
  r.code = exit_code(bridge.wait_exit(90s));
  r.frames = bridge.frames();
  r.err = bridge.err();
  r.whole = bridge.stream_whole();
}

TEST(ScriptedServer, DesktopOverTheMemoryBoundGivesItsSizeThenClosed) {
  BridgeRun r;
  ScriptedServer server(r.dir, Script::huge_desktop);
  run_against(server, r);
  EXPECT_EQ(r.code, 1) << r.err;
  ASSERT_EQ(r.frames.size(), 2u) << r.err;
  EXPECT_EQ(r.frames[0].kind, 1);
  EXPECT_EQ(r.frames[0].w, 8000);
  EXPECT_EQ(r.frames[0].h, 6000);
  EXPECT_EQ(r.frames[1].kind, 9);
  EXPECT_EQ(r.frames[1].text,
            "сервер назвал размер экрана 8000x6000 - это больше, чем мы согласны держать в памяти");
  EXPECT_TRUE(r.whole);
}

TEST(ScriptedServer, ChunkSizeBoundsAtAReactivation) {
  struct Case {
    std::uint32_t chunk;
    bool accepted;
  } cases[] = {{1600, true}, {16256, true}, {1599, false}, {16257, false}};
  for (const auto& c : cases) {
    BridgeRun r;
    ScriptedServer server(r.dir, Script::reactivate, c.chunk);
    run_against(server, r, [&](Bridge& b) {
      // Either a new size after the reactivation, then the user quits, or the end.
      if (b.wait_for([](auto& f, auto&) {
            for (const auto& x : f)
              if ((x.kind == 1 && x.w == 1024 && x.h == 700) || x.kind == 9) return true;
            return false;
          }))
        b.write("q\n");
    });
    ASSERT_GE(r.frames.size(), 2u) << c.chunk << r.err;
    EXPECT_EQ(r.frames[0].kind, 1);
    const Frame& last = r.frames.back();
    if (c.accepted) {
      EXPECT_EQ(r.code, 0) << c.chunk << r.err;
      EXPECT_EQ(last.kind, 1) << c.chunk << last.text;
      EXPECT_EQ(last.w, 1024);
      EXPECT_EQ(last.h, 700);
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(last.kind, 9);
      EXPECT_EQ(last.text, "сервер назвал недопустимый размер куска канала") << c.chunk;
    }
    EXPECT_TRUE(r.whole);
  }
}

TEST(ScriptedServer, StalledReactivationEndsAfter15Seconds) {
  BridgeRun r;
  ScriptedServer server(r.dir, Script::stall_reactivation);
  run_against(server, r);
  EXPECT_EQ(r.code, 1) << r.err;
  ASSERT_FALSE(r.frames.empty());
  EXPECT_EQ(r.frames.back().kind, 9);
  EXPECT_EQ(r.frames.back().text, "сервер не закончил пересогласование после смены размера за 15 с");
  EXPECT_TRUE(r.whole);
}

TEST(ScriptedServer, ConnectionCutInsideAnUpdateEndsWithClosed) {
  BridgeRun r;
  ScriptedServer server(r.dir, Script::cut_mid_update);
  run_against(server, r);
  EXPECT_EQ(r.code, 1) << r.err;
  ASSERT_GE(r.frames.size(), 2u) << r.err;
  EXPECT_EQ(r.frames.front().kind, 1);
  EXPECT_EQ(r.frames.back().kind, 9);
  EXPECT_EQ(r.frames.back().text.rfind("связь с сервером прервалась: ", 0), 0u) << r.frames.back().text;
  EXPECT_TRUE(r.whole);
}

}  // namespace
