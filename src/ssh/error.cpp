#include "ssh/error.hpp"

#include <fmt/format.h>

namespace vornik::ssh {

std::string_view stage_name(ConnectStage stage) {
    switch (stage) {
        case ConnectStage::Connect: return "connect";
        case ConnectStage::HostKey: return "hostkey";
        case ConnectStage::Auth: return "auth";
        case ConnectStage::Jump: return "jump";
        case ConnectStage::Shell: return "shell";
    }
    return "connect";
}

SshError SshError::auth(std::string host, std::string method) {
    SshError e(Kind::Auth);
    e.m_host = std::move(host);
    e.m_text = std::move(method);
    return e;
}
SshError SshError::connect_timeout(std::string host, std::uint64_t secs) {
    SshError e(Kind::ConnectTimeout);
    e.m_host = std::move(host);
    e.m_secs = secs;
    return e;
}
SshError SshError::connect(std::string host, std::string message, ConnectStage stage) {
    SshError e(Kind::Connect);
    e.m_host = std::move(host);
    e.m_text = std::move(message);
    e.m_stage = stage;
    return e;
}
SshError SshError::proxy_jump(std::string host, std::string message) {
    SshError e(Kind::ProxyJump);
    e.m_host = std::move(host);
    e.m_text = std::move(message);
    return e;
}
SshError SshError::host_key(std::string text) {
    SshError e(Kind::HostKey);
    e.m_text = std::move(text);
    return e;
}
SshError SshError::cancelled() { return SshError(Kind::Cancelled); }
SshError SshError::timeout(std::string what) {
    SshError e(Kind::Timeout);
    e.m_text = std::move(what);
    return e;
}
SshError SshError::config(std::string text) {
    SshError e(Kind::Config);
    e.m_text = std::move(text);
    return e;
}
SshError SshError::other(std::string text) {
    SshError e(Kind::Other);
    e.m_text = std::move(text);
    return e;
}
SshError SshError::key(std::string text) {
    SshError e(Kind::Key);
    e.m_text = std::move(text);
    return e;
}
SshError SshError::empty_chain() { return SshError(Kind::EmptyChain); }

std::string SshError::text() const {
    switch (m_kind) {
        case Kind::Auth:
            // The method is compared exactly: "Key" or "" is a password login.
            if (m_text == "key")
                return fmt::format("Сервер {} отклонил ключ - проверьте путь, passphrase и что ключ добавлен в authorized_keys", m_host);
            if (m_text == "agent") return fmt::format("Сервер {} отклонил ключ из SSH-агента", m_host);
            return fmt::format("Сервер {} отклонил пароль или второй фактор", m_host);
        case Kind::ConnectTimeout: return fmt::format("Подключение к {} не удалось за {} с", m_host, m_secs);
        case Kind::Connect: return fmt::format("Подключение к {} не удалось: {}", m_host, m_text);
        case Kind::ProxyJump: return fmt::format("ProxyJump к {} не удался: {}", m_host, m_text);
        case Kind::Cancelled: return "Операция отменена";
        case Kind::Timeout: return fmt::format("Превышено время ожидания: {}", m_text);
        case Kind::EmptyChain: return "Пустая цепочка хостов";
        case Kind::HostKey:
        case Kind::Config:
        case Kind::Other:
        case Kind::Key: return m_text;
    }
    return m_text;
}

std::optional<std::string> SshError::phase() const {
    switch (m_kind) {
        case Kind::Auth: return "auth";
        case Kind::ConnectTimeout: return "connect";
        case Kind::Connect: return std::string(stage_name(m_stage));
        case Kind::ProxyJump: return "jump";
        case Kind::HostKey: return "hostkey";
        default: return std::nullopt;
    }
}

}  // namespace vornik::ssh
