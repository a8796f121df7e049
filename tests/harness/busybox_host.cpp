#include "harness/busybox_host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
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

std::atomic<int> g_bb_serial{0};

}  // namespace

fs::path openrc_debs_dir() {
    fs::path dir = std::getenv("VORNIK_OPENRC_DEBS") ? fs::path(std::getenv("VORNIK_OPENRC_DEBS"))
                                                      : fs::path("/var/cache/vornik-test/openrc");
    std::error_code ec;
    int found = 0;
    for (const char* name : {"openrc_", "librc1_", "libeinfo1_"})
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().filename().string().starts_with(name) && e.path().extension() == ".deb") {
                ++found;
                break;
            }
    return found == 3 ? dir : fs::path();
}

std::unique_ptr<BusyboxHost> BusyboxHost::start(const Dockerd& engine) {
    auto debs = openrc_debs_dir();
    auto busybox = busybox_static_path();
    if (debs.empty() || busybox.empty()) {
        ADD_FAILURE() << "the OpenRC packages (scripts/install-deps.sh) or busybox-static are missing";
        return nullptr;
    }
    std::unique_ptr<BusyboxHost> h(new BusyboxHost(engine));
    const auto dir = h->m_dir.path();
    const auto stage = dir / "stage";
    fs::create_directories(stage / "etc/ssh");
    run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vornik-test", "-f", (dir / "id_ed25519").string()});
    run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (stage / "etc/ssh/host_key").string()});
    h->m_port = free_loopback_port();
    std::ifstream pub(dir / "id_ed25519.pub");
    put_root_file(stage / "etc/ssh/authorized_keys", std::string(std::istreambuf_iterator<char>(pub), {}));
    put_root_file(stage / "etc/ssh/sshd_config",
           fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey /etc/ssh/host_key\nAuthorizedKeysFile /etc/ssh/authorized_keys\n"
                       "UsePAM no\nStrictModes no\nPermitRootLogin yes\nPasswordAuthentication no\nLogLevel ERROR\n"
                       // sshd's own SFTP server: the image has no sftp-server program.
                       "Subsystem sftp internal-sftp\n"
                       // OpenRC's tools live in /sbin, which sshd's default PATH for a user lacks.
                       "Match User {}\n    SetEnv PATH=/usr/sbin:/usr/bin:/sbin:/bin\n",
                       h->m_port, kPlainUser));
    // "*": no password, yet not locked (sshd without PAM refuses a locked account even a key).
    put_root_file(stage / "etc/passwd",
           fmt::format("root:x:0:0:root:/root:/bin/sh\nsshd:x:100:65534::/run/sshd:/bin/false\n"
                       "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n{0}:x:2001:2001::/home/{0}:/bin/sh\n",
                       kPlainUser));
    put_root_file(stage / "etc/group", fmt::format("root:x:0:\nnogroup:x:65534:\n{}:x:2001:\n", kPlainUser));
    put_root_file(stage / "etc/shadow",
           fmt::format("root:*:19000:0:99999:7:::\nsshd:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n"
                       "{}:*:19000:0:99999:7:::\n",
                       kPlainUser),
           0640);
    fs::create_directories(stage / "home" / kPlainUser);
    ::chown((stage / "home" / kPlainUser).c_str(), 2001, 2001);
    put_root_file(stage / "etc/rc.conf", "rc_sys=\"docker\"\nrc_controller_cgroups=\"NO\"\n");
    put_root_file(stage / "etc/insserv.conf", "");
    put_root_file(stage / "etc/init.d/sshd",
           "#!/sbin/openrc-run\ndescription=\"OpenSSH server\"\ncommand=/usr/sbin/sshd\n"
           "command_args=\"-D -f /etc/ssh/sshd_config\"\nsupervisor=supervise-daemon\nstart_pre() { mkdir -p /run/sshd; }\n",
           0755);
    put_root_file(stage / "etc/init.d" / kDemoService,
           "#!/sbin/openrc-run\ndescription=\"A service that runs until stopped\"\ncommand=/bin/sleep\ncommand_args=100000\n"
           "supervisor=supervise-daemon\n",
           0755);
    put_root_link(stage / "etc/runlevels/default/sshd", "/etc/init.d/sshd");
    put_root_link(stage / "etc/runlevels/default" / kDemoService, std::string("/etc/init.d/") + kDemoService);

    auto tar = dir / "root.tar";
    std::string script = std::string(VORNIK_TEST_SOURCE_DIR) + "/harness/busybox_root.sh";
    auto built = run_capture({"env", "BUSYBOX=" + busybox, "sh", script, tar.string(), debs.string(), stage.string()}, {}, std::chrono::milliseconds(600000));
    if (!built || built->code != 0) {
        ADD_FAILURE() << "the BusyBox root could not be built: " << (built ? built->err : built.error().message());
        return nullptr;
    }
    h->m_name = fmt::format("vornik-busybox-{}-{}", ::getpid(), g_bb_serial++);
    const auto image = fmt::format("vornik-openrc:{}", h->m_name);
    if (engine.import_image(tar, image).empty()) return nullptr;
    std::error_code ec;
    fs::remove(tar, ec);
    if (engine.run_container(h->m_name, image, {"/sbin/openrc-init"}, {"--network", "host", "--tmpfs", "/run"}).empty())
        return nullptr;
    for (int i = 0; i < 600; ++i) {
        int s = connect_loopback(h->m_port, std::chrono::milliseconds(2000));
        if (s >= 0) {
            ::close(s);
            // sshd answers before OpenRC has finished the runlevel: tests read the demo
            // service as "started", so wait for OpenRC to mark both services so.
            for (int j = 0; j < 600; ++j) {
                auto up = h->exec({"sh", "-c", std::string("test -e /run/openrc/started/sshd && test -e /run/openrc/started/") + kDemoService});
                if (up && up->code == 0) return h;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ADD_FAILURE() << "OpenRC in the container did not start its services";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto logs = engine.docker({"logs", h->m_name});
    ADD_FAILURE() << "the container's sshd does not answer on port " << h->m_port << ": " << (logs ? logs->out + logs->err : "");
    return nullptr;
}

BusyboxHost::~BusyboxHost() {
    if (!m_name.empty()) m_engine.remove_container(m_name);
}

Result<Output> BusyboxHost::exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> args = {"exec", m_name};
    args.insert(args.end(), argv.begin(), argv.end());
    return m_engine.docker(args);
}

std::string BusyboxHost::exec_ok(const std::vector<std::string>& argv) const {
    auto r = exec(argv);
    if (!r || r->code != 0) {
        ADD_FAILURE() << argv[0] << " in the container failed: " << (r ? r->out + r->err : r.error().message());
        return {};
    }
    auto out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

ssh::ConnectParams busybox_host_login(const BusyboxHost& host, const std::string& user) {
    ssh::ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(host.port());
    p.user = user;
    p.auth = ssh::AuthType::Key;
    p.auth_type_text = "key";
    p.key_path = host.client_key();
    return p;
}

}  // namespace vornik::test
