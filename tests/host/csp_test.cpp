// The page's Content-Security-Policy: the compiled-in text plus what the host adds.
#include <gtest/gtest.h>

#include "host/context.hpp"
#include "host/csp.hpp"

using namespace vornik::host;

TEST(Csp, CompiledInPolicyIsTheFiveDirectiveText) {
    std::string_view p = kContentSecurityPolicy;
    EXPECT_EQ(p.size(), 117u);
    EXPECT_EQ(p.find("ipc"), std::string_view::npos);
    auto ds = parse_csp(p);
    ASSERT_EQ(ds.size(), 5u);
    EXPECT_EQ(ds[0].name, "default-src");
    EXPECT_EQ(ds[1].name, "connect-src");
    EXPECT_EQ(csp_text(ds), p);  // parse and print round-trip byte for byte
}

TEST(Csp, AssemblyTable) {
    const std::string h1 = "'sha256-" + std::string(43, 'A') + "='";
    const std::string h2 = "'sha256-" + std::string(43, 'B') + "='";
    struct Case {
        const char* name;
        std::string policy;
        CspAdditions add;
        std::string want;
    };
    const Case cases[] = {
        {"no script-src: one is created with self and the hashes",
         "default-src 'self'", {{h1, h2}, {}, {}},
         "default-src 'self'; script-src 'self' " + h1 + " " + h2 + "; object-src 'none'; base-uri 'none'; form-action 'none'"},
        {"existing script-src keeps its sources and gains self once",
         "script-src 'self' https://cdn.example; object-src 'self'", {{h1}, {}, {}},
         "script-src 'self' https://cdn.example " + h1 + "; object-src 'self'; base-uri 'none'; form-action 'none'"},
        {"style hashes join style-src",
         "style-src 'self'", {{}, {h2}, {}},
         "style-src 'self' " + h2 + "; script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'"},
        {"the dev host replaces connect-src",
         "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost", {{}, {}, {"'self'", "ws://127.0.0.1:5000"}},
         "default-src 'self'; connect-src 'self' ws://127.0.0.1:5000; script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'"},
        {"a repeated hash is added once",
         "script-src " + h1, {{h1, h1}, {}, {}},
         "script-src " + h1 + " 'self'; object-src 'none'; base-uri 'none'; form-action 'none'"},
        {"extra blanks and empty pieces fall away",
         "  default-src   'self' ;; img-src data: ", {{}, {}, {}},
         "default-src 'self'; img-src data:; script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'"},
    };
    for (const auto& c : cases) EXPECT_EQ(assemble_csp(c.policy, c.add), c.want) << c.name;
}

TEST(Csp, PageAdditionsAreTheScriptListThenThePagesOwn) {
    EmbeddedAssets a;
    a.script_hashes = {"'sha256-a'", "'sha256-b'"};
    a.page_hashes["/index.html"] = PageHashes{{"'sha256-inline'"}, {"'sha256-style'"}};
    auto add = page_csp_additions(a, "/index.html");
    EXPECT_EQ(add.script_sources, (std::vector<std::string>{"'sha256-a'", "'sha256-b'", "'sha256-inline'"}));
    EXPECT_EQ(add.style_sources, (std::vector<std::string>{"'sha256-style'"}));
    EXPECT_EQ(page_csp_additions(a, "/other.html").script_sources.size(), 2u);
}
