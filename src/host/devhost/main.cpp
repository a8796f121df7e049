// vornik-devhost [--port N] [--test-update-source FILE]: the real core on 127.0.0.1
// for browser tests and scripts. FILE is a JSON object {endpoint, pubkey, caFile,
// installDir} that replaces the build's update settings for a test. It prints one line
// when ready:
//   VORNIK_DEVHOST http://127.0.0.1:<port>/?token=<64 hex>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "platform/allocator.hpp"
#include "app/app.hpp"
#include "ssh/loop.hpp"
#include "app/setup.hpp"
#include "commands/register.hpp"
#include "commands/wiring.hpp"
#include "host/context.hpp"
#include "host/devhost/dev_host.hpp"
#include "host/updater.hpp"
#include "term/readers.hpp"

namespace {

bool use_test_update_source(const char* file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto parsed = vornik::parse_json(text);
    if (!in || !parsed || !parsed->is_object()) {
        std::fprintf(stderr, "vornik-devhost: %s is not a JSON object\n", file);
        return false;
    }
    auto text_of = [&](const char* key) {
        const auto* v = vornik::find_member(*parsed, key);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    vornik::host::UpdaterSettings s;
    s.endpoint = text_of("endpoint");
    s.pubkey = text_of("pubkey");
    s.ca_file = text_of("caFile");
    s.install_dir = text_of("installDir");
    vornik::host::testing::set_updater_settings(s);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    vornik::ssh::keep_tls_library_until_exit();
    vornik::platform::limit_malloc_arenas();
    // As in the program: the directory search's client reads no ~/.ldaprc or LDAP*
    // variables, and this must be set before any thread exists.
    ::setenv("LDAPNOINIT", "1", 1);
    vornik::devhost::ServerConfig config;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            std::string_view v = argv[++i];
            unsigned port = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
            if (ec != std::errc() || p != v.data() + v.size() || port > 65535) {
                std::fprintf(stderr, "vornik-devhost: bad port %s\n", argv[i]);
                return 2;
            }
            config.port = static_cast<std::uint16_t>(port);
        } else if (a == "--test-update-source" && i + 1 < argc) {
            if (!use_test_update_source(argv[++i])) return 2;
        } else {
            std::fprintf(stderr, "usage: vornik-devhost [--port N] [--test-update-source FILE]\n");
            return 2;
        }
    }

    auto context = vornik::host::build_context_on_big_stack(
        {&vornik::host::embedded_assets(), vornik::host::embedded_blob_icon_32()});
    vornik::host::set_current_context(&context);

    boost::asio::io_context ioc(1);
    vornik::devhost::DevHost host(ioc);
    vornik::host::set_active_host(&host);
    vornik::app::App app(host);
    auto table = vornik::commands::build_command_table();
    vornik::devhost::register_devhost_test_commands(table);
    vornik::commands::install_subsystem_hooks(context.version);
    auto setup = vornik::app::setup_app(app, vornik::app::setup_hooks());
    if (!setup) {
        std::fprintf(stderr, "setup failed: %s\n", setup.error().message().c_str());
        return 1;
    }
    int code = 1;
    try {
        code = vornik::devhost::run_server(config, context, app, host, table, ioc);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vornik-devhost: %s\n", e.what());
    }
    // An orderly end: every session closed, its reader threads and the runtime's
    // threads stopped and joined while the host they report to still exists.
    vornik::term::stop_terminals_and_runtime(app, code);
    vornik::host::set_active_host(nullptr);
    // Closed connections send their goodbye from their own threads: give them a
    // moment before the process ends under them.
    vornik::ssh::wait_for_ssh_loops(std::chrono::seconds(2));
    return code;
}
