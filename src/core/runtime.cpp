#include "core/runtime.hpp"

#include <algorithm>
#include <thread>

namespace vornik {

namespace {
unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime& Runtime::instance() {
    // Never destroyed: detached tasks may still run while static objects go away.
    static Runtime* rt = new Runtime();
    return *rt;
}

Runtime::Runtime()
    : m_io(static_cast<int>(worker_count())), m_work(asio::make_work_guard(m_io)), m_blocking(std::max(4u, worker_count())) {
    for (unsigned i = 0; i < worker_count(); ++i) m_threads.emplace_back([this] { m_io.run(); });
}

void Runtime::shutdown() {
    m_work.reset();
    m_io.stop();
    for (auto& t : m_threads)
        if (t.joinable()) t.join();
    m_blocking.stop();
    m_blocking.join();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace vornik
