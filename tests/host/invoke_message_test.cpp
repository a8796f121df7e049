#include <gtest/gtest.h>

#include "host/invoke_message.hpp"

using namespace vornik;

namespace {

struct SalvageCase {
    const char* text;
    std::optional<std::uint64_t> id;
};

// A message the JSON reader refuses is still answered when its call number can be
// found; an "id" inside an argument's text or a nested object is never taken for it.
TEST(SalvageInvokeId, FindsTheCallsOwnNumberOnly) {
    const SalvageCase cases[] = {
        {R"({"type":"invoke","id":17,"cmd":"x","args":{"s":"\ud800"}})", 17},
        {R"({"type":"invoke", "id" : 4 ,"cmd":"x","args":{"s":"\ud800"}})", 4},
        {R"({"type":"invoke","cmd":"x","args":{"id":9,"s":"\ud800"},"id":3})", 3},
        {R"({"type":"invoke","cmd":"\"id\":5","args":{"s":"\ud800"}})", std::nullopt},
        {R"({"type":"invoke","args":{"id":9},"cmd":"x")", std::nullopt},
        {R"({"type":"invoke","id":-1,"cmd":"x")", std::nullopt},
        {R"({"type":"invoke","id":1.5,"cmd":"x")", std::nullopt},
        {R"({"type":"invoke","id":"7","cmd":"x")", std::nullopt},
        {R"({"type":"invoke","id":99999999999999999999)", std::nullopt},
        {"not json at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(host::salvage_invoke_id(c.text), c.id) << c.text;
}

}  // namespace
