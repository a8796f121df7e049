// The command table and its dispatch. Areas register their commands with the
// parameters in table order; the dispatch matches the name byte for byte, decodes
// the arguments (stopping at the first failure) and runs the handler: synchronous
// ones inside the call, asynchronous ones as detached tasks on the runtime that
// decode and run inside the task.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/params.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace vornik::app {

struct CommandEntry {
    std::string name;
    CommandKind kind;
    std::string signature;  // parameters in order, e.g. "state id:text composeFile:text?"
    std::function<void(App&, CommandRequest&&)> run;
};

namespace detail {

template <typename Tuple, std::size_t... I>
auto decode_all(const Tuple& params, const DecodeContext& ctx, std::index_sequence<I...>)
    -> Decoded<std::tuple<typename std::tuple_element_t<I, Tuple>::type...>> {
    std::tuple<std::optional<typename std::tuple_element_t<I, Tuple>::type>...> parts;
    std::optional<Json> error;
    // The comma fold runs left to right: parameters decode in table order and the
    // first failure stops the rest.
    (
        [&] {
            if (error) return;
            auto r = std::get<I>(params).decode(ctx);
            if (r) std::get<I>(parts).emplace(std::move(*r));
            else error = std::move(r.error());
        }(),
        ...);
    if (error) return std::unexpected(std::move(*error));
    return std::tuple<typename std::tuple_element_t<I, Tuple>::type...>(std::move(*std::get<I>(parts))...);
}

template <typename... P>
std::string signature_of(const std::tuple<P...>& params) {
    std::string s;
    auto add = [&s](const std::string& part) {
        if (part.empty()) return;  // an implicit argument the contract does not list
        if (!s.empty()) s.push_back(' ');
        s.append(part);
    };
    std::apply([&](const auto&... p) { (add(p.signature()), ...); }, params);
    return s;
}

void answer(CommandReply& reply, const Result<Json>& result);

}  // namespace detail

template <typename... P>
std::tuple<P...> params(P... p) {
    return std::tuple<P...>(std::move(p)...);
}

class CommandTable {
public:
    // A synchronous command: `handler(args...) -> Result<Json>`.
    template <typename... P, typename F>
    void sync(std::string name, std::tuple<P...> ps, F handler) {
        std::string sig = detail::signature_of(ps);
        add(CommandEntry{name, CommandKind::Sync, std::move(sig),
                         [ps = std::move(ps), handler = std::move(handler)](App& app, CommandRequest&& req) {
                             DecodeContext ctx{app, req};
                             auto args = detail::decode_all(ps, ctx, std::index_sequence_for<P...>{});
                             if (!args) return req.reply.fail(args.error());
                             Result<Json> r = fail("");
                             try {
                                 r = std::apply(handler, std::move(*args));
                             } catch (const std::exception& e) {
                                 r = fail(e.what());
                             }
                             detail::answer(req.reply, r);
                         }});
    }

    // An asynchronous command: `handler(args...) -> awaitable<Result<Json>>`.
    template <typename... P, typename F>
    void async(std::string name, std::tuple<P...> ps, F handler) {
        std::string sig = detail::signature_of(ps);
        auto shared = std::make_shared<std::pair<std::tuple<P...>, F>>(std::move(ps), std::move(handler));
        add(CommandEntry{name, CommandKind::Async, std::move(sig), [shared](App& app, CommandRequest&& req) {
                             Runtime::instance().spawn(
                                 [shared, &app, req = std::move(req)]() mutable -> boost::asio::awaitable<void> {
                                     DecodeContext ctx{app, req};
                                     auto args = detail::decode_all(shared->first, ctx, std::index_sequence_for<P...>{});
                                     if (!args) {
                                         req.reply.fail(args.error());
                                         co_return;
                                     }
                                     Result<Json> r = fail("");
                                     try {
                                         r = co_await std::apply(shared->second, std::move(*args));
                                     } catch (const std::exception& e) {
                                         // A bug must not leave the interface waiting forever.
                                         r = fail(e.what());
                                     }
                                     detail::answer(req.reply, r);
                                 });
                         }});
    }

    // A command whose work waits on files or the network: `handler(args...) ->
    // Result<Json>` runs on the blocking pool, so the window's thread never waits for
    // it. The arguments are decoded inside the call, and the calls of one command run
    // one at a time in the order they came (a later layout never loses to an older
    // one). The interface awaits it like any asynchronous command.
    template <typename... P, typename F>
    void blocking(std::string name, std::tuple<P...> ps, F handler) {
        std::string sig = detail::signature_of(ps);
        struct Shared {
            std::tuple<P...> params;
            F handler;
            std::once_flag once;
            std::optional<boost::asio::strand<boost::asio::thread_pool::executor_type>> order;
        };
        auto shared = std::make_shared<Shared>(std::move(ps), std::move(handler));
        add(CommandEntry{name, CommandKind::Async, std::move(sig), [shared](App& app, CommandRequest&& req) {
                             DecodeContext ctx{app, req};
                             auto args = detail::decode_all(shared->params, ctx, std::index_sequence_for<P...>{});
                             if (!args) return req.reply.fail(args.error());
                             std::call_once(shared->once, [&] {
                                 shared->order.emplace(Runtime::instance().blocking_pool().get_executor());
                             });
                             boost::asio::post(*shared->order, [shared, reply = req.reply, a = std::move(*args)]() mutable {
                                 Result<Json> r = fail("");
                                 try {
                                     r = std::apply(shared->handler, std::move(a));
                                 } catch (const std::exception& e) {
                                     r = fail(e.what());
                                 }
                                 detail::answer(reply, r);
                             });
                         }});
    }

    const CommandEntry* find(std::string_view name) const;
    std::vector<const CommandEntry*> entries() const;

private:
    void add(CommandEntry entry);
    std::map<std::string, CommandEntry, std::less<>> m_entries;
};

// Runs a request whose name is in `table`; returns false (request released, nothing
// answered) for any other name.
bool dispatch_command(const CommandTable& table, App& app, CommandRequest&& request);

// The framework's side of a call: dispatches it and answers an unknown name with
// "Command {} not found".
void handle_request(const CommandTable& table, App& app, CommandRequest&& request);

}  // namespace vornik::app
