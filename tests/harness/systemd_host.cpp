#include "harness/systemd_host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness/loopback.hpp"
#include "harness/root_files.hpp"
#include "harness/sshd.hpp"

#ifndef VORNIK_TEST_SOURCE_DIR
#define VORNIK_TEST_SOURCE_DIR ""
#endif

namespace vornik::test {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> file_lines(const char* path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The system accounts of this machine (those its packages' install scripts made, sshd
// and messagebus among them) and our three users.
void write_accounts(const fs::path& root, const std::string& hash) {
    std::string passwd, group, shadow, gshadow;
    const char* users[] = {SystemdHost::kPlainUser, SystemdHost::kSudoUser, SystemdHost::kNoPasswordUser};
    for (const auto& line : file_lines("/etc/passwd")) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, ':');) f.push_back(x);
        if (f.size() < 7) continue;
        int uid = std::atoi(f[2].c_str());
        if (uid >= 1000 && f[0] != "nobody") continue;
        passwd += line + "\n";
        // "*": no password; "!" would lock the account for keys too (sshd without PAM).
        shadow += fmt::format("{}:*:19000:0:99999:7:::\n", f[0]);
    }
    for (const auto& line : file_lines("/etc/group")) {
        auto name = line.substr(0, line.find(':'));
        auto rest = line.substr(line.find(':') + 1);
        auto gid_text = rest.substr(rest.find(':') + 1);
        int gid = std::atoi(gid_text.c_str());
        if (gid >= 1000 && name != "nogroup") continue;
        // Members of this machine's groups are not the container's. The sudoer is the
        // host's administrator: it reads the journal too.
        auto head = line.substr(0, line.rfind(':') + 1);
        group += head + (name == "sudo" || name == "systemd-journal" ? SystemdHost::kSudoUser : "") + "\n";
        gshadow += name + ":*::\n";
    }
    int id = 2001;
    for (const char* u : users) {
        passwd += fmt::format("{0}:x:{1}:{1}::/home/{0}:/bin/sh\n", u, id);
        group += fmt::format("{}:x:{}:\n", u, id);
        shadow += fmt::format("{}:{}:19000:0:99999:7:::\n", u, hash);
        gshadow += fmt::format("{}:*::\n", u);
        fs::create_directories(root / "home" / u);
        ::chown((root / "home" / u).c_str(), id, id);
        ++id;
    }
    put_root_file(root / "etc/passwd", passwd);
    put_root_file(root / "etc/group", group);
    put_root_file(root / "etc/shadow", shadow, 0640);
    put_root_file(root / "etc/gshadow", gshadow, 0640);
}

std::string random_machine_id() {
    std::random_device rd;
    std::string id;
    for (int i = 0; i < 32; ++i) id += "0123456789abcdef"[rd() % 16];
    return id + "\n";
}

std::atomic<int> g_serial{0};

}  // namespace

std::unique_ptr<SystemdHost> SystemdHost::start(const Dockerd& engine) {
    if (!fs::exists("/usr/lib/systemd/systemd") || !fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/sudo") ||
        !fs::exists("/usr/lib/polkit-1/polkitd") || !fs::exists("/usr/bin/dbus-daemon")) {
        ADD_FAILURE() << "systemd, sshd, sudo, polkitd or dbus is not installed";
        return nullptr;
    }
    std::unique_ptr<SystemdHost> h(new SystemdHost(engine));
    const auto dir = h->m_dir.path();
    const auto stage = dir / "stage";
    fs::create_directories(stage);
    run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vornik-test", "-f", (dir / "id_ed25519").string()});
    fs::create_directories(stage / "etc/ssh");
    run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (stage / "etc/ssh/ssh_host_ed25519_key").string()});
    h->m_port = free_loopback_port();
    auto hash = run_ok({"openssl", "passwd", "-6", kPassword});
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    write_accounts(stage, hash);
    put_root_file(stage / "etc/machine-id", random_machine_id(), 0444);
    put_root_file(stage / "etc/sudoers.d/nopasswd", fmt::format("{} ALL=(ALL) NOPASSWD: ALL\n", kNoPasswordUser), 0440);
    std::ifstream pub(dir / "id_ed25519.pub");
    put_root_file(stage / "etc/ssh/vornik_authorized_keys", std::string(std::istreambuf_iterator<char>(pub), {}));
    // PAM stays off for sshd: the container's logind and its sessions are not under test.
    put_root_file(stage / "etc/ssh/sshd_config",
             fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey /etc/ssh/ssh_host_ed25519_key\n"
                         "AuthorizedKeysFile /etc/ssh/vornik_authorized_keys\nUsePAM no\nStrictModes no\n"
                         "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPermitRootLogin yes\n"
                         "AllowTcpForwarding yes\nSubsystem sftp internal-sftp\nLogLevel ERROR\n",
                         h->m_port));
    const auto units = stage / "etc/systemd/system";
    put_root_file(units / fmt::format("{}.service", kFailingUnit),
             "[Unit]\nDescription=A service that fails at start\n[Service]\nType=oneshot\nExecStart=/bin/false\n"
             "[Install]\nWantedBy=multi-user.target\n");
    put_root_file(units / fmt::format("{}.service", kDemoUnit),
             "[Unit]\nDescription=A service that runs until stopped\n[Service]\nExecStart=/bin/sleep infinity\n"
             "[Install]\nWantedBy=multi-user.target\n");
    for (std::string u : {std::string(kFailingUnit) + ".service", std::string(kDemoUnit) + ".service"})
        put_root_link(units / "multi-user.target.wants" / u, "/etc/systemd/system/" + u);
    put_root_link(units / "multi-user.target.wants/ssh.service", "/lib/systemd/system/ssh.service");
    // The container shares this machine's network and kernel: nothing in it may set up
    // interfaces, load modules or remount; the first-boot wizard waits for a console.
    // sshd runs as its own service on our port, not behind the socket on port 22.
    for (const char* masked : {"systemd-networkd.service", "systemd-networkd.socket", "systemd-network-generator.service",
                               "systemd-modules-load.service", "systemd-remount-fs.service", "systemd-firstboot.service",
                               "ssh.socket", "systemd-timesyncd.service", "getty@tty1.service", "console-getty.service"})
        put_root_link(units / masked, "/dev/null");

    std::string script = std::string(VORNIK_TEST_SOURCE_DIR) + "/harness/systemd_root.sh";
    auto tar = dir / "root.tar";
    auto built = run_capture({"sh", script, tar.string(), stage.string()}, {}, std::chrono::milliseconds(600000));
    if (!built || built->code != 0) {
        ADD_FAILURE() << "the systemd root could not be built: " << (built ? built->err : built.error().message());
        return nullptr;
    }
    h->m_name = fmt::format("vornik-systemd-{}-{}", ::getpid(), g_serial++);
    const auto image = fmt::format("vornik-systemd:{}", h->m_name);
    if (engine.import_image(tar, image, {"ENV container=docker"}).empty()) return nullptr;
    std::error_code ec;
    fs::remove(tar, ec);
    // This machine lacks CAP_SYS_RESOURCE, so --privileged fails in runc: every other
    // capability, no seccomp or AppArmor profile, the cgroup tree writable for systemd.
    auto id = engine.run_container(h->m_name, image, {"/usr/lib/systemd/systemd"},
                                   {"--network", "host", "--cap-add", "ALL", "--cap-drop", "SYS_RESOURCE", "--security-opt",
                                    "seccomp=unconfined", "--security-opt", "apparmor=unconfined", "-v",
                                    "/sys/fs/cgroup:/sys/fs/cgroup:rw", "--tmpfs", "/run", "--tmpfs", "/run/lock", "-e",
                                    "container=docker", "--stop-signal", "SIGRTMIN+3"});
    if (id.empty()) return nullptr;
    // Boot is over when systemd says so (degraded: the failing unit); sshd then listens.
    auto boot = h->exec({"systemctl", "is-system-running", "--wait"});
    if (!boot) {
        ADD_FAILURE() << "systemd did not finish booting: " << boot.error().message();
        return nullptr;
    }
    // The port was free when it was picked, seconds before the container's sshd bound it;
    // another test's server may have taken it meanwhile, and a connect would then reach
    // that one (a foreign sshd answers as if it were ours, or drops us before its greeting).
    // The service's own state says whether ours listens; if not, it gets another port.
    for (int attempt = 0;; ++attempt) {
        auto state = h->exec({"systemctl", "is-active", "ssh.service"});
        if (state && state->out.starts_with("active")) break;
        if (attempt == 5) {
            auto status = h->exec({"systemctl", "status", "ssh.service", "--no-pager"});
            ADD_FAILURE() << "the container's sshd did not start on a free port: " << (status ? status->out : "");
            return nullptr;
        }
        h->m_port = free_loopback_port();
        h->exec({"sed", "-i", fmt::format("s/^Port .*/Port {}/", h->m_port), "/etc/ssh/sshd_config"});
        h->exec({"systemctl", "restart", "ssh.service"});
    }
    for (int i = 0; i < 400; ++i) {
        int s = connect_loopback(h->m_port, std::chrono::milliseconds(2000));
        if (s >= 0) {
            ::close(s);
            return h;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto status = h->exec({"systemctl", "status", "ssh.service", "--no-pager"});
    ADD_FAILURE() << "the container's sshd does not answer on port " << h->m_port << ": " << (status ? status->out : "");
    return nullptr;
}

SystemdHost::~SystemdHost() {
    if (!m_name.empty()) m_engine.remove_container(m_name);
}

Result<Output> SystemdHost::exec(const std::vector<std::string>& argv, const std::string& user) const {
    std::vector<std::string> args = {"exec"};
    if (!user.empty()) args.insert(args.end(), {"-u", user});
    args.push_back(m_name);
    args.insert(args.end(), argv.begin(), argv.end());
    return m_engine.docker(args);
}

std::string SystemdHost::exec_ok(const std::vector<std::string>& argv, const std::string& user) const {
    auto r = exec(argv, user);
    if (!r || r->code != 0) {
        ADD_FAILURE() << argv[0] << " in the container failed: " << (r ? r->out + r->err : r.error().message());
        return {};
    }
    auto out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

ssh::ConnectParams systemd_host_login(const SystemdHost& host, const std::string& user) {
    ssh::ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(host.port());
    p.user = user;
    if (user == "root") {
        p.auth = ssh::AuthType::Key;
        p.auth_type_text = "key";
        p.key_path = host.client_key();
    } else {
        p.auth = ssh::AuthType::Password;
        p.auth_type_text = "password";
        p.password = ssh::Secret(SystemdHost::kPassword);
    }
    return p;
}

}  // namespace vornik::test
