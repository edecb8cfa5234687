#include "install/part_resume.h"
#include "install/selection.h"

#include <gtest/gtest.h>

namespace {

// A sidecar counts only for the listed size it names, as one line of visible text.
TEST(ParseResumeSidecar, ValidatorOnlyForItsOwnSize) {
    struct Case { const char* text; int64_t size; const wchar_t* validator; };
    const Case cases[] = {
        {"1048576 \"abc-123\"\n", 1048576, L"\"abc-123\""},
        {"1048576 Wed, 30 Dec 2026 10:00:00 GMT\n", 1048576, L"Wed, 30 Dec 2026 10:00:00 GMT"},
        {"1048576 \"abc\"\n", 1048577, L""},       // made for another release's size
        {"10485760 \"abc\"\n", 1048576, L""},      // a longer number that starts alike
        {"1048576 \"abc\"", 1048576, L""},         // cut short: no line end
        {"1048576 \n", 1048576, L""},
        {"1048576 \"a\"\r\nX-Other: 1\n", 1048576, L""},  // nothing that could add a header
        {"", 1048576, L""},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseResumeSidecar(c.text, c.size), c.validator) << c.text;
}

TEST(ResumeSidecarPath, TheReservedShape) {
    const std::wstring sidecar = ResumeSidecarPath(L"C:\\Games\\Orvex\\paks\\a.pak.part");
    EXPECT_EQ(sidecar, L"C:\\Games\\Orvex\\paks\\a.pak.part.orvex-tmp");
    EXPECT_TRUE(IsReservedTempName(L"a.pak.part.orvex-tmp"));
}

TEST(IsReservedTempName, EndingComparedAsWindowsComparesNames) {
    EXPECT_TRUE(IsReservedTempName(L"x.ORVEX-TMP"));
    EXPECT_TRUE(IsReservedTempName(L".orvex-tmp"));
    EXPECT_FALSE(IsReservedTempName(L"x.orvex-tmp.bin"));
    EXPECT_FALSE(IsReservedTempName(L"orvex-tmp"));
    EXPECT_FALSE(IsReservedTempName(L""));
}

}  // namespace
