// Calling a command through a real command table, as a window would, and waiting
// (with a bound) for its one answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/command_table.hpp"

namespace vornik::test {

struct CommandAnswer {
    bool ok = false;
    Json value;
};

inline CommandAnswer call_command(app::CommandTable& table, app::App& app, std::string name, Json args,
                                  std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    auto p = std::make_shared<std::promise<CommandAnswer>>();
    auto f = p->get_future();
    app::CommandRequest req{std::move(name), app::Payload(std::move(args)), app::WindowRef{"main"},
                            app::CommandReply([p](bool ok, std::string t) { p->set_value(CommandAnswer{ok, Json::parse(t)}); })};
    app::handle_request(table, app, std::move(req));
    EXPECT_EQ(f.wait_for(bound), std::future_status::ready);
    return f.get();
}

}  // namespace vornik::test
