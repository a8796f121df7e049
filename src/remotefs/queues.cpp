#include "core/runtime.hpp"
#include "remotefs/queues.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/random.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "files/file_name.hpp"
#include "remotefs/engines.hpp"
#include "remotefs/listing.hpp"
#include "remotefs/part_file.hpp"
#include "remotefs/stale_parts.hpp"
#include "remotefs/walks.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::remotefs {

namespace {

struct Job {
    Transfer transfer;
    ControlPtr control;
    std::string local_folder;  // downloads: the folder the target must stay in
};

// The jobs of one call, run by at most 16 workers; results in the order the jobs end.
struct JobRun {
    TransferContext* context = nullptr;
    std::vector<Job> jobs;
    bool download = false;
    std::mutex mutex;  // guards next, results and finished
    std::size_t next = 0;
    std::vector<Result<Unit>> results;
    std::size_t finished = 0;
    AsyncNotify done;
};

// The folders on the way to a target, made from the destination down without following
// a link; a failure shows as the failure of the file itself.
void create_parents_within(const std::string& destination, const std::string& local_path) {
    (void)open_local_target_within(destination, local_path);
}

// The free name of a drag's item in a folder the user did not choose (see RootName):
// taken before anything is written, every local path of the plan moved below it.
Result<std::optional<Reservation>> take_free_root(DownloadPlan& plan, const std::string& destination,
                                                  const std::string& root_name) {
    if (plan.items.empty()) return std::optional<Reservation>{};
    const std::string root_target = destination + "/" + root_name;
    const bool single_file = plan.items.size() == 1 && plan.items.front().local_path == root_target;
    auto r = reserve_free_name(destination, root_name, !single_file);
    if (!r) return std::unexpected(r.error());
    const std::string taken = destination + "/" + r->name;
    for (auto& item : plan.items) item.local_path = taken + item.local_path.substr(root_target.size());
    return std::optional<Reservation>(std::move(*r));
}

// The PauseFn of an SCP transfer: the pause point with its events.
PauseFn scp_pause_point(const ControlPtr& control, const OpenFlag& open, const Transfer& t) {
    return [control, open, &t](std::uint64_t done) { return wait_if_paused(open, control, done, t); };
}

asio::awaitable<Result<Unit>> run_one_job(TransferContext& ctx, Job& job, bool download) {
    auto slot = co_await acquire_transfer_slot(ctx.registry);
    const Transfer& t = job.transfer;
    if (!transfer_may_continue(job.control, ctx.open)) {
        unregister_transfer(ctx.registry, t.id);
        emit_transfer(t, 0, "canceled");
        co_return fail(kTransferCanceled);
    }
    // The target's folder is held from here on: a link put on the way meanwhile cannot
    // lead the file elsewhere.
    std::optional<LocalTarget> where;
    if (download) {
        auto w = open_local_target_within(job.local_folder, t.local_path);
        if (!w) {
            unregister_transfer(ctx.registry, t.id);
            emit_transfer(t, 0, "error", w.error().message());
            co_return std::unexpected(w.error());
        }
        where = std::move(*w);
    }
    emit_transfer(t, 0, "active");
    // The session of the command's previous file when one is free: opening one costs
    // far more than a small file.
    auto session = ctx.sessions->take();
    if (!session) {
        auto opened = co_await open_sftp_session(*ctx.connection);
        if (!opened) {
            unregister_transfer(ctx.registry, t.id);
            emit_transfer(t, 0, "error", opened.error().message());
            co_return std::unexpected(opened.error());
        }
        session = std::move(*opened);
    }
    Result<std::uint64_t> r = 0u;
    if (download) {
        r = co_await sftp_get_file(*session, t, ctx.open, job.control, &*where);
    } else {
        const PutLanes lanes{.connection = ctx.connection, .jobs = effective_transfer_limit(ctx.registry)};
        r = co_await sftp_put_file(*session, t, ctx.open, job.control, &lanes);
    }
    unregister_transfer(ctx.registry, t.id);
    if (r) {
        ctx.sessions->give(std::move(session), effective_transfer_limit(ctx.registry));
        emit_transfer(t, download ? *r : t.size, "done");
        co_return Unit{};
    }
    // A failed file may leave answers owed on its session: the next file gets a new one.
    const auto& text = r.error().message();
    if (text == kTransferCanceled) emit_transfer(t, 0, "canceled");
    else emit_transfer(t, 0, "error", text);
    co_return std::unexpected(r.error());
}

asio::awaitable<void> job_worker(JobRun& run) {
    while (true) {
        std::size_t i = 0;
        {
            std::lock_guard l(run.mutex);
            if (run.next >= run.jobs.size()) break;
            i = run.next++;
        }
        auto r = co_await run_one_job(*run.context, run.jobs[i], run.download);
        std::lock_guard l(run.mutex);
        run.results.push_back(std::move(r));
    }
    {
        std::lock_guard l(run.mutex);
        ++run.finished;
    }
    run.done.notify_all();
}

asio::awaitable<std::vector<Result<Unit>>> run_jobs(TransferContext& ctx, std::vector<Job>& jobs, bool download) {
    auto run = std::make_shared<JobRun>();
    run->context = &ctx;
    run->jobs = std::move(jobs);
    run->download = download;
    std::size_t workers = std::min(kJobsAtATime, run->jobs.size());
    for (std::size_t w = 0; w < workers; ++w)
        asio::co_spawn(transfer_executor(), [run]() { return job_worker(*run); }, asio::detached);
    while (true) {
        auto gen = run->done.generation();
        {
            std::lock_guard l(run->mutex);
            if (run->finished == workers) break;
        }
        co_await run->done.async_wait(gen, asio::use_awaitable);
    }
    std::lock_guard l(run->mutex);
    co_return std::move(run->results);
}

Transfer make_transfer(const TransferContext& ctx, const char* direction, const std::string& local,
                       const std::string& remote, const std::string& name, std::uint64_t size) {
    return Transfer{.id = uuid_v4(), .session_id = ctx.session_id, .direction = direction, .local_path = local,
                    .remote_path = remote, .file_name = name, .app = ctx.app, .size = size};
}

std::string local_root_name(const std::string& local_root) {
    std::string_view p = local_root;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    auto cut = p.rfind('/');
    std::string name(cut == std::string_view::npos ? p : p.substr(cut + 1));
    return name.empty() ? "file" : name;
}

std::string remote_parent(const std::string& path) {
    auto cut = path.rfind('/');
    if (cut == std::string::npos) return {};
    if (cut == 0) return "/";
    return path.substr(0, cut);
}

// Every prefix of every planned folder exists (or was tried) before a file is queued:
// the MKDIRs of one depth travel together, the outer depths first. A folder that cannot
// be made is not reported: it shows as the failures of its files. Answers the folders
// made now (nothing of an earlier upload can be in them).
asio::awaitable<std::set<std::string>> make_plan_folders(SftpSession& session, const std::vector<UploadItem>& plan) {
    std::set<std::string> made;
    std::map<std::size_t, std::set<std::string>> by_depth;
    for (const auto& item : plan) {
        auto folder = remote_parent(item.remote_path);
        if (folder.empty()) continue;
        std::string prefix;
        std::size_t depth = 0;
        std::size_t i = 0;
        bool rooted = folder.front() == '/';
        while (i < folder.size()) {
            auto j = folder.find('/', i);
            if (j == std::string::npos) j = folder.size();
            if (j > i) {
                auto piece = folder.substr(i, j - i);
                prefix = prefix.empty() ? (rooted ? "/" + piece : piece) : prefix + "/" + piece;
                by_depth[++depth].insert(prefix);
            }
            i = j + 1;
        }
    }
    for (auto& [depth, folders] : by_depth) {
        std::vector<std::pair<std::uint32_t, const std::string*>> ids;
        for (const auto& f : folders) {
            auto id = co_await session.send(fxp::kMkdir, SftpWriter().str(f).attrs({}).take());
            if (!id) co_return made;
            ids.emplace_back(*id, &f);
        }
        for (auto [id, f] : ids)
            if (auto p = co_await session.reply(id); p && expect_ok(*p)) made.insert(*f);
    }
    co_return made;
}

asio::awaitable<Result<BatchOutcome>> sftp_upload_queue(TransferContext& ctx, const std::string& remote_folder,
                                                        const std::string& local_path) {
    if (ctx.open && !ctx.open->load()) co_return fail(kSessionClosed);
    if (auto v = validate_remote_path(remote_folder); !v) co_return std::unexpected(v.error());
    auto root_name = local_root_name(local_path);
    auto remote_root = join_remote(remote_folder, root_name);
    std::vector<UploadItem> plan;
    if (auto w = local_walk_path(plan, local_path, remote_root, root_name, 0, ctx.open); !w)
        co_return std::unexpected(w.error());
    if (plan.empty()) co_return BatchOutcome{};
    // The session the backend's probe opened, when it did.
    auto session = ctx.sessions->take();
    if (!session) {
        auto session_r = co_await open_sftp_session(*ctx.connection);
        if (!session_r) co_return std::unexpected(session_r.error());
        session = std::move(*session_r);
    }
    {
        auto made = co_await make_plan_folders(*session, plan);
        std::vector<std::string> targets;
        for (const auto& item : plan) targets.push_back(item.remote_path);
        co_await remove_stale_parts(*session, targets, made);
    }
    ctx.sessions->give(std::move(session), effective_transfer_limit(ctx.registry));
    std::vector<Job> jobs;
    for (const auto& item : plan) {
        auto key = transfer_key(ctx.session_id, "upload", item.local_path, item.remote_path);
        auto t = make_transfer(ctx, "upload", item.local_path, item.remote_path, item.relative_path, item.size);
        auto control = register_transfer(ctx.registry, t.id, ctx.session_id, key);
        if (!control) continue;
        emit_transfer(t, 0, "queued");
        jobs.push_back({std::move(t), std::move(control), {}});
    }
    auto results = co_await run_jobs(ctx, jobs, false);
    co_return collect_batch_outcome(results);
}

asio::awaitable<Result<BatchOutcome>> scp_upload_paths(TransferContext& ctx, const std::string& remote_folder,
                                                       const std::string& local_path) {
    if (ctx.open && !ctx.open->load()) co_return fail(kTransferCanceled);
    if (auto v = validate_remote_path(remote_folder); !v) co_return std::unexpected(v.error());
    auto root_name = local_root_name(local_path);
    auto remote_root = join_remote(remote_folder, root_name);
    std::vector<UploadItem> plan;
    if (auto w = local_walk_path(plan, local_path, remote_root, root_name, 0, ctx.open); !w)
        co_return std::unexpected(w.error());
    // The folders of a tree exist before its files go, as over SFTP; one shell command
    // makes them all, and a failure shows as the failure of the first file below it.
    std::set<std::string> folders;
    for (const auto& item : plan)
        if (item.relative_path.find('/') != std::string::npos) folders.insert(remote_parent(item.remote_path));
    if (!folders.empty()) {
        std::string command = "mkdir -p --";
        for (const auto& f : folders) command += " " + shell_quote(f);
        (void)co_await run_remote_checked(*ctx.connection, command);
    }
    for (const auto& item : plan) {
        if (ctx.open && !ctx.open->load()) co_return fail(kTransferCanceled);
        auto key = transfer_key(ctx.session_id, "upload", item.local_path, item.remote_path);
        auto t = make_transfer(ctx, "upload", item.local_path, item.remote_path, item.relative_path, item.size);
        auto control = register_transfer(ctx.registry, t.id, ctx.session_id, key);
        if (!control) continue;
        emit_transfer(t, 0, "active");
        std::uint64_t last = 0;
        OpenFlag open = ctx.open;
        CancelCheck may = [control, open] { return transfer_may_continue(control, open); };
        ProgressFn progress = [&last, &t](std::uint64_t done, std::uint64_t) { transfer_progress(last, t, done); };
        auto r = co_await scp_upload_file(*ctx.connection, item.local_path, item.remote_path, may, progress,
                                          scp_pause_point(control, open, t));
        unregister_transfer(ctx.registry, t.id);
        // A saved file is reported saved, also when the cancel came after its last byte;
        // that cancel still ends the batch before its next file.
        if (r) {
            emit_transfer(t, item.size, "done");
            if (!control->running.load() && &item != &plan.back()) co_return fail(kTransferCanceled);
            continue;
        }
        const auto& text = r.error().message();
        if (text == kTransferCanceled || !control->running.load()) {
            emit_transfer(t, 0, "canceled");
            co_return fail(kTransferCanceled);
        }
        emit_transfer(t, 0, "error", text);
        co_return std::unexpected(r.error());
    }
    co_return BatchOutcome{};
}

void report_refusals(const TransferContext& ctx, const DownloadPlan& plan, const std::string& remote_path) {
    for (const auto& r : plan.refusals) {
        auto t = make_transfer(ctx, "download", "", remote_path, r.relative_path, 0);
        emit_transfer(t, 0, "error", fmt::format("не сохранено: {}", r.reason));
    }
}

asio::awaitable<Result<BatchOutcome>> sftp_download_queue(TransferContext& ctx, const std::string& remote_path,
                                                          const std::string& local_folder, RootName naming) {
    if (ctx.open && !ctx.open->load()) co_return fail(kSessionClosed);
    if (auto v = validate_remote_path(remote_path); !v) co_return std::unexpected(v.error());
    auto session = ctx.sessions->take();
    if (!session) {
        auto session_r = co_await open_sftp_session(*ctx.connection);
        if (!session_r) co_return std::unexpected(session_r.error());
        session = std::move(*session_r);
    }
    auto plan_r = co_await sftp_collect_download(*session, remote_path, local_folder, ctx.open);
    if (!plan_r) co_return std::unexpected(plan_r.error());
    auto plan = std::move(*plan_r);
    ctx.sessions->give(std::move(session), effective_transfer_limit(ctx.registry));
    std::optional<Reservation> reserved;
    if (naming == RootName::FirstFree) {
        auto root = remote_root_name(remote_path);
        auto taken = take_free_root(plan, local_folder, root.empty() ? "download" : root);
        if (!taken) co_return std::unexpected(taken.error());
        reserved = std::move(*taken);
    }
    std::vector<std::string> refusal_texts;
    for (const auto& r : plan.refusals) refusal_texts.push_back(fmt::format("{}: не сохранено: {}", r.relative_path, r.reason));
    report_refusals(ctx, plan, remote_path);
    for (const auto& item : plan.items) create_parents_within(local_folder, item.local_path);
    std::vector<Job> jobs;
    for (const auto& item : plan.items) {
        auto key = transfer_key(ctx.session_id, "download", item.local_path, item.remote_path);
        auto t = make_transfer(ctx, "download", item.local_path, item.remote_path, item.relative_path, item.size);
        t.mode = item.mode;
        auto control = register_transfer(ctx.registry, t.id, ctx.session_id, key);
        if (!control) continue;
        emit_transfer(t, 0, "queued");
        jobs.push_back({std::move(t), std::move(control), local_folder});
    }
    auto results = co_await run_jobs(ctx, jobs, true);
    if (reserved) release_unused(local_folder, *reserved);
    auto outcome = collect_batch_outcome(results);
    for (auto& r : refusal_texts) outcome.errors.push_back(std::move(r));
    outcome.results += plan.refusals.size();
    co_return outcome;
}

asio::awaitable<Result<BatchOutcome>> scp_download_items(TransferContext& ctx, const DownloadPlan& plan,
                                                         const std::string& destination) {
    for (const auto& item : plan.items) {
        if (ctx.open && !ctx.open->load()) co_return fail(kTransferCanceled);
        // The target's folder is walked to (and made) now and held: a link put on the way
        // after the plan's checks is refused, never followed.
        auto where = open_local_target_within(destination, item.local_path);
        if (!where) {
            auto t = make_transfer(ctx, "download", item.local_path, item.remote_path, item.relative_path, item.size);
            emit_transfer(t, 0, "error", where.error().message());
            co_return std::unexpected(where.error());
        }
        auto key = transfer_key(ctx.session_id, "download", item.local_path, item.remote_path);
        auto t = make_transfer(ctx, "download", item.local_path, item.remote_path, item.relative_path, item.size);
        auto control = register_transfer(ctx.registry, t.id, ctx.session_id, key);
        if (!control) continue;
        emit_transfer(t, 0, "active");
        std::uint64_t last = 0;
        OpenFlag open = ctx.open;
        CancelCheck may = [control, open] { return transfer_may_continue(control, open); };
        ProgressFn progress = [&last, &t](std::uint64_t done, std::uint64_t) { transfer_progress(last, t, done); };
        auto r = co_await scp_download_file(*ctx.connection, item.remote_path, item.local_path, may, progress,
                                            scp_pause_point(control, open, t), &*where);
        unregister_transfer(ctx.registry, t.id);
        // A saved file is reported saved, also when the cancel came after its last byte;
        // that cancel still ends the batch before its next file.
        if (r) {
            Transfer done = t;
            done.size = *r;
            emit_transfer(done, std::max<std::uint64_t>(*r, 1), "done");
            if (!control->running.load() && &item != &plan.items.back()) co_return fail(kTransferCanceled);
            continue;
        }
        const auto& text = r.error().message();
        if (text == kTransferCanceled || !control->running.load()) {
            emit_transfer(t, 0, "canceled");
            co_return fail(kTransferCanceled);
        }
        emit_transfer(t, 0, "error", text);
        co_return std::unexpected(r.error());
    }
    co_return BatchOutcome{};
}

asio::awaitable<Result<BatchOutcome>> scp_download_paths(TransferContext& ctx, const std::string& remote_path,
                                                         const std::string& local_folder, RootName naming) {
    if (ctx.open && !ctx.open->load()) co_return fail(kTransferCanceled);
    if (auto v = validate_remote_path(remote_path); !v) co_return std::unexpected(v.error());
    const std::string& destination = local_folder;
    auto q = shell_quote(remote_path);
    auto probe = co_await ssh::run_remote_command(
        *ctx.connection->client, fmt::format("if [ -d {} ]; then echo dir; elif [ -f {} ]; then echo file; else echo no; fi", q, q));
    if (!probe) co_return std::unexpected(probe.error());
    if (probe->code != 0) {
        auto err = std::string(text::trim(probe->stderr_text));
        // An empty error output still says what happened.
        if (err.empty()) err = fmt::format("Команда завершилась с кодом {}", probe->code);
        co_return fail(err);
    }
    auto verdict = std::string(text::trim(probe->stdout_text));
    DownloadPlan plan;
    auto name = remote_root_name(remote_path);
    if (verdict == "dir" || verdict == "file") {
        if (name.empty()) name = verdict == "dir" ? "download" : "file";
        if (auto ok = files::validate_file_name(name); !ok)
            co_return fail(fmt::format("не могу сохранить: {}", ok.error().message()));
    }
    if (verdict == "dir") {
        auto walked = co_await scp_walk_tree(*ctx.connection, remote_path, destination + "/" + name, name, ctx.open);
        if (!walked) co_return std::unexpected(walked.error());
        plan = std::move(*walked);
    } else if (verdict == "file") {
        plan.items.push_back({destination + "/" + name, remote_path, name, 0, std::nullopt});
    } else {
        co_return fail(fmt::format("Путь «{}» не найден", remote_path));
    }
    for (const auto& item : plan.items)
        if (!path_strictly_inside(destination, item.local_path))
            co_return fail(fmt::format("путь «{}» выходит за пределы папки скачивания - ничего не сохранено", item.local_path));
    for (const auto& item : plan.items)
        if (auto w = local_path_within(destination, item.local_path); !w)
            co_return fail(fmt::format("{} - ничего не сохранено", w.error().message()));
    std::optional<Reservation> reserved;
    if (naming == RootName::FirstFree) {
        auto taken = take_free_root(plan, destination, name);
        if (!taken) co_return std::unexpected(taken.error());
        reserved = std::move(*taken);
    }
    report_refusals(ctx, plan, remote_path);
    auto outcome = co_await scp_download_items(ctx, plan, destination);
    if (reserved) release_unused(destination, *reserved);
    co_return outcome;
}

}  // namespace

namespace {
asio::awaitable<Result<BatchOutcome>> upload_here(TransferContext& context, const std::string& remote_folder,
                                                  const std::string& local_path) {
    std::unique_ptr<SftpSession> probed;
    auto backend = co_await probe_file_backend_keeping(*context.connection, probed);
    context.sessions->give(std::move(probed), effective_transfer_limit(context.registry));
    if (backend == FileBackend::Sftp) co_return co_await sftp_upload_queue(context, remote_folder, local_path);
    co_return co_await scp_upload_paths(context, remote_folder, local_path);
}

asio::awaitable<Result<BatchOutcome>> download_here(TransferContext& context, const std::string& remote_path,
                                                    const std::string& local_folder, RootName naming) {
    std::unique_ptr<SftpSession> probed;
    auto backend = co_await probe_file_backend_keeping(*context.connection, probed);
    context.sessions->give(std::move(probed), effective_transfer_limit(context.registry));
    if (backend == FileBackend::Sftp) co_return co_await sftp_download_queue(context, remote_path, local_folder, naming);
    co_return co_await scp_download_paths(context, remote_path, local_folder, naming);
}
}  // namespace

// The whole command runs on the transfer thread (see transfer_executor).
asio::awaitable<Result<BatchOutcome>> upload_local_paths(TransferContext& context, const std::string& remote_folder,
                                                         const std::string& local_path) {
    auto op = upload_here(context, remote_folder, local_path);
    co_return co_await asio::co_spawn(transfer_executor(), std::move(op), asio::use_awaitable);
}

asio::awaitable<Result<BatchOutcome>> download_remote_path(TransferContext& context, const std::string& remote_path,
                                                           const std::string& local_folder, RootName naming) {
    auto op = download_here(context, remote_path, local_folder, naming);
    co_return co_await asio::co_spawn(transfer_executor(), std::move(op), asio::use_awaitable);
}

}  // namespace vornik::remotefs
