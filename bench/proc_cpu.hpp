// CPU time of a process tree, for benchmarks whose reference and subject share one
// server: the server's work for each side is part of what each side costs.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace vornik::bench {

// Every process now: its parent, and user plus system seconds with those of its ended
// and waited-for children (a scan of /proc).
struct ProcEntry {
    pid_t parent = 0;
    double seconds = 0;
};
inline std::map<pid_t, ProcEntry> proc_table() {
    std::map<pid_t, ProcEntry> all;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        ProcEntry s;
        double ticks = 0;
        for (int i = 3; i <= 17 && rest >> field; ++i) {
            if (i == 4) s.parent = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
            if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime, cutime, cstime
        }
        s.seconds = ticks / tick;
        all[static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10))] = s;
    }
    return all;
}

// Whether `pid` is `root` or below it in `all`.
inline bool in_tree(const std::map<pid_t, ProcEntry>& all, pid_t pid, pid_t root) {
    for (pid_t p = pid; p > 1;) {
        if (p == root) return true;
        auto it = all.find(p);
        if (it == all.end()) return false;
        p = it->second.parent;
    }
    return false;
}

// User plus system seconds of `root` and every process below it, the ones already
// ended and waited for included (their parents hold those). `processes`, when given,
// gets how many processes the tree has now.
inline double tree_cpu_seconds(pid_t root, int* processes = nullptr) {
    const auto all = proc_table();
    double sum = 0;
    if (processes) *processes = 0;
    for (auto& [pid, s] : all)
        if (in_tree(all, pid, root)) {
            sum += s.seconds;
            if (processes) ++*processes;
        }
    return sum;
}

}  // namespace vornik::bench

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vornik::bench {

// User plus system seconds of one live process (its own, without its children's), or -1.
inline double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    auto close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The command name of a live process (its /proc comm), or "?".
inline std::string process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(in, name) || name.empty()) return "?";
    return name;
}

// The processes of the tree of `root`, itself included: walked down through each
// thread's list of children, which reads a few files of the tree's own instead of every
// process's (a watch that scanned all of /proc ten times a second spent as much CPU as
// a small-file upload's transfer thread, on the cores both sides run on); a scan of
// /proc where the kernel keeps no such lists.
inline std::vector<pid_t> tree_processes(pid_t root) {
    std::vector<pid_t> out;
    if (std::filesystem::exists("/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::getpid()) + "/children")) {
        std::vector<pid_t> todo{root};
        while (!todo.empty()) {
            pid_t p = todo.back();
            todo.pop_back();
            std::error_code ec;
            std::filesystem::directory_iterator tasks("/proc/" + std::to_string(p) + "/task", ec);
            if (ec) continue;  // gone meanwhile
            out.push_back(p);
            for (auto& t : tasks) {
                std::ifstream in(t.path() / "children");
                for (long child = 0; in >> child;) todo.push_back(static_cast<pid_t>(child));
            }
        }
        return out;
    }
    const auto all = proc_table();
    for (auto& [pid, s] : all)
        if (in_tree(all, pid, root)) out.push_back(pid);
    return out;
}

// The CPU a server's process tree spends while it lives, short-lived sessions included:
// a session's processes may be reaped without their time reaching any parent's total
// (sshd's), so the tree's members are found every 100 ms and sampled every 5 ms, and each
// counts with the last time it was seen at (its last few milliseconds may be missed).
class TreeCpuWatch {
public:
    explicit TreeCpuWatch(pid_t root) : m_root(root) {
        for (pid_t p : tree_processes(root)) {
            m_start[p] = m_last[p] = process_cpu_seconds(p);
            m_names[p] = process_name(p);
        }
        m_thread = std::thread([this] {
            for (int i = 0; !m_stop.load(); ++i) {
                if (i % 20 == 0)
                    for (pid_t p : tree_processes(m_root))
                        if (m_last.try_emplace(p, 0.0).second) m_names[p] = process_name(p);
                for (auto& [pid, s] : m_last) {
                    double now = process_cpu_seconds(pid);
                    if (now >= 0) s = now;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~TreeCpuWatch() { stop(); }
    // Seconds spent since the start by the processes seen.
    double stop() {
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
        }
        double sum = 0;
        for (auto& [pid, s] : m_last) {
            auto it = m_start.find(pid);
            sum += s - (it == m_start.end() ? 0.0 : it->second);
        }
        return sum;
    }
    // After `stop`: the seconds of `stop` split by the processes' names (sshd, sftp-server).
    std::map<std::string, double> by_name() const {
        std::map<std::string, double> out;
        for (auto& [pid, s] : m_last) {
            auto it = m_start.find(pid);
            auto name = m_names.find(pid);
            out[name == m_names.end() ? std::string("?") : name->second] += s - (it == m_start.end() ? 0.0 : it->second);
        }
        return out;
    }
    bool only_root_left() const { return tree_processes(m_root).size() <= 1; }
    // The seconds the sampling itself has taken so far (before `stop`): the caller's own
    // process spends them, not the server.
    double own_seconds() {
        clockid_t clock{};
        timespec t{};
        if (!m_thread.joinable() || ::pthread_getcpuclockid(m_thread.native_handle(), &clock) != 0 ||
            ::clock_gettime(clock, &t) != 0)
            return 0;
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }

private:
    pid_t m_root;
    std::map<pid_t, double> m_start, m_last;  // m_last: the sampling thread's until stop
    std::map<pid_t, std::string> m_names;    // the sampling thread's until stop
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace vornik::bench
