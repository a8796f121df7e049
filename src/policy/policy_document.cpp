// The one grammar shared by every policy source.
#include <fmt/format.h>

#include "policy/allow_list.hpp"
#include "policy/policy.hpp"
#include "core/text.hpp"

namespace vornik::policy {

std::optional<SourcePolicy> parse_policy_document(std::string_view text, std::string& error) {
    auto parsed = parse_json(text);
    if (!parsed) {
        error = fmt::format("не JSON: {}", parsed.error().to_string());
        return std::nullopt;
    }
    if (!parsed->is_object()) {
        error = "ожидался объект JSON";
        return std::nullopt;
    }
    SourcePolicy out;
    // The parsed object is a sorted map, so keys are visited in byte order and the first
    // bad one decides the error, whatever order the administrator wrote them in.
    for (const auto& [key, value] : parsed->items()) {
        if (key == "settings") {
            if (!value.is_object()) {
                error = "«settings» должен быть объектом";
                return std::nullopt;
            }
            out.settings = value;
        } else if (key == "allowedHosts") {
            if (!value.is_array()) {
                error = "«allowedHosts» должен быть списком адресов";
                return std::nullopt;
            }
            std::vector<std::string> entries;
            for (const auto& element : value) {
                if (!element.is_string()) {
                    error = "в «allowedHosts» только строки";
                    return std::nullopt;
                }
                std::string_view entry = vornik::text::trim(element.get_ref<const std::string&>());
                if (entry.empty()) {
                    error = "пустой адрес в «allowedHosts»";
                    return std::nullopt;
                }
                if (auto bad = validate_allowed_host_entry(entry)) {
                    error = *bad;
                    return std::nullopt;
                }
                entries.emplace_back(entry);
            }
            out.allowed_hosts = std::move(entries);
        } else {
            std::optional<bool>* flag = nullptr;
            if (key == "forbidLegacySshAlgorithms") flag = &out.forbid_legacy_ssh_algorithms;
            else if (key == "forbidSavedPasswords") flag = &out.forbid_saved_passwords;
            else if (key == "requireMasterPassword") flag = &out.require_master_password;
            else if (key == "forbidLocalTerminal") flag = &out.forbid_local_terminal;
            else if (key == "forbidSessionRecording") flag = &out.forbid_session_recording;
            if (flag == nullptr) {
                // A misspelt prohibition must never silently prohibit nothing.
                error = fmt::format("неизвестный ключ «{}» - опечатка в политике не должна молча ничего не запрещать", key);
                return std::nullopt;
            }
            if (!value.is_boolean()) {
                error = fmt::format("«{}» должен быть true или false", key);
                return std::nullopt;
            }
            *flag = value.get<bool>();
        }
    }
    return out;
}

}  // namespace vornik::policy
