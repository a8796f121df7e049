// The page's language when the locale chooses none.
#include <gtest/gtest.h>

#include <vector>

#include "host/page_language.hpp"

using vornik::host::page_language_override;

TEST(PageLanguage, OnlyALocaleWithoutLanguageIsOverridden) {
    struct Case {
        std::vector<const char*> names;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{"C.UTF-8", "C.utf8", "C"}, "en-US"},
        {{"C"}, "en-US"},
        {{"POSIX"}, "en-US"},
        {{"C@euro", "C"}, "en-US"},
        {{}, "en-US"},
        {{"ru_RU.UTF-8", "ru_RU", "ru.UTF-8", "ru", "C"}, std::nullopt},
        {{"en_US.UTF-8", "en_US", "en", "C"}, std::nullopt},
        // A real language further down the list is kept as a tag.
        {{"C", "de_AT", "de", "C"}, "de-AT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(page_language_override(c.names), c.want) << (c.names.empty() ? "(none)" : c.names[0]);
    }
}
