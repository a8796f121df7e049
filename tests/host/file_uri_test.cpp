// The "file://" URIs a drag of local copies offers to the desktop.
#include <gtest/gtest.h>

#include "host/file_uri.hpp"

using vornik::host::file_uri;
using vornik::host::file_uri_list;

TEST(FileUri, EscapesEverythingButUnreservedBytesAndSlashes) {
    struct Case {
        const char* path;
        const char* uri;
    };
    const Case cases[] = {
        {"/tmp/a.txt", "file:///tmp/a.txt"},
        {"/tmp/report (1).txt", "file:///tmp/report%20%281%29.txt"},
        {"/tmp/50%#?.log", "file:///tmp/50%25%23%3F.log"},
        {"/tmp/отчёт", "file:///tmp/%D0%BE%D1%82%D1%87%D1%91%D1%82"},
        {"/tmp/a~b_c-d", "file:///tmp/a~b_c-d"},
        {"/tmp/back\\slash:colon", "file:///tmp/back%5Cslash%3Acolon"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
}

TEST(FileUri, TheListEndsEveryUriWithCrLf) {
    EXPECT_EQ(file_uri_list({"/a", "/b c"}), "file:///a\r\nfile:///b%20c\r\n");
    EXPECT_EQ(file_uri_list({}), "");
}
