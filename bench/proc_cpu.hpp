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

// User plus system seconds of `root` and every process below it, the ones already
// ended and waited for included (their parents hold those). `processes`, when given,
// gets how many processes the tree has now.
inline double tree_cpu_seconds(pid_t root, int* processes = nullptr) {
    struct Stat {
        pid_t parent = 0;
        double seconds = 0;
    };
    std::map<pid_t, Stat> all;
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
        Stat s;
        double ticks = 0;
        for (int i = 3; i <= 17 && rest >> field; ++i) {
            if (i == 4) s.parent = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
            if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime, cutime, cstime
        }
        s.seconds = ticks / tick;
        all[static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10))] = s;
    }
    double sum = 0;
    if (processes) *processes = 0;
    for (auto& [pid, s] : all) {
        for (pid_t p = pid; p > 1;) {
            if (p == root) {
                sum += s.seconds;
                if (processes) ++*processes;
                break;
            }
            auto it = all.find(p);
            if (it == all.end()) break;
            p = it->second.parent;
        }
    }
    return sum;
}

}  // namespace vornik::bench
