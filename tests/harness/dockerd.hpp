// Starts a private Docker engine (Debian's dockerd) in a temporary folder for the
// tests that need a real one: its own data root, exec root, socket and pid file, no
// iptables and no bridge, so it touches nothing of the machine's own networking.
// Images come from `docker import` of a local root file system (there is no
// registry here); containers run with `--network none` or `--network host`.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/temp_dir.hpp"

namespace vornik::test {

struct DockerdOptions {
    // Tried in order; the first one the engine starts with is kept. overlay2 needs a
    // kernel and a backing file system that allow it, vfs works everywhere (slower,
    // a full copy per layer).
    std::vector<std::string> storage_drivers = {"overlay2", "vfs"};
    // More daemon arguments.
    std::vector<std::string> extra_args;
};

class Dockerd {
public:
    // Nothing when dockerd is missing or we are not root (the caller skips; under CI
    // it fails). A start that fails with every storage driver adds a test failure.
    // The engine ends with the thread that starts it (its parent-death signal), so
    // start it from the test's own thread, not from a short-lived one.
    static std::unique_ptr<Dockerd> start(DockerdOptions opts = {});
    // Stops the engine (and the containerd it started), unmounts what it left mounted
    // under its roots and removes the folder.
    ~Dockerd();
    Dockerd(const Dockerd&) = delete;
    Dockerd& operator=(const Dockerd&) = delete;

    // The engine's socket and its DOCKER_HOST form ("unix://...").
    std::filesystem::path socket_path() const { return m_root / "docker.sock"; }
    std::string docker_host() const { return "unix://" + socket_path().string(); }
    // A DOCKER_CONFIG folder of our own (empty at first; cli-plugins/ may go in it).
    std::filesystem::path config_dir() const { return m_root / "config"; }
    const std::filesystem::path& dir() const { return m_root; }
    const std::string& storage_driver() const { return m_driver; }
    pid_t pid() const;

    // The docker command-line program the helpers run (Debian's, /usr/bin/docker).
    static std::string cli();
    // Runs `docker ARGS...` against this engine.
    Result<Output> docker(const std::vector<std::string>& args, const std::string& input = {}) const;
    // The same; a failure adds a test failure and gives "". The output is trimmed.
    std::string docker_ok(const std::vector<std::string>& args, const std::string& input = {}) const;

    // Imports a root file system, a folder (packed to a tar first) or a tar file, as
    // image `tag`. `changes` are Dockerfile lines applied on import ("CMD ...",
    // "ENV ..."). Gives the image id, or "" with a test failure.
    std::string import_image(const std::filesystem::path& root_or_tar, const std::string& tag,
                             const std::vector<std::string>& changes = {}) const;
    // `docker run -d --name NAME [--network none] EXTRA... IMAGE CMD...`; the full id,
    // or "" with a test failure. Pass "--network", "host" in `extra` to override.
    std::string run_container(const std::string& name, const std::string& image,
                              const std::vector<std::string>& cmd = {},
                              const std::vector<std::string>& extra = {}) const;
    // `docker rm -f NAME`; failures are ignored.
    void remove_container(const std::string& name) const;
    // Waits (bounded) until `docker inspect` shows the container in `state`.
    bool wait_state(const std::string& name, const std::string& state) const;

private:
    Dockerd() = default;
    bool launch(const std::string& driver, const DockerdOptions& opts, std::string& why);
    void stop();

    TempDir m_dir;
    std::filesystem::path m_root;
    std::optional<Child> m_child;
    std::string m_driver;
};

// Fills `dir` with a minimal root: /bin/busybox (Debian's static build) and one link
// per applet in /bin, plus /etc/passwd, /etc/group, /tmp and the mount points the
// engine expects. About 2 MB. False when busybox-static is not installed.
bool build_busybox_root(const std::filesystem::path& dir);
// The path of the static busybox, or "" when it is missing.
std::string busybox_static_path();

// One image per test program: a busybox root imported once under `tag` into
// `engine` (default command "sh"). Gives the tag, or "" with a test failure.
std::string busybox_image(const Dockerd& engine, const std::string& tag = "vornik-busybox:test");

}  // namespace vornik::test
