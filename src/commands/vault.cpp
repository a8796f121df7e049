// Vault and backup commands. Every command but vault_status waits for the profile
// operation gate and runs its work on the blocking pool; the handlers only decode
// and turn an abnormal end of the work into each command's own answer.
#include <fmt/format.h>

#include "commands/register.hpp"
#include "vault/backup.hpp"
#include "vault/operation_gate.hpp"
#include "vault/vault.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

namespace {

Json vault_aborted(const std::string& why) {
    return Json{{"error", fmt::format("Операция прервана: {}", why)}, {"ok", false}};
}

// A backup job's result, or the command's text for an abnormal end.
Result<Json> backup_answer(std::expected<Result<Json>, std::string> outcome, const char* aborted_format) {
    if (!outcome) return fail(fmt::format(fmt::runtime(aborted_format), outcome.error()));
    return std::move(*outcome);
}

}  // namespace

// The jobs are named before they are awaited: GCC 12 destroys a temporary closure
// inside a co_await expression twice.
void register_vault_commands(CommandTable& t) {
    t.sync("vault_status", params(), []() -> Result<Json> { return vault::vault_status(); });

    t.async("vault_unlock", params(p::Text{"password"}), [](std::string password) -> asio::awaitable<Result<Json>> {
        auto job = [password = std::move(password)] { return vault::unlock_vault(password); };
        auto run = vault::run_gated(job);
        auto outcome = co_await std::move(run);
        co_return Json(outcome.value_or(false));
    });
    t.async("vault_enable", params(p::Text{"password"}), [](std::string password) -> asio::awaitable<Result<Json>> {
        auto job = [password = std::move(password)] { return vault::enable_vault(password); };
        auto run = vault::run_gated(job);
        auto outcome = co_await std::move(run);
        co_return outcome ? std::move(*outcome) : vault_aborted(outcome.error());
    });
    t.async("vault_disable", params(p::Text{"password"}), [](std::string password) -> asio::awaitable<Result<Json>> {
        if (auto refused = vault::disable_refused_by_policy()) co_return std::move(*refused);
        auto job = [password = std::move(password)] { return vault::disable_vault(password); };
        auto run = vault::run_gated(job);
        auto outcome = co_await std::move(run);
        co_return outcome ? std::move(*outcome) : vault_aborted(outcome.error());
    });

    t.async("backup_export", params(p::Text{"password"}, p::Text{"path"}),
            [](std::string password, std::string path) -> asio::awaitable<Result<Json>> {
                auto job = [password = std::move(password), path = std::move(path)] {
                    return vault::export_backup(password, path);
                };
                auto run = vault::run_gated(job);
                auto outcome = co_await std::move(run);
                co_return backup_answer(std::move(outcome), "Операция с бэкапом прервана: {}");
            });
    t.async("backup_preview", params(p::Text{"password"}, p::Text{"path"}),
            [](std::string password, std::string path) -> asio::awaitable<Result<Json>> {
                auto job = [password = std::move(password), path = std::move(path)] {
                    return vault::preview_backup(password, path);
                };
                auto run = vault::run_gated(job);
                auto outcome = co_await std::move(run);
                co_return backup_answer(std::move(outcome), "Предпросмотр бэкапа прерван: {}");
            });
    t.async("backup_import",
            params(p::Text{"password"}, p::Text{"path"}, p::Text{"expectedSha256"}, p::U64List{"acceptedProxyCommands"}),
            [](std::string password, std::string path, std::string expected,
               std::vector<std::uint64_t> accepted) -> asio::awaitable<Result<Json>> {
                auto job = [password = std::move(password), path = std::move(path), expected = std::move(expected),
                            accepted = std::move(accepted)] {
                    return vault::import_backup(password, path, expected, accepted);
                };
                auto run = vault::run_gated(job);
                auto outcome = co_await std::move(run);
                co_return backup_answer(std::move(outcome), "Импорт бэкапа прерван: {}");
            });
}

}  // namespace vornik::commands
