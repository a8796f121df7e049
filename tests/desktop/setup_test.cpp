// Reading what the probes print, the install command lines, the password rule and the
// VNC error texts.
#include <gtest/gtest.h>

#include "desktop/setup.hpp"
#include "desktop/vnc_errors.hpp"

using namespace vornik;
using namespace vornik::desktop;

TEST(ProcNetAddress, ReadsKernelTableAddresses) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"0100007F:170C", "127.0.0.1:5900"},
        {"00000000:170D", "0.0.0.0:5901"},
        {"00000000000000000000000000000000:170C", "[::]:5900"},
        {"00000000000000000000000001000000:170C", "[::1]:5900"},
        {"0100007F:XYZ", std::nullopt},
        {"0100007F:", std::nullopt},
        {"0100007F:10000", std::nullopt},
        {"0100007F", std::nullopt},
        {"0100007G:170C", std::nullopt},
        {" 0100007F:+170C ", "127.0.0.1:5900"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(format_proc_net_address(in), out) << in;
}

TEST(VncProbe, TaggedLinesBecomeTheAnswer) {
    auto r = parse_vnc_probe("BIN:x11vnc|/usr/bin/x11vnc\r\nBIN:Xvnc\nPORT:0.0.0.0:5901\nPORT:0.0.0.0:5901\n"
                             "PORTHEX:0100007F:170C\nnoise\nDESK:нет\nPM:apt-get\nSUDO:по паролю\n");
    EXPECT_EQ(r["installed"], Json::parse(R"([{"name":"x11vnc","path":"/usr/bin/x11vnc"},{"name":"Xvnc","path":""}])"));
    EXPECT_EQ(r["listening"], Json::parse(R"(["0.0.0.0:5901","127.0.0.1:5900"])"));
    EXPECT_EQ(r["summary"], "Рабочий стол уже слушает - можно подключаться");
    EXPECT_EQ(r["canInstall"], true);
    struct Case {
        const char* out;
        const char* summary;
        bool can_install;
    };
    const Case cases[] = {
        {"", "VNC не найден, и чем ставить пакеты - тоже неясно", false},
        {"PM:apt-get\nSUDO:нет\n", "VNC на сервере нет", false},
        {"PM:dnf\n", "VNC на сервере нет", true},
        {"BIN:x11vnc|/x\nSUDO:без пароля\n", "Программа установлена, но не запущена", false},
    };
    for (const auto& c : cases) {
        auto v = parse_vnc_probe(c.out);
        EXPECT_EQ(v["summary"], c.summary) << c.out;
        EXPECT_EQ(v["canInstall"], c.can_install) << c.out;
    }
}

TEST(XrdpProbe, DecisionsFollowPackagesSudoAndListeners) {
    struct Case {
        const char* out;
        const char* summary;
        bool can_install, can_start;
    };
    const Case cases[] = {
        {"PM:pacman\nSUDO:без пароля\n", "xrdp на сервере нет", false, false},
        {"BIN:xrdp|/usr/sbin/xrdp\nSUDO:без пароля\nSVC:inactive\nнеизвестно\n", "xrdp установлен, но не запущен", false, true},
        {"BIN:xrdp\nPORT:[::]:3389\nPM:apt-get\nSUDO:по паролю\n", "RDP уже слушает - можно подключаться", true, false},
        {"", "xrdp не найден, и чем ставить пакеты - тоже неясно", false, false},
    };
    for (const auto& c : cases) {
        auto v = parse_xrdp_probe(c.out);
        EXPECT_EQ(v["summary"], c.summary) << c.out;
        EXPECT_EQ(v["canInstall"], c.can_install) << c.out;
        EXPECT_EQ(v["canStart"], c.can_start) << c.out;
    }
    EXPECT_EQ(parse_xrdp_probe("SVC:inactive\nнеизвестно\n")["service"], "inactive");
}

TEST(WindowsRdpState, LinesBecomeStateAndSummary) {
    auto on = parse_windows_rdp_state("deny\t0\r\nsvc\tRunning\nport\t::\nport\t0.0.0.0\nport\t::\nfw\ton\nnla\t1\nadmin\tyes\n");
    EXPECT_EQ(on["listening"], Json::parse(R"(["[::]:3389","0.0.0.0:3389"])"));
    EXPECT_EQ(on["nla"], true);
    EXPECT_EQ(on["canStart"], false);
    EXPECT_EQ(on["summary"], "Удалённый рабочий стол включён - можно подключаться");
    struct Case {
        const char* out;
        const char* summary;
        const char* sudo;
        bool can_start;
    };
    const Case cases[] = {
        {"deny\t1\nsvc\tRunning\nadmin\tno\n", "Удалённый рабочий стол выключен в настройках системы", "обычный пользователь", false},
        {"deny\t0\nsvc\tStopped\nadmin\tyes\n", "Служба удалённых рабочих столов не запущена", "администратор", true},
        {"deny\t0\nsvc\tRUNNING\nadmin\tyes\n", "Порт 3389 никто не слушает", "администратор", true},
        {"", "Служба удалённых рабочих столов не запущена", "обычный пользователь", false},
    };
    for (const auto& c : cases) {
        auto v = parse_windows_rdp_state(c.out);
        EXPECT_EQ(v["summary"], c.summary) << c.out;
        EXPECT_EQ(v["sudo"], c.sudo) << c.out;
        EXPECT_EQ(v["canStart"], c.can_start) << c.out;
    }
}

TEST(Install, CommandLinesPerManager) {
    const std::tuple<const char*, bool, std::optional<std::string>> cases[] = {
        {"apt-get", false,
         "sudo -S -k -p '' sh -c 'exec </dev/null; DEBIAN_FRONTEND=noninteractive apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get "
         "install -y -qq x11vnc' 2>&1"},
        {"dnf", false, "sudo -S -k -p '' sh -c 'exec </dev/null; dnf install -y tigervnc-server' 2>&1"},
        {"yum", true, "sudo -S -k -p '' sh -c 'exec </dev/null; yum install -y xrdp xorgxrdp' 2>&1"},
        {"apk", true, "sudo -S -k -p '' sh -c 'exec </dev/null; apk add --no-cache xrdp' 2>&1"},
        {"zypper", true, "sudo -S -k -p '' sh -c 'exec </dev/null; zypper --non-interactive install xrdp' 2>&1"},
        {"pacman", false, "sudo -S -k -p '' sh -c 'exec </dev/null; pacman -S --noconfirm tigervnc' 2>&1"},
        {"pacman", true, std::nullopt},
        {"APT-GET", false, std::nullopt},
        {"emerge", false, std::nullopt},
    };
    for (const auto& [pm, rdp, line] : cases) {
        auto packages = rdp ? xrdp_packages(pm) : vnc_package(pm);
        ASSERT_EQ(packages.has_value(), line.has_value()) << pm;
        if (packages) EXPECT_EQ(install_command_line(pm, *packages, true), *line);
    }
    // Without a password nothing is written to sudo, which must then not ask.
    EXPECT_EQ(install_command_line("apk", "x11vnc", false), "sudo -n sh -c 'exec </dev/null; apk add --no-cache x11vnc' 2>&1");
}

TEST(Sudo, RunsAreJudgedByStatusAndOutput) {
    auto refusal = [](const SudoOutcome& o) { return std::get<SudoRefusal>(o).error; };
    EXPECT_EQ(std::get<SudoSuccess>(judge_sudo_run(0, " E: odd \n", "", "установка")).output, " E: odd \n");
    EXPECT_EQ(refusal(judge_sudo_run(1, "Sorry, try again.\nsudo: 1 incorrect password attempt\n", "", "установка")),
              "Пароль sudo не подошёл");
    EXPECT_EQ(refusal(judge_sudo_run(100, "", "", "установка")), "установка: код 100");
    EXPECT_EQ(refusal(judge_sudo_run(3, "inactive\n", "", "запуск")), "inactive");
}

TEST(VncPassword, TheRuleRefusesInItsOrder) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", "Пароль пустой"},
        {"123456789", "VNC хранит только первые 8 символов пароля - задайте не длиннее"},
        {"абвгд", "VNC хранит только первые 8 символов пароля - задайте не длиннее"},
        {"ab cd", "Остальное сервер не примет: в пароле VNC можно латиницу, цифры и знаки !#%*+,.:=?@_-"},
        {"-e", std::nullopt},
        {"aZ9!#%*-", std::nullopt},
    };
    for (const auto& [pw, refusal] : cases) EXPECT_EQ(check_vnc_password(pw), refusal) << pw;
}

TEST(VncErrors, TextsAndFlags) {
    struct Case {
        VncError e;
        const char* text;
        bool needs_password, blacklisted;
    };
    const Case cases[] = {
        {{VncErrorKind::NoPassword}, "Рабочий стол защищён паролем VNC - введите его", true, false},
        {{VncErrorKind::WrongPassword}, "Неверный пароль VNC", true, false},
        {{VncErrorKind::General, "Authentication failure"}, "Неверный пароль VNC", true, false},
        {{VncErrorKind::General, "Too many authentication failures"},
         "Сервер временно закрыл доступ после неудачных попыток входа. Правильный пароль сейчас тоже не примут: снимается "
         "перезапуском службы VNC на сервере либо ожиданием.",
         true, true},
        {{VncErrorKind::General, std::string(kNoSecurityType)},
         "VNC Error with message: Security type apart from Vnc Auth has not been implemented", true, false},
        {{VncErrorKind::General, "oauth token"}, "VNC Error with message: oauth token", true, false},
        {{VncErrorKind::UnsupportedSecurity, {}, 19}, "Сервер предлагает способ входа 19, который не поддерживается", false, false},
        {{VncErrorKind::Io, "reset"}, "Обрыв связи: reset", false, false},
        {{VncErrorKind::NotRunning}, "Сессия VNC уже закрыта", false, false},
        {{VncErrorKind::Connect}, "Не удалось согласовать соединение с сервером", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_vnc_error(c.e), c.text);
        EXPECT_EQ(vnc_needs_password(c.e), c.needs_password) << c.text;
        EXPECT_EQ(is_vnc_blacklisted(c.e), c.blacklisted) << c.text;
    }
}

TEST(VncCutText, Latin1BecomesUtf8AndUtf8StaysAsItIs) {
    EXPECT_EQ(server_cut_text_to_utf8("caf\xe9"), "caf\xc3\xa9");
    EXPECT_EQ(server_cut_text_to_utf8("привет"), "привет");
    EXPECT_EQ(server_cut_text_to_utf8(""), "");
}
