// Every test of this binary works in its own configuration directory, set before
// anything reads it (the directory is read once per process).
#include <cstdlib>
#include <string>

namespace {
const bool kConfigDirSet = [] {
    std::string tmpl = "/tmp/vornik-term-test-XXXXXX";
    if (char* d = ::mkdtemp(tmpl.data())) ::setenv("VORNIK_CONFIG_DIR", d, 1);
    return true;
}();
}  // namespace
