#include <gtest/gtest.h>

#include "host/framework.hpp"

using vornik::Json;
using vornik::host::flatten_framework_args;

namespace {

// The interface sends the nested shapes; the handlers read flat ones.
TEST(FrameworkArgs, NestedShapesAreLaidFlat) {
    const std::pair<Json, Json> cases[] = {
        {Json{{"label", "main"}, {"value", {{"Physical", {{"x", 10}, {"y", -5}}}}}},
         Json{{"label", "main"}, {"value", {{"Physical", {{"x", 10}, {"y", -5}}}}}, {"x", 10}, {"y", -5}}},
        {Json{{"options", {{"title", "Файл бэкапа"}, {"multiple", false}}}},
         Json{{"options", {{"title", "Файл бэкапа"}, {"multiple", false}}}, {"title", "Файл бэкапа"}, {"multiple", false}}},
        {Json{{"message", "m"}, {"buttons", {{"OkCustom", "Понятно"}}}},
         Json{{"message", "m"}, {"buttons", "Ok"}, {"okLabel", "Понятно"}}},
        {Json{{"message", "m"}, {"buttons", {{"OkCancelCustom", {"Да", "Отмена"}}}}},
         Json{{"message", "m"}, {"buttons", "OkCancel"}, {"okLabel", "Да"}, {"cancelLabel", "Отмена"}}},
        {Json{{"buttons", "YesNo"}}, Json{{"buttons", "YesNo"}}},
        {Json{{"buttons", {{"Strange", 1}}}}, Json::object()},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(flatten_framework_args(in), want) << in;
}

TEST(FrameworkArgs, FlatMembersWinOverNestedOptions) {
    Json in{{"title", "flat"}, {"options", {{"title", "nested"}}}};
    EXPECT_EQ(flatten_framework_args(in)["title"], "flat");
}

}  // namespace
