#include "install/wire/http_request.h"

#include <gtest/gtest.h>

namespace {

// The request target names exactly the listed file: only RFC 3986's unreserved characters and
// '/' go out as they are; everything else, '%' included, as percent-escaped UTF-8.
TEST(EscapeUrlPath, EverythingButUnreservedAndSlash) {
    struct Case { const wchar_t* in; const wchar_t* out; };
    const Case cases[] = {
        {L"/downloads/Orvex/bin/x-1_2.~3.dll", L"/downloads/Orvex/bin/x-1_2.~3.dll"},
        {L"/maps/\u0413\u043E\u0440\u043E\u0434.map", L"/maps/%D0%93%D0%BE%D1%80%D0%BE%D0%B4.map"},
        {L"/a b.txt", L"/a%20b.txt"},
        {L"/x#y.txt", L"/x%23y.txt"},
        {L"/a%20b.txt", L"/a%2520b.txt"},
        {L"/100%.txt", L"/100%25.txt"},
        {L"/what?.txt", L"/what%3F.txt"},
        {L"/a\\b", L"/a%5Cb"},
        {L"/;&+=,'!$()*@[]:|", L"/%3B%26%2B%3D%2C%27%21%24%28%29%2A%40%5B%5D%3A%7C"},
        {L"/\U0001F3AE", L"/%F0%9F%8E%AE"},
        {L"/\u00e9x\u00e9", L"/%C3%A9x%C3%A9"},
        {L"/lone\xD800.bin", L"/lone%EF%BF%BD.bin"},
        {L"", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeUrlPath(c.in), c.out) << c.in;
}

}  // namespace
