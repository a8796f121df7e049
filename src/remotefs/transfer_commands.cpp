#include "core/runtime.hpp"
#include "remotefs/transfer_commands.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/app.hpp"
#include "policy/session_actions.hpp"
#include "remotefs/listing.hpp"
#include "remotefs/shell_listing.hpp"
#include "remotefs/queues.hpp"
#include "term/session.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::remotefs {

namespace {
const char* const kNoSession = "Сессия не подключена";

struct UploadRun {
    explicit UploadRun(TransferContext c) : context(std::move(c)) {}
    TransferContext context;
    std::string remote_dir;
    std::vector<std::string> paths;
    std::mutex mutex;  // guards results and finished
    std::vector<PathResult> results;
    std::size_t finished = 0;
    AsyncNotify done;
};

asio::awaitable<void> upload_one_path(UploadRun& run, std::size_t i) {
    auto r = co_await upload_local_paths(run.context, run.remote_dir, run.paths[i]);
    {
        std::lock_guard l(run.mutex);
        if (r) run.results[i] = std::move(*r);
        else run.results[i] = r.error().message();
        ++run.finished;
    }
    run.done.notify_all();
}
}  // namespace

std::optional<std::string> summarize_batch(const std::vector<PathResult>& results) {
    std::uint64_t total = 0, canceled = 0;
    std::vector<std::string> failures;
    for (const auto& r : results) {
        if (auto* e = std::get_if<std::string>(&r)) {
            ++total;
            failures.push_back(*e);
            continue;
        }
        const auto& o = std::get<BatchOutcome>(r);
        total += o.results == 0 ? 1 : o.results;
        for (const auto& e : o.errors) failures.push_back(e);
        canceled += o.canceled;
    }
    if (!failures.empty()) return fmt::format("не удалось {} из {}: {}", failures.size(), total, failures.front());
    if (canceled) return fmt::format("отменено {} из {}", canceled, total);
    return std::nullopt;
}

std::optional<std::string> download_summary(const Result<BatchOutcome>& r) {
    if (!r) return r.error().message();
    if (!r->errors.empty()) return fmt::format("не удалось {} из {}: {}", r->errors.size(), r->results, r->errors.front());
    if (r->canceled) return fmt::format("отменено {} из {}", r->canceled, r->results);
    return std::nullopt;
}

std::vector<std::string> conflict_base_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (auto n : names) {
        for (auto& c : n)
            if (c == '\\') c = '/';
        auto cut = n.rfind('/');
        auto base = cut == std::string::npos ? n : n.substr(cut + 1);
        if (base.empty() || base == "." || base == "..") continue;
        out.push_back(std::move(base));
    }
    return out;
}

asio::awaitable<Result<Json>> sftp_upload_paths(app::App& app, std::shared_ptr<app::AppState> state,
                                                const std::string& session_id, const std::string& remote_dir,
                                                const std::vector<std::string>& paths) {
    auto connection = term::find_ssh_connection(*state, session_id);
    if (!connection) co_return fail(kNoSession);
    auto run = std::make_shared<UploadRun>(make_transfer_context(&app, *state, session_id, connection));
    run->remote_dir = remote_dir;
    run->paths = paths;
    run->results.assign(paths.size(), BatchOutcome{});
    // Every path at once: the process-wide slots are the only throttle.
    for (std::size_t i = 0; i < paths.size(); ++i)
        asio::co_spawn(Runtime::instance().task_executor(), [run, i]() { return upload_one_path(*run, i); }, asio::detached);
    while (true) {
        auto gen = run->done.generation();
        {
            std::lock_guard l(run->mutex);
            if (run->finished == paths.size()) break;
        }
        co_await run->done.async_wait(gen, asio::use_awaitable);
    }
    std::vector<PathResult> results;
    {
        std::lock_guard l(run->mutex);
        results = run->results;
    }
    auto summary = summarize_batch(results);
    Json listed = Json::array();
    for (std::size_t i = 0; i < paths.size() && i < 50; ++i) listed.push_back(paths[i]);
    policy::record_session_action(session_id, "file.upload",
                                  Json{{"remoteDir", remote_dir}, {"paths", listed}, {"count", paths.size()}}, summary);
    std::uint64_t failed = 0;
    for (const auto& r : results) {
        if (std::holds_alternative<std::string>(r)) {
            ++failed;
            continue;
        }
        const auto& o = std::get<BatchOutcome>(r);
        if (!o.errors.empty() || o.canceled) ++failed;
    }
    co_return Json{{"uploaded", paths.size() - failed}, {"failed", failed}};
}

asio::awaitable<Result<Json>> sftp_download_to(app::App& app, std::shared_ptr<app::AppState> state,
                                               const std::string& session_id, const std::string& remote_path,
                                               const std::string& local_dir) {
    auto connection = term::find_ssh_connection(*state, session_id);
    if (!connection) co_return fail(kNoSession);
    auto context = make_transfer_context(&app, *state, session_id, connection);
    auto r = co_await download_remote_path(context, remote_path, local_dir);
    policy::record_session_action(session_id, "file.download", Json{{"remotePath", remote_path}, {"localDir", local_dir}},
                                  download_summary(r));
    if (!r) co_return std::unexpected(r.error());
    co_return Json(nullptr);
}

asio::awaitable<Result<Json>> sftp_name_conflicts(app::AppState& state, const std::string& session_id,
                                                  const std::string& remote_dir, const std::vector<std::string>& names) {
    auto connection = term::find_ssh_connection(state, session_id);
    if (!connection) co_return fail(kNoSession);
    auto backend = co_await probe_file_backend(*connection);
    auto bases = conflict_base_names(names);
    Json out = Json::array();
    if (backend == FileBackend::Sftp) {
        if (auto v = validate_remote_path(remote_dir); !v) co_return std::unexpected(v.error());
        auto session_r = co_await open_sftp_session(*connection);
        if (!session_r) co_return std::unexpected(session_r.error());
        auto session = std::move(*session_r);
        // The STATs travel together; each answer decides one name.
        std::vector<Result<std::uint32_t>> ids;
        for (const auto& b : bases)
            ids.push_back(co_await session->send(fxp::kStat, SftpWriter().str(join_remote(remote_dir, b)).take()));
        for (std::size_t i = 0; i < bases.size(); ++i) {
            if (!ids[i]) continue;
            auto p = co_await session->reply(*ids[i]);
            if (p && expect_attrs(*p)) out.push_back(bases[i]);
        }
        co_return out;
    }
    auto listing_r = co_await scp_list_dir(*connection, remote_dir);
    if (!listing_r) co_return std::unexpected(listing_r.error());
    std::set<std::string> present;
    std::vector<const RemoteEntry*> unreadable;
    for (const auto& e : listing_r->entries) {
        if (e.unreadable) unreadable.push_back(&e);
        else present.insert(e.name);
    }
    // A name the listing could not read may be the one uploaded: asked about as well.
    for (const auto& b : bases)
        if (present.count(b) || std::any_of(unreadable.begin(), unreadable.end(), [&](auto* e) { return might_be(*e, b); }))
            out.push_back(b);
    co_return out;
}

}  // namespace vornik::remotefs
