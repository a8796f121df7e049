// The rules the network tools share and their output readers, as tables of inputs.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "tools/http_parts.hpp"
#include "tools/target.hpp"
#include "tools/tools.hpp"

using namespace vornik;
using namespace vornik::tools;

namespace {

TEST(ToolTargets, SplitHostPort) {
    struct Case { const char* text; const char* host; int port; const char* error; };
    const Case cases[] = {
        {"[::1]:8443", "::1", 8443, nullptr}, {"[::1]", "::1", 22, nullptr}, {"::1", "::1", 22, nullptr},
        {"  srv1:8080 ", "srv1", 8080, nullptr}, {"srv1", "srv1", 22, nullptr}, {"h:+80", "h", 80, nullptr},
        {"h:0", "h", 0, nullptr}, {"[]", "", 22, nullptr},
        {"[::1]x", nullptr, 0, "Ожидался «]:port» для IPv6"}, {"[::1", nullptr, 0, "Неверный IPv6-адрес"},
        {"h:", nullptr, 0, "Неверный порт"}, {":80", nullptr, 0, "Пустой хост"}, {"h:65536", nullptr, 0, "Неверный порт"},
        {"h:-1", nullptr, 0, "Неверный порт"}, {"h: 80", nullptr, 0, "Неверный порт"}, {"h:abc", nullptr, 0, "Неверный порт"},
        {"   ", nullptr, 0, "Пустой хост"},
    };
    for (const auto& c : cases) {
        auto r = split_host_port(c.text, 22);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message();
            EXPECT_EQ(r->host, c.host) << c.text;
            EXPECT_EQ(r->port, c.port) << c.text;
        }
    }
}

TEST(ToolTargets, CheckTargetHost) {
    const std::string ok253(253, 'a'), long254(254, 'a');
    struct Case { std::string host; const char* error; };
    const Case cases[] = {
        {ok253, nullptr}, {"srv-1.example_x:1", nullptr}, {long254, "Пустой или слишком длинный адрес"},
        {"", "Пустой или слишком длинный адрес"}, {"-rf", "Адрес не может начинаться с дефиса"},
        {"a b", "В адресе есть символы, которых там быть не может"}, {"a'b", "В адресе есть символы, которых там быть не может"},
        {"сервер", "В адресе есть символы, которых там быть не может"}, {"a;b", "В адресе есть символы, которых там быть не может"},
    };
    for (const auto& c : cases) {
        auto r = check_target_host(c.host);
        if (c.error) EXPECT_EQ(r, std::optional<std::string>(c.error)) << c.host;
        else EXPECT_FALSE(r) << c.host;
    }
}

TEST(ToolTargets, MarkerLinesAndScriptOutputs) {
    EXPECT_EQ(find_marker_value("x\r\n  TOOL=nc  \r\nTOOL=bash\n", "TOOL="), "nc");
    EXPECT_FALSE(find_marker_value("xTOOL=nc\n", "TOOL="));
    // Port test on a server: the four shapes.
    EXPECT_EQ(parse_port_test_output("h", 22, "TOOL=none\n")["error"], "На сервере нечем проверить порт: нет ни nc, ни bash");
    auto open = parse_port_test_output("h", 22, "TOOL=nc\nR=open\n");
    EXPECT_EQ(open["ok"], true);
    EXPECT_EQ(open["tool"], "nc");
    EXPECT_EQ(parse_port_test_output("h", 22, "TOOL=bash\nR=closed\n")["error"], "Порт закрыт или недоступен с сервера");
    auto cut = parse_port_test_output("h", 22, "TOOL=nc\n");
    EXPECT_EQ(cut["error"], "Сервер не ответил на проверку");
    EXPECT_FALSE(cut.contains("tool"));
    // Scan: duplicates, blanks, a sign, junk and out-of-range ports.
    auto scan = parse_scan_output("h", 20, 100, "TOOL=nc\nP=80\nP=22\n  P= 22 \nP=+22\nP=99999\nP=abc\nP=101\n");
    EXPECT_EQ(scan["open"], Json::array({22, 80}));
    EXPECT_EQ(scan["scanned"], 81);
    // Lookup: each address once, empty values dropped, printed order kept.
    auto look = parse_lookup_output("n", "TOOL=getent\nA=10.0.0.2\nA=\nA=10.0.0.1\nA=10.0.0.2\n");
    EXPECT_EQ(look["addresses"], Json::array({"10.0.0.2", "10.0.0.1"}));
    EXPECT_EQ(parse_lookup_output("n", "TOOL=none")["error"], "На сервере нечем разрешить имя: нет ни getent, ни nslookup");
}

TEST(ToolTargets, PortRange) {
    struct Case { int from, to; const char* error; };
    const Case cases[] = {{1, 1024, nullptr}, {80, 80, nullptr}, {1, 1025, "За раз можно просмотреть не больше 1024 портов, а тут 1025"},
                          {0, 0, "Порт 0 не существует"}, {80, 79, "Начало диапазона больше конца"}};
    for (const auto& c : cases) {
        auto r = check_port_range(static_cast<std::uint16_t>(c.from), static_cast<std::uint16_t>(c.to));
        if (c.error) EXPECT_EQ(r.error().message(), c.error);
        else EXPECT_TRUE(r);
    }
}

TEST(TraceParser, HopLines) {
    struct Case { const char* line; Json n, addr, ms; };
    const Case cases[] = {
        {"  1    <1 ms    <1 ms    <1 ms  192.168.1.1", 1, "192.168.1.1", 1.0},
        {"  2     *        *        *     Request timed out.", 2, nullptr, nullptr},
        {" 1?: [LOCALHOST]                      pmtu 1500", 1, nullptr, nullptr},
        {" 1:  192.168.1.1                                           0.464ms", 1, "192.168.1.1", 0.464},
        {" 3  10.0.0.1  12.5 ms", 3, "10.0.0.1", 12.5},
        {" 4  (10.0.0.1)  0,5ms", 4, "10.0.0.1", 0.5},
        {" 5  [10.0.0.1], 1ms", 5, "10.0.0.1", 1.0},
        {" 6  10.0.0.1:  010.0.0.1  x.example", 6, nullptr, nullptr},
        {" 7  2001:DB8:0:0:0:0:0:1  3ms", 7, "2001:db8::1", 3.0},
    };
    for (const auto& c : cases) {
        auto r = parse_trace_output("h", std::string("TOOL=tracepath\n") + c.line + "\n");
        ASSERT_TRUE(r.contains("hops")) << c.line << " " << r;
        ASSERT_EQ(r["hops"].size(), 1u) << c.line;
        EXPECT_EQ(r["hops"][0]["n"], c.n) << c.line;
        EXPECT_EQ(r["hops"][0]["addr"], c.addr) << c.line;
        EXPECT_EQ(r["hops"][0]["ms"], c.ms) << c.line;
    }
}

TEST(TraceParser, WholeOutputs) {
    auto skip = parse_trace_output("h", "TOOL=traceroute\ntraceroute to h (1.2.3.4), 15 hops max\n 1  1.2.3.4  0.3 ms\n     Resume: pmtu 65535\n");
    EXPECT_EQ(skip["hops"].size(), 1u);
    EXPECT_EQ(skip["tool"], "traceroute");
    EXPECT_EQ(parse_trace_output("h", "TOOL=tracert\n")["error"], "Маршрут построить не удалось: программа ничего не ответила");
    EXPECT_EQ(parse_trace_output("h", "TOOL=traceroute\nsocket: Operation not permitted\n")["error"],
              "Маршрут построить не удалось: socket: Operation not permitted - нужны права root либо установленный tracepath, "
              "он умеет без них");
    EXPECT_EQ(parse_trace_output("h", "TOOL=traceroute\nPERMISSION DENIED\n")["error"].get<std::string>().ends_with("без них"), true);
    auto none = parse_trace_output("h", "TOOL=none\n");
    EXPECT_EQ(none["error"], "На сервере нечем построить маршрут: нет ни traceroute, ни tracepath");
    EXPECT_FALSE(none.contains("tool"));
    EXPECT_EQ(parse_trace_output("h", " 1 1.1.1.1 1ms\n")["tool"], "");
    EXPECT_EQ(parse_rtt_number("<1"), 1.0);
    EXPECT_FALSE(parse_rtt_number(""));
    EXPECT_FALSE(parse_rtt_number("1x"));
}

TEST(Subnet, Figures) {
    auto a = subnet(" 10.0.0.5 / 24 ");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (Json{{"input", "10.0.0.5/24"}, {"network", "10.0.0.0"}, {"prefix", 24}, {"netmask", "255.255.255.0"},
                        {"wildcard", "0.0.0.255"}, {"broadcast", "10.0.0.255"}, {"firstHost", "10.0.0.1"},
                        {"lastHost", "10.0.0.254"}, {"hostCount", 254}}));
    auto b = subnet("10.0.0.5 255.255.255.0");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, *a);
    struct Case { const char* in; const char* key; Json value; };
    const Case cases[] = {
        {"10.0.0.4/31", "firstHost", "10.0.0.4"}, {"10.0.0.4/31", "lastHost", "10.0.0.5"}, {"10.0.0.4/31", "hostCount", 0},
        {"10.0.0.4/32", "broadcast", "10.0.0.4"}, {"10.0.0.4/32", "wildcard", "0.0.0.0"}, {"10.0.0.4/32", "hostCount", 0},
        {"1.2.3.4/0", "hostCount", 4294967294u}, {"1.2.3.4/0", "lastHost", "255.255.255.254"}, {"1.2.3.4/+024", "prefix", 24},
        {"1.2.3.4 255.255.255.254", "prefix", 31}, {"1.2.3.4 128.0.0.0", "prefix", 1},
    };
    for (const auto& c : cases) {
        auto r = subnet(c.in);
        ASSERT_TRUE(r) << c.in << ": " << r.error().message();
        EXPECT_EQ((*r)[c.key], c.value) << c.in << " " << c.key;
    }
    struct Bad { const char* in; const char* error; };
    const Bad bad[] = {
        {"10.0.0.0/33", "Префикс должен быть 0–32"}, {"10.0.0.0/256", "Неверный префикс"}, {"10.0.0.0/", "Неверный префикс"},
        {"10.0.0.0/-1", "Неверный префикс"}, {"10.0.0.0/24/8", "Неверный префикс"}, {"10.0.0/24", "Неверный IPv4: «10.0.0»"},
        {"010.0.0.0/8", "Неверный IPv4: «010.0.0.0»"}, {"10.0.0.1", "Ожидался CIDR (10.0.0.0/24) или «IP маска»"},
        {"", "Ожидался CIDR (10.0.0.0/24) или «IP маска»"}, {"a b c", "Ожидался CIDR (10.0.0.0/24) или «IP маска»"},
        {"1.2.3.4 0.0.0.0", "Маска должна быть непрерывной"}, {"1.2.3.4 255.0.255.0", "Маска должна быть непрерывной"},
        {"x 255.0.255.0", "Неверный IPv4: «x»"},
    };
    for (const auto& c : bad) {
        auto r = subnet(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
}

TEST(HashAndToken, Digests) {
    struct Case { const char* algo; const char* text; const char* name; const char* hex; };
    const Case cases[] = {
        {"MD5", "", "md5", "d41d8cd98f00b204e9800998ecf8427e"},
        {"sha1", "abc", "sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA256", "abc", "sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Cyrillic is digested as its UTF-8 bytes (two per letter).
        {"sha256", "я", "sha256", "3ec2ce6a0f3e67a00338e8e0b2e9c56ba9d1e7b3b5f2f47d9a09c2ab20f1e5d4"},
    };
    for (const auto& c : cases) {
        auto r = hash(c.algo, c.text);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["algo"], c.name);
        if (std::string(c.text) != "я") EXPECT_EQ((*r)["hex"], c.hex);
    }
    EXPECT_EQ((*hash("sha256", "я"))["hex"], (*hash("sha256", "\xD1\x8F"))["hex"]);
    EXPECT_TRUE((*hash("md5", "x"))["base64"].get<std::string>().ends_with("=="));
    EXPECT_EQ((*hash("sha512", "x"))["base64"].get<std::string>().size(), 88u);
    for (const char* bad : {"sha-256", "", " sha1", "sha384"})
        EXPECT_EQ(hash(bad, "x").error().message(), std::string("Неизвестный алгоритм: ") + bad);
}

// The bound is on the text's UTF-8 bytes: a text at it is digested, one byte more is
// refused with the sizes (the unknown name is still told first).
TEST(HashAndToken, TheTextBound) {
    std::string at(kHashTextLimit, 'a');
    auto r = hash("sha1", at);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["hex"].get<std::string>().size(), 40u);
    at.push_back('a');
    EXPECT_EQ(hash("sha1", at).error().message(), "Текст слишком велик: 33 МиБ при пределе 32 МиБ");
    EXPECT_EQ(hash("sha384", at).error().message(), "Неизвестный алгоритм: sha384");
}

TEST(HashAndToken, JwtParts) {
    // {"typ":"JWT","alg":"HS256"} . {"sub":"1"} . sig
    std::string h = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9", p = "eyJzdWIiOiIxIn0";
    auto r = jwt_decode("  \n" + h + "." + p + ".c2ln\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["header"].dump(), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ((*r)["payload"]["sub"], "1");
    EXPECT_EQ((*r)["signature"], "c2ln");
    EXPECT_EQ((*jwt_decode(h + "." + p))["signature"], "");
    EXPECT_EQ((*jwt_decode(h + "." + p + ".s.extra"))["signature"], "s");
    EXPECT_EQ((*jwt_decode("ImEi." + p))["header"], "a");  // a JSON string stays a string
    struct Bad { std::string token; const char* starts; };
    const Bad bad[] = {
        {"abc", "JWT должен содержать минимум header.payload"},
        {".", "JSON: "},
        {h + "=." + p, "Base64: "},
        {"ey J9." + p, "Base64: "},
        {"_w." + p, "UTF-8: "},
        {std::string("e30.!!"), "Base64: "},
        {"!!.!!", "Base64: "},  // the header's fault is the one reported
        {"eyJ9." + p, "JSON: "},
    };
    for (const auto& c : bad) {
        auto e = jwt_decode(c.token);
        ASSERT_FALSE(e) << c.token;
        EXPECT_TRUE(e.error().message().starts_with(c.starts)) << c.token << " -> " << e.error().message();
    }
}

TEST(Base64Url, StrictUnpadded) {
    struct Case { const char* in; const char* out; bool ok; };
    const Case cases[] = {{"", "", true},      {"YQ", "a", true},   {"YWI", "ab", true}, {"YWJj", "abc", true},
                          {"-_8", "\xfb\xff", true}, {"YQ==", "", false}, {"Y", "", false},  {"YR", "", false},
                          {"Y Q", "", false},  {"YQ+", "", false}};
    for (const auto& c : cases) {
        auto r = base64url_decode_unpadded(c.in);
        EXPECT_EQ(r.has_value(), c.ok) << c.in;
        if (r && c.ok) EXPECT_EQ(std::string(r->begin(), r->end()), c.out) << c.in;
    }
}

TEST(HttpRules, Urls) {
    struct Case { const char* url; const char* host; const char* path; int port; bool tls; const char* error; };
    const Case cases[] = {
        {"h/a", "h", "/a", 80, false, nullptr}, {"h", "h", "/", 80, false, nullptr},
        {"https://[::1]:8443/x?q#f", "::1", "/x?q#f", 8443, true, nullptr}, {"http://h/p@x", "h", "/p@x", 80, false, nullptr},
        {"HTTP://h", nullptr, nullptr, 0, false, "Такую схему мы не умеем: HTTP"},
        {"ftp://h", nullptr, nullptr, 0, false, "Такую схему мы не умеем: ftp"},
        {"://h", nullptr, nullptr, 0, false, "Такую схему мы не умеем: "},
        {"http://", nullptr, nullptr, 0, false, "В адресе нет узла"}, {"http:///x", nullptr, nullptr, 0, false, "Пустой хост"},
        {"http://u:p@h/", nullptr, nullptr, 0, false, "Логин и пароль в адресе не поддерживаются"},
        {"http://h?x", nullptr, nullptr, 0, false, "В адресе есть символы, которых там быть не может"},
        {"  ", nullptr, nullptr, 0, false, "Пустой адрес"},
        {"http://h/a\r\nX-Evil: 1", nullptr, nullptr, 0, false, "В адресе есть символы, которых там быть не может"},
    };
    for (const auto& c : cases) {
        auto r = parse_http_url(c.url);
        if (c.error) {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error().message(), c.error) << c.url;
            continue;
        }
        ASSERT_TRUE(r) << c.url << ": " << r.error().message();
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->path, c.path);
        EXPECT_EQ(r->port, c.port);
        EXPECT_EQ(r->tls, c.tls);
    }
    EXPECT_EQ(host_value(*parse_http_url("http://h:8080/")), "h:8080");
    EXPECT_EQ(host_value(*parse_http_url("https://h:443/")), "h");
    EXPECT_EQ(step_url(*parse_http_url("https://[::1]:8443/")), "https://[::1]:8443/");
    EXPECT_EQ(build_http_request("HEAD", *parse_http_url("h/a")),
              "HEAD /a HTTP/1.1\r\nHost: h\r\nUser-Agent: Vornik\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(*check_http_method("head"), "HEAD");
    EXPECT_FALSE(check_http_method(" GET"));
    EXPECT_EQ(*check_http_method(std::nullopt), "GET");
}

TEST(HttpRules, Redirects) {
    HttpTarget cur{"h", "/a/b", 81, false};
    struct Case { const char* loc; const char* host; int port; const char* path; bool tls; };
    const Case cases[] = {{"/next", "h", 81, "/next", false}, {"c", "h", 81, "/a/c", false}, {"//other/x", "other", 80, "/x", false},
                          {"ftp://x", "h", 81, "/a/ftp://x", false}, {"https://s:9/z", "s", 9, "/z", true}};
    for (const auto& c : cases) {
        auto r = resolve_redirect(cur, c.loc);
        ASSERT_TRUE(r) << c.loc;
        EXPECT_EQ(r->host, c.host) << c.loc;
        EXPECT_EQ(r->port, c.port) << c.loc;
        EXPECT_EQ(r->path, c.path) << c.loc;
        EXPECT_EQ(r->tls, c.tls) << c.loc;
    }
    // A location cannot smuggle a header into the next request line.
    EXPECT_EQ(resolve_redirect(cur, "/x\nHost: evil").error().message(), "В адресе есть символы, которых там быть не может");
    EXPECT_EQ(resolve_redirect(cur, std::string("/x\0y", 4)).error().message(), "В адресе есть символы, которых там быть не может");
}

TEST(HttpRules, Responses) {
    struct Bad { std::string in; const char* error; };
    const Bad bad[] = {{"HTTP/1.1 200 OK\r\n", "Ответ оборвался до конца заголовков"}, {"", "Ответ оборвался до конца заголовков"},
                       {"\r\n\r\n", "Пустой ответ"}, {"\r\nX: y\r\n\r\n", "Нет строки состояния"},
                       {"HTTP/1.1\r\n\r\n", "Нет кода ответа"}, {"HTTP/1.1 OK\r\n\r\n", "Код ответа не число"},
                       {"HTTP/1.1 70000\r\n\r\n", "Код ответа не число"}};
    for (const auto& c : bad) EXPECT_EQ(parse_http_response(c.in).error().message(), c.error) << c.in;
    auto r = parse_http_response("FOO +200 Very   Good\r\n: empty\r\nnocolon\r\na: b: c\r\n\r\nbody");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->reason, "Very Good");
    ASSERT_EQ(r->headers.size(), 2u);
    EXPECT_EQ(r->headers[0], (std::pair<std::string, std::string>{"", "empty"}));
    EXPECT_EQ(r->headers[1], (std::pair<std::string, std::string>{"a", "b: c"}));
    EXPECT_EQ(r->body, "body");
    EXPECT_FALSE(r->redirect);
    auto ch = parse_http_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nabcd\r\n5;ext=1\r\nefghi\r\n0\r\n\r\n");
    EXPECT_EQ(ch->body, "abcdefghi");
    auto second = parse_http_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n");
    EXPECT_EQ(second->body, "4\r\nabcd\r\n");
    EXPECT_EQ(decode_chunked_body("2\r\nab\r\nzz\r\nxx"), "ab");
    EXPECT_EQ(decode_chunked_body("9\r\nabc"), "abc");
    EXPECT_EQ(decode_chunked_body("2\r\nab3\r\ncde"), "abcde");
    EXPECT_EQ(parse_http_response("HTTP/1.1 301 M\r\nLocation: /a\r\nlocation: /b\r\n\r\n")->redirect, "/a");
    EXPECT_EQ(parse_http_response("HTTP/1.1 302 F\r\nLocation:\r\n\r\n")->redirect, "");
    EXPECT_FALSE(parse_http_response("HTTP/1.1 200 OK\r\nLocation: /a\r\n\r\n")->redirect);
}

}  // namespace
