#include <fcntl.h>
#include "harness/dockerd.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vornik::test {

namespace fs = std::filesystem;

namespace {

const char* k_dockerd = "/usr/sbin/dockerd";

std::string trim_copy(std::string s) {
    auto notspace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notspace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notspace).base(), s.end());
    return s;
}

// Mount points listed in /proc/self/mountinfo use octal escapes for space, tab,
// line feed and backslash.
std::string unescape_mount_point(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::vector<std::string> mounts_under(const fs::path& root) {
    std::vector<std::string> found;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    const std::string prefix = root.string() + "/";
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, rootfield, point;
        fields >> id >> parent >> devno >> rootfield >> point;
        point = unescape_mount_point(point);
        if (point.starts_with(prefix) || point == root.string()) found.push_back(point);
    }
    // Deepest first, so a mount inside another goes before its parent.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return found;
}

// The processes whose command line names our folder: the containerd the engine
// started and the shims of containers it ran. Only ever ours, the folder being a
// fresh temporary one.
std::vector<pid_t> processes_naming(const fs::path& root) {
    std::vector<pid_t> pids;
    DIR* d = ::opendir("/proc");
    if (!d) return pids;
    const std::string needle = root.string();
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 1 || pid == ::getpid()) continue;
        // Read with plain calls: a process that exits between the open and the read
        // makes the read fail with ESRCH, which a stream buffer throws as an exception.
        std::string cmd;
        if (int fd = ::open(fmt::format("/proc/{}/cmdline", pid).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) cmd.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
        }
        if (cmd.find(needle) != std::string::npos) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return pids;
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

std::string Dockerd::cli() { return "/usr/bin/docker"; }

std::unique_ptr<Dockerd> Dockerd::start(DockerdOptions opts) {
    if (!fs::exists(k_dockerd) || !fs::exists(cli()) || ::geteuid() != 0) return nullptr;
    std::unique_ptr<Dockerd> d(new Dockerd());
    d->m_root = d->m_dir.path();
    // The test user of the SSH tests reaches the socket and the config folder.
    ::chmod(d->m_root.c_str(), 0755);
    fs::create_directories(d->config_dir());
    ::chmod(d->config_dir().c_str(), 0755);
    std::string why;
    for (const auto& driver : opts.storage_drivers) {
        if (d->launch(driver, opts, why)) return d;
    }
    ADD_FAILURE() << "dockerd did not start: " << why;
    return nullptr;
}

bool Dockerd::launch(const std::string& driver, const DockerdOptions& opts, std::string& why) {
    const auto data = m_root / ("data-" + driver);
    const auto exec = m_root / ("exec-" + driver);
    fs::create_directories(data);
    fs::create_directories(exec);
    std::vector<std::string> argv = {
        k_dockerd,
        "--data-root", data.string(),
        "--exec-root", exec.string(),
        "-H", docker_host(),
        "--pidfile", (m_root / "dockerd.pid").string(),
        "--iptables=false", "--ip-masq=false", "--bridge=none",
        "--storage-driver=" + driver,
        "--shutdown-timeout=2",
        "--log-level=error",
        "--config-file", (m_root / "daemon.json").string(),
    };
    argv.insert(argv.end(), opts.extra_args.begin(), opts.extra_args.end());
    // A test program that dies without its destructors must not leave the engine
    // running: the engine gets SIGTERM when its parent goes (setpriv execs it, so the
    // pid stays the engine's).
    if (fs::exists("/usr/bin/setpriv")) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "TERM"});
    { std::ofstream(m_root / "daemon.json") << "{}\n"; }
    SpawnOptions so;
    so.out = Stdio::Null;
    so.err = Stdio::Null;
    so.group = ProcessGroup::New;
    // Our own engine must not pick up a DOCKER_HOST or proxy meant for another.
    so.env["DOCKER_HOST"] = std::nullopt;
    auto child = Child::spawn(argv, so);
    if (!child) {
        why += driver + ": " + child.error().message() + "; ";
        return false;
    }
    m_child.emplace(std::move(*child));
    m_driver = driver;
    // Ready when the engine answers its version over the socket; it takes about a
    // second here, the bound is for a loaded machine.
    for (int i = 0; i < 600; ++i) {
        if (m_child->try_wait()) break;
        if (fs::exists(socket_path())) {
            auto r = docker({"version", "--format", "{{.Server.Version}}"});
            if (r && r->code == 0) {
                ::chmod(socket_path().c_str(), 0666);
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why += driver + ": no answer on " + socket_path().string() + "; ";
    stop();
    return false;
}

pid_t Dockerd::pid() const { return m_child ? m_child->pid() : -1; }

void Dockerd::stop() {
    if (m_child) {
        if (!m_child->try_wait()) {
            m_child->kill(SIGTERM);
            bool ended = false;
            for (int i = 0; i < 600 && !ended; ++i) {
                ended = m_child->try_wait().has_value();
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!ended) m_child->kill(SIGKILL);
        }
        m_child->wait();
        m_child.reset();
    }
    // A containerd or shim that outlived the engine goes too, then whatever stayed
    // mounted under our roots, so that the folder can be removed.
    for (int round = 0; round < 3; ++round) {
        auto pids = processes_naming(m_root);
        if (pids.empty()) break;
        for (pid_t p : pids) ::kill(p, round == 0 ? SIGTERM : SIGKILL);
        for (int i = 0; i < 100; ++i) {
            if (std::none_of(pids.begin(), pids.end(), process_alive)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    for (const auto& point : mounts_under(m_root)) ::umount2(point.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove(socket_path(), ec);
}

Dockerd::~Dockerd() { stop(); }

Result<Output> Dockerd::docker(const std::vector<std::string>& args, const std::string& input) const {
    std::vector<std::string> argv = {cli(), "-H", docker_host()};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions so;
    so.in = Stdio::Pipe;
    so.env["DOCKER_CONFIG"] = config_dir().string();
    so.env["DOCKER_HOST"] = std::nullopt;
    return run_capture(argv, input, std::chrono::milliseconds(120000), so);
}

std::string Dockerd::docker_ok(const std::vector<std::string>& args, const std::string& input) const {
    auto r = docker(args, input);
    if (!r || r->code != 0) {
        std::string line;
        for (const auto& a : args) line += " " + a;
        ADD_FAILURE() << "docker" << line << " failed: " << (r ? r->err : r.error().message());
        return {};
    }
    return trim_copy(r->out);
}

std::string Dockerd::import_image(const fs::path& root_or_tar, const std::string& tag,
                                  const std::vector<std::string>& changes) const {
    fs::path tar = root_or_tar;
    if (fs::is_directory(root_or_tar)) {
        tar = m_root / fmt::format("import-{}.tar", std::hash<std::string>{}(tag));
        auto r = run_capture({"tar", "-C", root_or_tar.string(), "--numeric-owner", "-cf", tar.string(), "."});
        if (!r || r->code != 0) {
            ADD_FAILURE() << "tar of " << root_or_tar << " failed: " << (r ? r->err : r.error().message());
            return {};
        }
    }
    std::vector<std::string> args = {"import"};
    for (const auto& c : changes) {
        args.push_back("--change");
        args.push_back(c);
    }
    args.push_back(tar.string());
    args.push_back(tag);
    auto id = docker_ok(args);
    if (tar != root_or_tar) {
        std::error_code ec;
        fs::remove(tar, ec);
    }
    return id;
}

std::string Dockerd::run_container(const std::string& name, const std::string& image,
                                   const std::vector<std::string>& cmd,
                                   const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"run", "-d", "--name", name};
    bool has_network = std::find(extra.begin(), extra.end(), "--network") != extra.end() ||
                       std::any_of(extra.begin(), extra.end(), [](const auto& a) { return a.starts_with("--network="); });
    if (!has_network) {
        args.push_back("--network");
        args.push_back("none");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(image);
    args.insert(args.end(), cmd.begin(), cmd.end());
    return docker_ok(args);
}

void Dockerd::remove_container(const std::string& name) const { (void)docker({"rm", "-f", name}); }

bool Dockerd::wait_state(const std::string& name, const std::string& state) const {
    for (int i = 0; i < 600; ++i) {
        auto r = docker({"inspect", "--format", "{{.State.Status}}", name});
        if (r && r->code == 0 && trim_copy(r->out) == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string busybox_static_path() {
    for (const char* p : {"/bin/busybox", "/usr/bin/busybox"}) {
        if (!fs::exists(p)) continue;
        // Debian's busybox package is dynamic; only busybox-static runs in an empty root.
        auto r = run_capture({"file", "-L", p});
        if (r && r->out.find("dynamically linked") != std::string::npos) continue;
        return p;
    }
    return {};
}

bool build_busybox_root(const fs::path& dir) {
    auto busybox = busybox_static_path();
    if (busybox.empty()) return false;
    for (const char* sub : {"bin", "etc", "tmp", "proc", "sys", "dev", "root", "var/log"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "tmp", fs::perms::all | fs::perms::sticky_bit);
    fs::copy_file(busybox, dir / "bin/busybox", fs::copy_options::overwrite_existing);
    fs::permissions(dir / "bin/busybox", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
    auto list = run_capture({busybox, "--list"});
    if (!list || list->code != 0) return false;
    std::istringstream names(list->out);
    std::string name;
    while (std::getline(names, name)) {
        name = trim_copy(name);
        if (name.empty() || name == "busybox" || name.find('/') != std::string::npos) continue;
        std::error_code ec;
        fs::create_symlink("busybox", dir / "bin" / name, ec);
    }
    std::ofstream(dir / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n";
    std::ofstream(dir / "etc/group") << "root:x:0:\nnogroup:x:65534:\n";
    return true;
}

std::string busybox_image(const Dockerd& engine, const std::string& tag) {
    TempDir root;
    if (!build_busybox_root(root.path())) {
        ADD_FAILURE() << "busybox-static is not installed";
        return {};
    }
    if (engine.import_image(root.path(), tag, {"CMD [\"sh\"]", "ENV PATH=/bin"}).empty()) return {};
    return tag;
}

}  // namespace vornik::test
