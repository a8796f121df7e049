#include "host/host.hpp"

#include <cstdio>

namespace vornik::host {

void HeadlessHost::show_blocking_message(std::string_view title, std::string_view text) {
    std::string line = std::string(title) + ": " + std::string(text) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace vornik::host
