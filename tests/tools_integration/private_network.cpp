// The tools' integration tests run in a network namespace of their own (as root):
// only `lo`, with /etc/resolv.conf pointing at a dnsmasq the tests start on
// 127.0.0.1:53 and /etc/hosts of their own bind-mounted, so no lookup leaves the
// machine. Before main, the process re-runs itself inside `unshare -n -m`.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> out;
    std::string cur;
    for (char c : all) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

__attribute__((constructor)) void enter_private_network() {
    if (std::getenv("VORNIK_TOOLS_NETNS")) {
        // The re-run process removes the folder of its resolv.conf and hosts at exit.
        std::atexit([] {
            std::error_code ec;
            if (const char* dir = std::getenv("VORNIK_TOOLS_NETNS")) std::filesystem::remove_all(dir, ec);
        });
        return;
    }
    if (::geteuid() != 0) return;
    if (::access("/usr/bin/unshare", X_OK) != 0) return;
    char tmpl[] = "/tmp/vornik-netns-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    std::string dir = tmpl;
    ::chmod(dir.c_str(), 0755);
    std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n";
    std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n::1 localhost ip6-localhost\n::1 dual.test\n127.0.0.1 dual.test\n"
                                     "127.0.0.1 srv1\n";
    ::setenv("VORNIK_TOOLS_NETNS", dir.c_str(), 1);
    auto args = own_arguments();
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> argv = {"unshare", "-n", "-m", "--", "/bin/sh", "-c",
                                     "ip link set lo up && mount --bind \"$VORNIK_TOOLS_NETNS/resolv.conf\" /etc/resolv.conf && "
                                     "mount --bind \"$VORNIK_TOOLS_NETNS/hosts\" /etc/hosts && exec \"$@\"",
                                     "sh", self};
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i]);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv("/usr/bin/unshare", raw.data());
    // Without a namespace the tests run on loopback as they are; the lookups that need
    // the private resolver skip.
    ::unsetenv("VORNIK_TOOLS_NETNS");
}

}  // namespace
