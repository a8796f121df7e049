// vornik_fuzz: a seeded mutation loop over the targets of fuzz.hpp, for GCC builds
// without a coverage-guided engine. It first feeds every seed of the corpus as it is
// (earlier findings are kept there as regression inputs), then mutated copies of them:
// bit flips, byte changes, cut, repeated and spliced ranges, boundary numbers, and
// words taken from the seeds. A crash or a hang saves the input that caused it.
// Nothing in it depends on the machine or the time: the same seeds and the same --seed
// give the same inputs in the same order everywhere (the closing line's digest of them
// shows it), so a run under ctest finds the same on every machine or nothing.
// Coverage-guided fuzzing under the sanitizers is libfuzzer.cpp's build (scripts/fuzz).
//
//   vornik_fuzz list
//   vornik_fuzz listed NAME...   (fails unless the names are exactly the targets)
//   vornik_fuzz NAME --corpus DIR [--runs N] [--seconds S] [--seed N] [--crashes DIR]
//   vornik_fuzz NAME --replay FILE...
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"

namespace fs = std::filesystem;

namespace {

// What the signal handlers need, prepared before any input runs.
const char* g_current = nullptr;
std::size_t g_current_size = 0;
char g_crash_path[4096] = {};
char g_hang_path[4096] = {};

void write_current(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t off = 0;
    while (off < g_current_size) {
        ssize_t n = ::write(fd, g_current + off, g_current_size - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void say(const char* a, const char* b = "") {
    (void)!::write(2, a, std::strlen(a));
    (void)!::write(2, b, std::strlen(b));
    (void)!::write(2, "\n", 1);
}

void on_crash(int sig) {
    write_current(g_crash_path);
    say("vornik_fuzz: the input that crashed is saved as ", g_crash_path);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void on_hang(int) {
    write_current(g_hang_path);
    say("vornik_fuzz: an input ran past the per-input limit; saved as ", g_hang_path);
    ::_exit(3);
}

// The per-input limit counts the processor time the process spends, so a loaded
// machine does not turn a slow input into a finding; an input that waits without
// working is ended by a wall-clock limit ten times as long.
void limit_input(unsigned seconds) {
    itimerval t{};
    t.it_value.tv_sec = seconds;
    ::setitimer(ITIMER_PROF, &t, nullptr);
    ::alarm(seconds ? seconds * 10 : 0);
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class Mutator {
public:
    Mutator(std::uint64_t seed, const std::vector<std::string>& seeds, std::size_t max_len)
        : m_rng(seed), m_seeds(seeds), m_max(max_len) {
        // Words of the seeds (runs of letters, digits and a few marks) make a dictionary,
        // so mutations can insert keywords the parser knows.
        std::set<std::string> words;
        for (const auto& s : seeds) {
            std::string w;
            for (char c : s) {
                if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '"' || c == ':') {
                    w += c;
                } else {
                    if (w.size() >= 2 && w.size() <= 32) words.insert(w);
                    w.clear();
                }
            }
            if (w.size() >= 2 && w.size() <= 32) words.insert(w);
        }
        m_words.assign(words.begin(), words.end());
    }

    std::string next() {
        std::string s = m_seeds.empty() ? std::string() : m_seeds[pick(m_seeds.size())];
        int rounds = 1 + static_cast<int>(pick(6));
        for (int i = 0; i < rounds; ++i) mutate(s);
        if (s.size() > m_max) s.resize(m_max);
        return s;
    }

private:
    // The engine's output is fixed by the standard; a distribution's use of it is not, so
    // the numbers are taken from it directly.
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(m_rng() % n); }

    void mutate(std::string& s) {
        static const std::uint64_t kBoundaries[] = {0,      1,      0x7f,    0x80,       0xff,       0x100,      0x7fff,
                                                    0x8000, 0xffff, 0x10000, 0x7fffffff, 0x80000000, 0xffffffff, ~0ULL};
        std::size_t at = pick(s.size() + 1);
        switch (pick(10)) {
            case 0:  // flip a bit
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1:  // any byte
                if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
                break;
            case 2: {  // insert random bytes
                std::string ins(1 + pick(8), '\0');
                for (auto& c : ins) c = static_cast<char>(pick(256));
                s.insert(at, ins);
                break;
            }
            case 3:  // cut a range
                if (!s.empty()) s.erase(pick(s.size()), 1 + pick(std::min<std::size_t>(s.size(), 64)));
                break;
            case 4: {  // repeat a range
                if (s.empty()) break;
                std::size_t from = pick(s.size()), len = 1 + pick(std::min<std::size_t>(s.size() - from, 64));
                std::string piece = s.substr(from, len);
                std::size_t times = 1 + pick(pick(2) ? 4 : 200);
                std::string rep;
                for (std::size_t i = 0; i < times; ++i) rep += piece;
                s.insert(at, rep);
                break;
            }
            case 5: {  // a boundary number, big or little endian, 1 to 8 bytes
                std::uint64_t v = kBoundaries[pick(std::size(kBoundaries))];
                std::size_t width = std::size_t{1} << pick(4);
                std::string bytes(width, '\0');
                bool big = pick(2);
                for (std::size_t i = 0; i < width; ++i)
                    bytes[big ? width - 1 - i : i] = static_cast<char>((v >> (8 * i)) & 0xff);
                if (at + width <= s.size() && pick(2))
                    s.replace(at, width, bytes);
                else
                    s.insert(at, bytes);
                break;
            }
            case 6: {  // a decimal number
                static const char* kNumbers[] = {"0",
                                                 "-1",
                                                 "65535",
                                                 "65536",
                                                 "4294967295",
                                                 "4294967296",
                                                 "18446744073709551616",
                                                 "1e999",
                                                 "-0",
                                                 "00000000000000000001"};
                s.insert(at, kNumbers[pick(std::size(kNumbers))]);
                break;
            }
            case 7:  // a word of the seeds
                if (!m_words.empty()) s.insert(at, m_words[pick(m_words.size())]);
                break;
            case 8: {  // splice with another seed
                if (m_seeds.empty()) break;
                const auto& other = m_seeds[pick(m_seeds.size())];
                std::size_t from = pick(other.size() + 1);
                s = s.substr(0, at) + other.substr(from);
                break;
            }
            default: {  // a structural byte
                static const char kMarks[] = {'\n', '\r', '\0', '=', '"',  '\\', '{', '}',    '[',
                                              ']',  ',',  ':',  ' ', '\t', '%',  '#', '\xff', '\xc3'};
                s.insert(at, 1, kMarks[pick(sizeof kMarks)]);
                break;
            }
        }
    }

    std::mt19937_64 m_rng;
    const std::vector<std::string>& m_seeds;
    std::size_t m_max;
    std::vector<std::string> m_words;
};

int usage() {
    std::fprintf(stderr,
                 "usage: vornik_fuzz list\n"
                 "       vornik_fuzz NAME --corpus DIR [--runs N] [--seconds S] [--seed N] [--crashes DIR]\n"
                 "       vornik_fuzz NAME --replay FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vornik::fuzz;
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return usage();
    std::string name = argv[1];
    if (name == "list") {
        for (const auto& [n, t] : targets()) std::printf("%s\n", n.c_str());
        return 0;
    }
    if (name == "listed") {
        // The names ctest runs, against the targets there are: none left out, none stale.
        std::set<std::string> listed(argv + 2, argv + argc);
        int missing = 0;
        for (const auto& [n, t] : targets())
            if (!listed.erase(n)) std::fprintf(stderr, "vornik_fuzz: the target %s has no ctest entry\n", n.c_str()), ++missing;
        for (const auto& n : listed) std::fprintf(stderr, "vornik_fuzz: no target %s\n", n.c_str()), ++missing;
        return missing ? 1 : 0;
    }
    auto found = targets().find(name);
    if (found == targets().end()) {
        std::fprintf(stderr, "vornik_fuzz: no target %s\n", name.c_str());
        return 2;
    }
    std::string corpus, crashes = ".";
    std::uint64_t runs = 0, seed = 1;
    double seconds = 0;
    unsigned per_input = 20;
    std::size_t max_len = 64 * 1024;
    std::vector<std::string> replay;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--corpus")
            corpus = value();
        else if (a == "--runs")
            runs = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--seconds")
            seconds = std::strtod(value().c_str(), nullptr);
        else if (a == "--seed")
            seed = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--crashes")
            crashes = value();
        else if (a == "--max-len")
            max_len = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--per-input")
            per_input = static_cast<unsigned>(std::strtoul(value().c_str(), nullptr, 10));
        else if (a == "--replay") {
            while (i + 1 < argc) replay.push_back(argv[++i]);
        } else
            return usage();
    }

    std::snprintf(g_crash_path, sizeof g_crash_path, "%s/crash-%s", crashes.c_str(), name.c_str());
    std::snprintf(g_hang_path, sizeof g_hang_path, "%s/hang-%s", crashes.c_str(), name.c_str());
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_crash);
    ::signal(SIGALRM, on_hang);
    ::signal(SIGPROF, on_hang);

    const Target& target = found->second;
    std::uint64_t done = 0;
    std::uint64_t digest = 0xcbf29ce484222325ULL;  // FNV-1a over every input and its length
    auto feed = [&](const std::string& input) -> bool {
        for (unsigned char c : input) digest = (digest ^ c) * 0x100000001b3ULL;
        digest = (digest ^ input.size()) * 0x100000001b3ULL;
        g_current = input.data();
        g_current_size = input.size();
        limit_input(per_input);
        try {
            target(input);
        } catch (const std::exception& e) {
            limit_input(0);
            write_current(g_crash_path);
            std::fprintf(stderr, "vornik_fuzz: %s let an exception escape (%s); the input is saved as %s\n",
                         name.c_str(), e.what(), g_crash_path);
            return false;
        }
        limit_input(0);
        ++done;
        return true;
    };

    if (!replay.empty()) {
        for (const auto& f : replay)
            if (!feed(read_file(f))) return 1;
        std::printf("%s: %zu inputs replayed\n", name.c_str(), replay.size());
        return 0;
    }

    std::vector<std::string> seeds;
    if (!corpus.empty() && fs::is_directory(corpus)) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(corpus))
            if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) seeds.push_back(read_file(f));
    }
    for (const auto& s : seeds)
        if (!feed(s)) return 1;

    Mutator mutator(seed, seeds, max_len);
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::uint64_t mutated = 0;
    while ((runs && mutated < runs) || (seconds > 0 && elapsed() < seconds)) {
        if (!feed(mutator.next())) return 1;
        ++mutated;
    }
    std::printf("%s: %zu seeds and %llu mutated inputs (seed %llu, inputs %016llx) in %.1f s, no finding\n", name.c_str(),
                seeds.size(), static_cast<unsigned long long>(mutated), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(digest), elapsed());
    return 0;
}
