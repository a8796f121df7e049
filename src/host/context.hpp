// The configuration compiled into the program: identity, version and the package
// information. Built once at start, on its own thread, before any window exists.
#pragma once

#include <string>

#include "host/semver.hpp"

namespace vornik::host {

inline constexpr char kAppVersion[] = "1.5.4";
inline constexpr char kProductName[] = "Vornik";
inline constexpr char kIdentifier[] = "dev.vornik.app";

struct PackageInfo {
    std::string name;
    SemVer version;
    const char* authors = "Kavo";
    const char* description = "Vornik \u2014 desktop SSH/SFTP workstation";
    const char* crate_name = "vornik";
};

struct AppContext {
    std::string product_name;
    std::string version;     // the text form
    std::string identifier;
    PackageInfo package;
};

// Builds the context. Throws std::runtime_error when a fixed value does not parse
// (which the values of this build never do); the start-up turns that into exit 101.
AppContext build_context();

// Runs build_context on a thread with an 8 MiB stack and waits for it. On failure it
// writes one line to standard error and ends the process with exit code 101.
AppContext build_context_on_big_stack();

}  // namespace vornik::host
