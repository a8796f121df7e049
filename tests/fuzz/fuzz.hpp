// The fuzzing harnesses of the parsers of outside bytes: each target takes one input
// and runs it through a parser the way outside bytes reach it. A target never checks
// results beyond the parser's own promises; a crash, a hang or an escaping exception
// is the finding. `vornik_fuzz` (driver.cpp) mutates each target's seeds in
// tests/fuzz/corpus/<name>/ and feeds them in.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornik::fuzz {

using Target = std::function<void(std::string_view input)>;

inline std::map<std::string, Target>& targets() {
    static std::map<std::string, Target> all;
    return all;
}

struct Register {
    Register(const char* name, Target t) { targets().emplace(name, std::move(t)); }
};

// A broken promise of a parser (a result it says it never gives).
struct Violation : std::logic_error {
    using std::logic_error::logic_error;
};

inline void require(bool ok, const char* what) {
    if (!ok) throw Violation(what);
}

// A private home, roaming and configuration folder for the targets that read files
// (set up on first use, removed at exit).
const std::filesystem::path& private_home();

}  // namespace vornik::fuzz

#define VORNIK_FUZZ_CONCAT2(a, b) a##b
#define VORNIK_FUZZ_CONCAT(a, b) VORNIK_FUZZ_CONCAT2(a, b)
#define VORNIK_FUZZ_TARGET(name)                                                    \
    static void VORNIK_FUZZ_CONCAT(fuzz_target_, __LINE__)(std::string_view input); \
    static ::vornik::fuzz::Register VORNIK_FUZZ_CONCAT(fuzz_register_, __LINE__)(   \
        name, VORNIK_FUZZ_CONCAT(fuzz_target_, __LINE__));                          \
    static void VORNIK_FUZZ_CONCAT(fuzz_target_, __LINE__)(std::string_view input)
