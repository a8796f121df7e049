// The entry libFuzzer calls, for the coverage-guided build (tests/fuzz/CMakeLists.txt):
// one program holds every target of fuzz.hpp and VORNIK_FUZZ_TARGET names the one to
// run. A broken promise or an exception that escapes a target aborts, which libFuzzer
// reports and saves as a crash, the same findings the GCC driver stops on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "fuzz/fuzz.hpp"

namespace {
const vornik::fuzz::Target* g_target = nullptr;
const char* g_name = "";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using vornik::fuzz::targets;
    const char* name = std::getenv("VORNIK_FUZZ_TARGET");
    auto found = name ? targets().find(name) : targets().end();
    if (found == targets().end()) {
        std::fprintf(stderr, "VORNIK_FUZZ_TARGET names the target to run; one of:\n");
        for (const auto& [n, t] : targets()) std::fprintf(stderr, "  %s\n", n.c_str());
        std::exit(2);
    }
    g_target = &found->second;
    g_name = found->first.c_str();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (*g_target)(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const vornik::fuzz::Violation& v) {
        std::fprintf(stderr, "%s: %s\n", g_name, v.what());
        std::abort();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s let an exception escape: %s\n", g_name, e.what());
        std::abort();
    }
    return 0;
}
