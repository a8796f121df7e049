// Errors as values. An `Error` carries the text the user will read (Russian, as the
// system's messages are); `Result<T>` is the one result type of the program.
#pragma once

#include <expected>
#include <optional>
#include <variant>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vornik {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : m_message(std::move(message)) {}

    // An error whose reply to the interface is a structured value instead of the text
    // (the one command that refuses with {message, phase} relies on this).
    static Error with_value(std::string message, nlohmann::json value) {
        Error e(std::move(message));
        e.m_value = std::move(value);
        return e;
    }

    const std::string& message() const { return m_message; }
    const std::optional<nlohmann::json>& value() const { return m_value; }

    // What the interface receives for this error: the structured value when there is
    // one, otherwise the text as a JSON string.
    nlohmann::json to_json() const { return m_value ? *m_value : nlohmann::json(m_message); }

private:
    std::string m_message;
    std::optional<nlohmann::json> m_value;
};

template <typename T>
using Result = std::expected<T, Error>;

using Unit = std::monostate;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace vornik

// Propagates the error of a Result-returning expression; yields its value otherwise.
// Works in plain functions; coroutines use VORNIK_CO_TRY.
#define VORNIK_TRY(expr)                                                              \
    ({                                                                                \
        auto&& vornik_try_result_ = (expr);                                           \
        if (!vornik_try_result_) return std::unexpected(std::move(vornik_try_result_).error()); \
        std::move(vornik_try_result_).value();                                        \
    })

#define VORNIK_CO_TRY(expr)                                                           \
    ({                                                                                \
        auto&& vornik_try_result_ = (expr);                                           \
        if (!vornik_try_result_) co_return std::unexpected(std::move(vornik_try_result_).error()); \
        std::move(vornik_try_result_).value();                                        \
    })
