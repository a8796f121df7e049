#include "tasks/file_steps.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "files/compare.hpp"
#include "files/file_name.hpp"
#include "remotefs/backend.hpp"
#include "remotefs/engines.hpp"
#include "remotefs/listing.hpp"
#include "remotefs/operations.hpp"
#include "remotefs/part_file.hpp"
#include "remotefs/scp.hpp"
#include "remotefs/sftp_session.hpp"
#include "remotefs/stale_parts.hpp"
#include "remotefs/transfers.hpp"
#include "remotefs/walks.hpp"
#include "ssh/connection.hpp"

namespace vornik::tasks {

namespace asio = boost::asio;

namespace {

constexpr const char* kFileStepStopped = "задача остановлена";

// A local folder without its trailing "/"; "/" itself stays.
std::string local_root_of(std::string_view path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string join_local(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string join_remote_path(const std::string& folder, const std::string& rel) {
    if (!folder.empty() && folder.back() == '/') return folder + rel;
    return folder + "/" + rel;
}

bool folder_name_char(UChar32 c) {
    if (c == '-' || c == '_' || c == '.' || c == ' ') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::optional<std::uint64_t> non_negative(const Json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::size_t count_kind(const Json& comparison, std::string_view kind) {
    std::size_t n = 0;
    auto it = comparison.find("items");
    if (it == comparison.end() || !it->is_array()) return 0;
    for (const auto& item : *it)
        if (item.is_object() && item.contains("kind") && item["kind"].is_string() && item["kind"].get<std::string>() == kind) ++n;
    return n;
}

std::uint64_t total_size(const auto& items) {
    std::uint64_t total = 0;
    for (const auto& i : items) total += i.size;
    return total;
}

// The folders every upload needs are tried parents first; a folder that cannot be made
// shows as the failure of the first file that goes into it.
asio::awaitable<void> make_folders_for(const StepContext& ctx, const std::vector<std::string>& remote_paths) {
    for (const auto& folder : remote_folders_for(remote_paths)) {
        auto made = remotefs::make_remote_dir(*ctx.connection, folder);
        (void)co_await std::move(made);
    }
}

// One SFTP session carries every file of a step, opened on the first file.
struct StepFiles {
    const StepContext& ctx;
    std::unique_ptr<remotefs::SftpSession> session;

    asio::awaitable<Result<remotefs::SftpSession*>> sftp() {
        if (!session) {
            auto open = remotefs::open_sftp_session(*ctx.connection);
            auto s = co_await std::move(open);
            if (!s) co_return std::unexpected(s.error());
            session = std::move(*s);
        }
        co_return session.get();
    }

    // What uploads of these targets that never ended left on the server goes first (over
    // SCP each upload does it itself).
    asio::awaitable<void> clear_stale_parts(const std::vector<std::string>& remote_paths) {
        auto probe = remotefs::probe_file_backend(*ctx.connection);
        if (co_await std::move(probe) != remotefs::FileBackend::Sftp) co_return;
        auto s = co_await sftp();
        if (!s) co_return;
        auto clear = remotefs::remove_stale_parts(**s, remote_paths);
        co_await std::move(clear);
    }

    asio::awaitable<Result<Unit>> upload(const std::string& local_path, const std::string& remote_path, std::uint64_t size) {
        auto probe = remotefs::probe_file_backend(*ctx.connection);
        auto backend = co_await std::move(probe);
        if (backend == remotefs::FileBackend::Scp) {
            remotefs::OpenFlag open = ctx.run_alive;
            remotefs::CancelCheck may = [open] { return open->load(); };
            remotefs::ProgressFn quiet;
            auto put = remotefs::scp_upload_file(*ctx.connection, local_path, remote_path, may, quiet);
            co_return co_await std::move(put);
        }
        auto s = co_await sftp();
        if (!s) co_return std::unexpected(s.error());
        remotefs::Transfer t{.direction = "upload", .local_path = local_path, .remote_path = remote_path, .size = size};
        remotefs::ControlPtr none;
        auto put = remotefs::sftp_put_file(**s, t, ctx.run_alive, none);
        auto r = co_await std::move(put);
        if (!r) co_return std::unexpected(r.error());
        co_return Unit{};
    }

    asio::awaitable<Result<Unit>> download(const std::string& remote_path, const std::string& local_path,
                                           const remotefs::LocalTarget& where) {
        auto probe = remotefs::probe_file_backend(*ctx.connection);
        auto backend = co_await std::move(probe);
        if (backend == remotefs::FileBackend::Scp) {
            remotefs::OpenFlag open = ctx.run_alive;
            remotefs::CancelCheck may = [open] { return open->load(); };
            remotefs::ProgressFn quiet;
            remotefs::PauseFn never_paused;
            auto get = remotefs::scp_download_file(*ctx.connection, remote_path, local_path, may, quiet, never_paused, &where);
            auto r = co_await std::move(get);
            if (!r) co_return std::unexpected(r.error());
            co_return Unit{};
        }
        auto s = co_await sftp();
        if (!s) co_return std::unexpected(s.error());
        remotefs::Transfer t{.direction = "download", .local_path = local_path, .remote_path = remote_path};
        remotefs::ControlPtr none;
        auto get = remotefs::sftp_get_file(**s, t, ctx.run_alive, none, &where);
        auto r = co_await std::move(get);
        if (!r) co_return std::unexpected(r.error());
        co_return Unit{};
    }
};

asio::awaitable<StepOutcome> run_upload(const Step& step, const StepContext& ctx) {
    auto collect = collect_upload_items(step.local_path, step.remote_path, ctx);
    auto items = co_await std::move(collect);
    if (!items) co_return StepOutcome{false, items.error().message()};
    std::vector<std::string> remotes;
    for (const auto& i : *items) remotes.push_back(i.remote_path);
    auto folders = make_folders_for(ctx, remotes);
    co_await std::move(folders);
    StepFiles files{ctx, {}};
    auto cleared = files.clear_stale_parts(remotes);
    co_await std::move(cleared);
    std::uint64_t total = 0;
    for (const auto& item : *items) {
        if (ctx.cancel.cancelled()) co_return StepOutcome{false, kFileStepStopped};
        auto put = files.upload(item.local_path, item.remote_path, item.size);
        auto r = co_await std::move(put);
        if (!r) co_return StepOutcome{false, fmt::format("{}: {}", item.remote_path, r.error().message())};
        total += item.size;
    }
    co_return StepOutcome{true, fmt::format("залито файлов: {} ({})", items->size(), format_transfer_size(total))};
}

asio::awaitable<StepOutcome> run_download(const Step& step, const StepContext& ctx) {
    auto destination = download_destination(step.local_path, ctx);
    auto planning = plan_download(ctx, step.remote_path, destination);
    auto plan = co_await std::move(planning);
    if (!plan) co_return StepOutcome{false, plan.error().message()};
    StepFiles files{ctx, {}};
    std::uint64_t total = 0;
    for (const auto& item : plan->items) {
        if (ctx.cancel.cancelled()) co_return StepOutcome{false, kFileStepStopped};
        // Walked to from the destination and held: a link put on the way after the plan's
        // checks is refused, never followed.
        auto where = remotefs::open_local_target_within(plan->destination, item.local_target);
        if (!where) co_return StepOutcome{false, fmt::format("{}: {}", item.local_target, where.error().message())};
        auto get = files.download(item.remote_source, item.local_target, *where);
        auto r = co_await std::move(get);
        if (!r) co_return StepOutcome{false, fmt::format("{}: {}", item.remote_source, r.error().message())};
        total += item.size;
    }
    auto text = fmt::format("скачано файлов: {} ({}) в {}", plan->items.size(), format_transfer_size(total), plan->destination);
    if (!plan->refused.empty()) text += fmt::format("\nне сохранено: {}", fmt::join(describe_refused_entries(plan->refused), "; "));
    co_return StepOutcome{true, std::move(text)};
}

asio::awaitable<StepOutcome> run_sync(const Step& step, const StepContext& ctx) {
    auto planning = plan_sync(ctx, step.local_path, step.remote_path, step.include_remote_newer);
    auto plan = co_await std::move(planning);
    if (!plan) co_return StepOutcome{false, plan.error().message()};
    std::vector<std::string> remotes;
    for (const auto& i : plan->items) remotes.push_back(i.remote_path);
    auto folders = make_folders_for(ctx, remotes);
    co_await std::move(folders);
    StepFiles files{ctx, {}};
    auto cleared = files.clear_stale_parts(remotes);
    co_await std::move(cleared);
    std::uint64_t total = 0;
    std::vector<std::string> changed;
    for (const auto& item : plan->items) {
        if (ctx.cancel.cancelled()) co_return StepOutcome{false, kFileStepStopped};
        // The server's copy is overwritten only while it is still the one compared: a
        // file changed, made or removed there since then is left for the user to judge.
        bool go = true;
        if (!item.remote_mtime || *item.remote_mtime != 0) {
            auto stat = remotefs::stat_remote_mtime(*ctx.connection, item.remote_path);
            auto now = co_await std::move(stat);
            go = sync_target_unchanged(item.remote_mtime, now.has_value(), now ? *now : std::nullopt);
        }
        if (!go) {
            changed.push_back(item.remote_path);
            continue;
        }
        auto put = files.upload(item.local_path, item.remote_path, item.size);
        auto r = co_await std::move(put);
        if (!r) co_return StepOutcome{false, fmt::format("{}: {}", item.remote_path, r.error().message())};
        total += item.size;
    }
    auto summary = fmt::format("залито файлов: {} ({}); совпадает: {}, на сервере новее: {}, не определить: {}",
                               plan->items.size() - changed.size(), format_transfer_size(total),
                               count_kind(plan->comparison, "same"), count_kind(plan->comparison, "remoteNewer"),
                               count_kind(plan->comparison, "unsure"));
    if (changed.empty()) co_return StepOutcome{true, std::move(summary)};
    co_return StepOutcome{false,
                          fmt::format("{}; не залито - изменились на сервере после сравнения: {}", summary, preview_names(changed))};
}

}  // namespace

bool sync_target_unchanged(const std::optional<std::uint64_t>& recorded, bool stat_ok, const std::optional<std::uint64_t>& now) {
    if (!recorded) return !stat_ok || !now;
    if (*recorded == 0) return true;
    return stat_ok && now && *now == *recorded;
}

std::string format_transfer_size(std::uint64_t n) {
    if (n < 1024) return fmt::format("{} Б", n);
    if (n < 1048576) return fmt::format("{:.1f} КиБ", static_cast<double>(n) / 1024.0);
    return fmt::format("{:.1f} МиБ", static_cast<double>(n) / 1048576.0);
}

std::string preview_names(const std::vector<std::string>& names) {
    std::size_t shown = std::min<std::size_t>(names.size(), 5);
    std::string joined = fmt::format("{}", fmt::join(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shown), ", "));
    if (names.size() > 5) return fmt::format("{} и ещё {}", joined, names.size() - 5);
    return joined;
}

std::vector<std::string> describe_refused_entries(const std::vector<RefusedEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(fmt::format("{} - {}", e.path, e.reason));
    return out;
}

std::string server_folder_name(std::string_view name) {
    std::string mapped;
    std::size_t i = 0;
    while (i < name.size()) {
        auto start = i;
        UChar32 c;
        int32_t pos = static_cast<int32_t>(i);
        U8_NEXT(reinterpret_cast<const uint8_t*>(name.data()), pos, static_cast<int32_t>(name.size()), c);
        i = static_cast<std::size_t>(pos);
        if (c >= 0 && folder_name_char(c)) mapped.append(name.substr(start, i - start));
        else mapped += '_';
    }
    std::string_view t = text::trim(mapped);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    if (t.empty()) return "server";
    return std::string(t);
}

std::string download_destination(std::string_view local_path, const StepContext& ctx) {
    auto base = local_root_of(local_path);
    if (!ctx.several_servers) return base;
    std::string id8;
    for (char c : ctx.server_id) {
        if (id8.size() == 8) break;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) id8 += c;
    }
    auto folder = server_folder_name(ctx.server_name);
    auto sub = id8.empty() ? folder : fmt::format("{} [{}]", folder, id8);
    return join_local(base, sub);
}

std::vector<std::string> remote_folders_for(const std::vector<std::string>& remote_paths) {
    std::set<std::string> folders;
    for (const auto& path : remote_paths) {
        auto cut = path.rfind('/');
        if (cut == std::string::npos) continue;
        std::string_view dir(path.data(), cut);
        std::string prefix;
        std::size_t i = 0;
        bool first = true;
        while (true) {
            auto j = dir.find('/', i);
            auto piece = dir.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
            if (piece.empty()) {
                if (first) prefix = "/";
            } else {
                if (!prefix.empty() && prefix.back() != '/') prefix += '/';
                prefix += piece;
                folders.insert(prefix);
            }
            first = false;
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
    }
    return {folders.begin(), folders.end()};
}

std::vector<SyncUploadItem> select_sync_items(const Json& items, const std::string& local_root, const std::string& remote_root,
                                              bool include_remote_newer) {
    std::vector<SyncUploadItem> out;
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        if (!item.is_object()) continue;
        auto kind = item.find("kind");
        if (kind == item.end() || !kind->is_string()) continue;
        const auto& k = kind->get_ref<const std::string&>();
        if (!(k == "new" || k == "changed" || (k == "remoteNewer" && include_remote_newer))) continue;
        auto rel = item.find("rel");
        if (rel == item.end() || !rel->is_string()) continue;
        const auto& r = rel->get_ref<const std::string&>();
        out.push_back({join_local(local_root, r), join_remote_path(remote_root, r), non_negative(item, "localSize").value_or(0),
                       non_negative(item, "remoteMtime")});
    }
    return out;
}

asio::awaitable<Result<std::vector<UploadFile>>> collect_upload_items(const std::string& local_path_ref,
                                                                      const std::string& remote_path_ref,
                                                                      const StepContext& ctx) {
    std::string local = local_root_of(local_path_ref);
    std::string remote = remote_path_ref;
    auto cut = local.rfind('/');
    std::string name = cut == std::string::npos ? local : local.substr(cut + 1);
    if (name.empty()) co_return fail(fmt::format("не понять имя «{}»", local_path_ref));
    auto target = join_remote_path(remote, name);
    remotefs::OpenFlag open = ctx.run_alive;
    auto job = [local, target, name, open]() -> Result<std::vector<remotefs::UploadItem>> {
        std::vector<remotefs::UploadItem> plan;
        if (auto w = remotefs::local_walk_path(plan, local, target, name, 0, open); !w) return std::unexpected(w.error());
        return plan;
    };
    auto walked = co_await run_blocking(std::move(job));
    if (!walked) co_return std::unexpected(walked.error());
    std::vector<UploadFile> out;
    for (auto& i : *walked) out.push_back({std::move(i.local_path), std::move(i.remote_path), i.size});
    co_return out;
}

asio::awaitable<Result<DownloadPlan>> plan_download(const StepContext& ctx, const std::string& remote_path_ref,
                                                    const std::string& destination_ref) {
    std::string remote_path = remote_path_ref;
    std::string destination = destination_ref;
    if (auto v = remotefs::validate_remote_path(remote_path); !v) co_return std::unexpected(v.error());
    std::string stripped = remote_path;
    while (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
    std::string parent, name;
    if (auto cut = stripped.rfind('/'); cut == std::string::npos) {
        parent = ".";
        name = stripped;
    } else {
        parent = cut == 0 ? "/" : stripped.substr(0, cut);
        name = stripped.substr(cut + 1);
    }
    auto listing = remotefs::list_remote_dir(*ctx.connection, parent);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(listed.error());
    const remotefs::RemoteEntry* entry = nullptr;
    for (const auto& e : listed->entries)
        if (e.name == name) {
            entry = &e;
            break;
        }
    if (!entry) co_return fail(fmt::format("на сервере нет «{}»", remote_path));
    if (auto ok = files::validate_file_name(name); !ok)
        co_return fail(fmt::format("не сохранить «{}»: {}", name, ok.error().message()));

    DownloadPlan plan{destination, {}, {}};
    if (entry->type == "dir") {
        auto local_root = join_local(destination, name);
        remotefs::DownloadPlan walked;
        if (listed->backend == remotefs::FileBackend::Scp) {
            auto walk = remotefs::scp_walk_tree(*ctx.connection, stripped, local_root, name, ctx.run_alive);
            auto w = co_await std::move(walk);
            if (!w) co_return std::unexpected(w.error());
            walked = std::move(*w);
        } else {
            auto open = remotefs::open_sftp_session(*ctx.connection);
            auto session = co_await std::move(open);
            if (!session) co_return std::unexpected(session.error());
            auto walk = remotefs::sftp_walk_path(**session, stripped, name, local_root, 0, ctx.run_alive, walked);
            auto w = co_await std::move(walk);
            if (!w) co_return std::unexpected(w.error());
        }
        for (auto& i : walked.items) plan.items.push_back({std::move(i.local_path), std::move(i.remote_path), i.size});
        for (auto& r : walked.refusals) plan.refused.push_back({std::move(r.relative_path), std::move(r.reason)});
    } else {
        plan.items.push_back({join_local(destination, name), remote_path, entry->size});
    }
    for (const auto& item : plan.items)
        if (!remotefs::path_strictly_inside(destination, item.local_target))
            co_return fail(fmt::format("путь «{}» выходит за пределы папки скачивания", item.local_target));
    for (const auto& item : plan.items)
        if (auto w = remotefs::local_path_within(destination, item.local_target); !w) co_return std::unexpected(w.error());
    co_return plan;
}

asio::awaitable<Result<SyncPlan>> plan_sync(const StepContext& ctx, const std::string& local_path_ref,
                                            const std::string& remote_path_ref, bool include_remote_newer) {
    std::string local_path = local_path_ref;
    std::string remote_path = remote_path_ref;
    auto compare = files::compare_folders(*ctx.connection, local_path, remote_path);
    auto compared = co_await std::move(compare);
    if (!compared) co_return std::unexpected(compared.error());
    SyncPlan plan{std::move(*compared), {}};
    std::string remote_root = remote_path;
    if (auto it = plan.comparison.find("remoteRoot"); it != plan.comparison.end() && it->is_string())
        remote_root = it->get<std::string>();
    auto local_root = local_root_of(local_path);
    static const Json kNoItems = Json::array();
    auto it = plan.comparison.find("items");
    plan.items = select_sync_items(it == plan.comparison.end() ? kNoItems : *it, local_root, remote_root, include_remote_newer);
    co_return plan;
}

asio::awaitable<StepOutcome> run_file_step(const Step& step, const StepContext& ctx) {
    switch (step.kind) {
        case StepKindId::Upload: {
            auto run = run_upload(step, ctx);
            co_return co_await std::move(run);
        }
        case StepKindId::Download: {
            auto run = run_download(step, ctx);
            co_return co_await std::move(run);
        }
        case StepKindId::Sync: {
            auto run = run_sync(step, ctx);
            co_return co_await std::move(run);
        }
        default: break;
    }
    co_return StepOutcome{false, "неизвестный шаг"};
}

asio::awaitable<Result<std::string>> plan_file_step(const Step& step, const StepContext& ctx) {
    switch (step.kind) {
        case StepKindId::Upload: {
            auto collect = collect_upload_items(step.local_path, step.remote_path, ctx);
            auto items = co_await std::move(collect);
            if (!items) co_return std::unexpected(items.error());
            auto listing = remotefs::list_remote_dir(*ctx.connection, step.remote_path);
            auto listed = co_await std::move(listing);
            co_return fmt::format("будет залито файлов: {} ({}) в {}{}", items->size(), format_transfer_size(total_size(*items)),
                                  step.remote_path, listed ? "" : " - каталога нет, он будет создан");
        }
        case StepKindId::Download: {
            auto destination = download_destination(step.local_path, ctx);
            auto planning = plan_download(ctx, step.remote_path, destination);
            auto plan = co_await std::move(planning);
            if (!plan) co_return std::unexpected(plan.error());
            auto text = fmt::format("будет скачано файлов: {} ({}) в {}", plan->items.size(),
                                    format_transfer_size(total_size(plan->items)), plan->destination);
            if (!plan->refused.empty()) text += fmt::format("; не будет сохранено: {}", plan->refused.size());
            co_return text;
        }
        case StepKindId::Sync: {
            auto planning = plan_sync(ctx, step.local_path, step.remote_path, step.include_remote_newer);
            auto plan = co_await std::move(planning);
            if (!plan) co_return std::unexpected(plan.error());
            std::string newer =
                step.include_remote_newer ? fmt::format(", на сервере новее {}", count_kind(plan->comparison, "remoteNewer")) : "";
            co_return fmt::format("будет залито файлов: {} ({}): изменено {}, новых {}{}; совпадает {}, не определить {}",
                                  plan->items.size(), format_transfer_size(total_size(plan->items)),
                                  count_kind(plan->comparison, "changed"), count_kind(plan->comparison, "new"), newer,
                                  count_kind(plan->comparison, "same"), count_kind(plan->comparison, "unsure"));
        }
        default: break;
    }
    co_return fail("неизвестный шаг");
}

}  // namespace vornik::tasks
