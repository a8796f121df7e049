#include "term/readers.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/runtime.hpp"
#include "term/teardown.hpp"

namespace vornik::term {

namespace {

struct Reader {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
};

struct Readers {
    std::mutex mutex;  // guards everything below
    std::list<Reader> list;
    bool stopping = false;
};

Readers& readers() {
    static Readers r;
    return r;
}

}  // namespace

bool start_reader(std::function<void(std::stop_token)> body) {
    auto& r = readers();
    std::list<Reader> finished;
    {
        std::lock_guard lock(r.mutex);
        if (r.stopping) return false;
        // Threads that have ended are joined here (outside the lock), so the list
        // holds only the living.
        for (auto it = r.list.begin(); it != r.list.end();) {
            auto next = std::next(it);
            if (it->done->load()) finished.splice(finished.end(), r.list, it);
            it = next;
        }
        auto& entry = r.list.emplace_back();
        entry.thread = std::jthread([done = entry.done, body = std::move(body)](std::stop_token token) {
            body(token);
            done->store(true);
        });
    }
    finished.clear();  // joins
    return true;
}

void stop_readers() {
    auto& r = readers();
    std::list<Reader> all;
    {
        std::lock_guard lock(r.mutex);
        r.stopping = true;
        all.swap(r.list);
    }
    for (auto& e : all) e.thread.request_stop();
    all.clear();  // joins each
    std::lock_guard lock(r.mutex);
    r.stopping = false;
}

std::size_t running_readers() {
    auto& r = readers();
    std::lock_guard lock(r.mutex);
    std::size_t n = 0;
    for (auto& e : r.list)
        if (!e.done->load()) ++n;
    return n;
}

void stop_terminals(app::App& app) {
    if (auto state = app.state()) {
        std::vector<std::string> ids;
        {
            auto g = state->sessions.lock_or_recover();
            for (auto& [id, s] : *g) ids.push_back(id);
        }
        for (auto& id : ids) close_ssh_session(app, *state, id, true);
    }
    stop_readers();
}

void stop_terminals_and_runtime(app::App& app, int code, std::chrono::seconds bound) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, bound, [&] { return done; })) {
            std::fputs("vornik: the orderly end took too long; ending now\n", stderr);
            std::fflush(nullptr);
            std::_Exit(code);
        }
    });
    stop_terminals(app);
    Runtime::instance().shutdown();
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
}

}  // namespace vornik::term
