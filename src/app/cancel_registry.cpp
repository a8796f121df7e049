#include "app/cancel_registry.hpp"

namespace vornik::app {

CancelRegistry::Registration CancelRegistry::register_key(std::string_view key) {
    auto [signal, watch] = CancelSignal::create();
    std::uint64_t token = ++m_next_token;
    auto jobs = lock_or_recover(m_jobs);
    auto it = jobs->find(key);
    if (it != jobs->end()) {
        // Assigning drops the old signal, which closes the earlier job's watch.
        it->second = Entry{std::move(signal), token};
    } else {
        jobs->emplace(std::string(key), Entry{std::move(signal), token});
    }
    return Registration{std::move(watch), token};
}

void CancelRegistry::unregister_key(std::string_view key, std::uint64_t token) {
    auto jobs = lock_or_recover(m_jobs);
    auto it = jobs->find(key);
    if (it != jobs->end() && it->second.token == token) jobs->erase(it);
}

void CancelRegistry::cancel_job(std::string_view key) {
    auto jobs = lock_or_recover(m_jobs);
    auto it = jobs->find(key);
    if (it != jobs->end()) it->second.signal.cancel();
}

void CancelRegistry::cancel_jobs_with_prefix(std::string_view prefix) {
    auto jobs = lock_or_recover(m_jobs);
    for (auto it = jobs->lower_bound(prefix); it != jobs->end() && it->first.starts_with(prefix); ++it)
        it->second.signal.cancel();
}

std::size_t CancelRegistry::size() {
    auto jobs = lock_or_recover(m_jobs);
    return jobs->size();
}

}  // namespace vornik::app
