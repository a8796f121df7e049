// Vault and backup tests run on the store's real files (a private configuration
// folder, HOME and XDG folders of their own) with the subsystems joined as the
// program joins them, a clean master key and the machine's real (empty) policy.
#pragma once

#include <filesystem>
#include <future>

#include "app/command_table.hpp"
#include "commands/register.hpp"
#include "host/host.hpp"

#include "commands/wiring.hpp"
#include "policy/policy.hpp"
#include "store/store_fixture.hpp"
#include "vault/master_key.hpp"

namespace vornik::test {

class VaultTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        policy::testing::override_admin_policy(policy::AdminPolicy{});
        commands::install_subsystem_hooks("test");
        vault::set_master_key(std::nullopt);
    }
    void TearDown() override {
        vault::set_master_key(std::nullopt);
        policy::testing::override_admin_policy(std::nullopt);
        StoreTest::TearDown();
    }

    // Makes the data-protection layer refuse from now on: its key folder would have
    // to live under a regular file, which not even root can create.
    void break_data_protection() {
        write_config("not-a-folder", "x");
        ::setenv("XDG_DATA_HOME", (config() / "not-a-folder" / "data").c_str(), 1);
    }

    struct Answer {
        bool ok = false;
        Json value;
    };

    // One command through the real table; a reply that never comes fails the test
    // after the bound instead of hanging it.
    Answer call(std::string name, Json args, std::chrono::seconds bound = std::chrono::seconds(120)) {
        auto p = std::make_shared<std::promise<Answer>>();
        auto f = p->get_future();
        app::CommandRequest req{std::move(name), app::Payload(std::move(args)), app::WindowRef{"main"},
                                app::CommandReply([p](bool ok, std::string t) { p->set_value(Answer{ok, Json::parse(t)}); })};
        app::handle_request(m_table, m_app, std::move(req));
        if (f.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within the bound";
            std::abort();
        }
        return f.get();
    }

    static void with_policy(void (*edit)(policy::AdminPolicy&)) {
        policy::AdminPolicy p;
        edit(p);
        policy::testing::override_admin_policy(p);
    }

    host::HeadlessHost m_host;
    app::App m_app{m_host};
    app::CommandTable m_table = commands::build_command_table();
};

}  // namespace vornik::test
