/*
 * Checks the window's geometry with fixed pixel numbers, and the clean-up of the typed folder
 * text. A DPI value becomes a scale, ComputeLayout turns scale and mode into rectangles, and the
 * hit tests then read those rectangles. The layout, its mode and its scale therefore have to be
 * passed on together, as the cases here do.
 */
#include "install/install_state.h"
#include "window/layout.h"
#include "window/window_proc.h"

#include <gtest/gtest.h>

namespace {

// Separate EXPECT checks report every wrong edge of a rectangle in one run instead of stopping at
// the first.
void ExpectRect(const RECT& r, int left, int top, int right, int bottom) {
    EXPECT_EQ(r.left, left);
    EXPECT_EQ(r.top, top);
    EXPECT_EQ(r.right, right);
    EXPECT_EQ(r.bottom, bottom);
}

// Stricter than an empty rectangle: 5, 5, 5, 5 has no area but does not pass.
bool IsZero(const RECT& r) { return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0; }

// The scale is DPI / 96 with a floor of 1: 72 would give 0.75 and is raised to 1.0, while 168
// gives 1.75.
TEST(UiScale, FromDpiNeverBelowOne) {
    EXPECT_DOUBLE_EQ(UiScaleFromDpi(72), 1.0);
    EXPECT_DOUBLE_EQ(UiScaleFromDpi(96), 1.0);
    EXPECT_DOUBLE_EQ(UiScaleFromDpi(120), 1.25);
    EXPECT_DOUBLE_EQ(UiScaleFromDpi(168), 1.75);
}

TEST(Layout, InstallModeAt96EqualsTheLogicalDesign) {
    for (int dpi : {72, 96}) {
        const LayoutMetrics m = ComputeLayout(RunMode::InstallMode, UiScaleFromDpi(dpi));
        ExpectRect(m.CloseButtonRect, 500, 8, 528, 36);
        ExpectRect(m.BrandRect, 22, 10, 282, 42);
        ExpectRect(m.TitleTextRect, 22, 10, 282, 42);
        ExpectRect(m.FolderCaptionRect, 30, 64, 330, 78);
        ExpectRect(m.FolderFieldRect, 30, 82, 414, 120);
        // The edit box sits inside the field: 12 in from the left and right, 11 from the top and 5
        // from the bottom.
        ExpectRect(m.FolderEditRect, 42, 93, 402, 115);
        ExpectRect(m.BrowseButtonRect, 422, 82, 510, 120);
        ExpectRect(m.InstallButtonRect, 30, 134, 510, 176);
        ExpectRect(m.ProgressBarRect, 30, 186, 510, 192);
        ExpectRect(m.StatusLineRect, 30, 196, 510, 214);
        EXPECT_TRUE(IsZero(m.StatusHeadlineRect));
    }
}

// At scale 1.25 a left edge of 30 becomes 37.5 and goes to 38, and a right edge of 510 becomes
// 637.5 and goes to 638.
TEST(Layout, InstallModeAt120RoundsHalvesUp) {
    const LayoutMetrics m = ComputeLayout(RunMode::InstallMode, UiScaleFromDpi(120));
    ExpectRect(m.CloseButtonRect, 625, 10, 660, 45);
    ExpectRect(m.FolderFieldRect, 38, 103, 518, 150);
    // Other fractions go to the nearest pixel: 93 gives 116.25, so 116, and 115 gives 143.75, so
    // 144.
    ExpectRect(m.FolderEditRect, 53, 116, 503, 144);
    ExpectRect(m.InstallButtonRect, 38, 168, 638, 220);
    // 186 becomes 232.5, so 233, and 192 becomes exactly 240; scaling the height of 6 instead
    // would give 7.5, so 8.
    ExpectRect(m.ProgressBarRect, 38, 233, 638, 240);  // 7 high: each edge is scaled by itself
}

TEST(Layout, UpdateModeLeavesTheInstallPanelZero) {
    const LayoutMetrics at96 = ComputeLayout(RunMode::UpdateMode, 1.0);
    ExpectRect(at96.CloseButtonRect, 400, 8, 428, 36);
    ExpectRect(at96.BrandRect, 22, 12, 282, 42);
    ExpectRect(at96.TitleTextRect, 22, 12, 222, 32);
    ExpectRect(at96.StatusHeadlineRect, 26, 60, 414, 80);
    ExpectRect(at96.ProgressBarRect, 26, 88, 414, 96);
    ExpectRect(at96.StatusLineRect, 26, 104, 414, 122);
    const LayoutMetrics at168 = ComputeLayout(RunMode::UpdateMode, UiScaleFromDpi(168));
    ExpectRect(at168.BrandRect, 39, 21, 494, 74);
    ExpectRect(at168.TitleTextRect, 39, 21, 389, 56);
    for (const LayoutMetrics* m : {&at96, &at168}) {
        EXPECT_TRUE(IsZero(m->FolderFieldRect));
        EXPECT_TRUE(IsZero(m->FolderEditRect));
        EXPECT_TRUE(IsZero(m->BrowseButtonRect));
        EXPECT_TRUE(IsZero(m->InstallButtonRect));
        EXPECT_TRUE(IsZero(m->FolderCaptionRect));
    }
}

// The same point, 270,155, is expected to hit Install in the zone table below, so moving the
// button means changing both tests.
TEST(Layout, AutomaticClickPointIsTheInstallButtonCentre) {
    const RECT r = ComputeLayout(RunMode::InstallMode, 1.0).InstallButtonRect;
    EXPECT_EQ((r.left + r.right) / 2, 270);
    EXPECT_EQ((r.top + r.bottom) / 2, 155);
}

// Right and bottom edges are exclusive: x 527 still hits Close, 528 does not. While busy, Browse
// and Install stop responding but Close still does. The point 100,90 lies on the update progress
// bar, which is no zone.
TEST(HitTest, ZonesAtScaleOneInEveryState) {
    const LayoutMetrics install = ComputeLayout(RunMode::InstallMode, 1.0);
    const LayoutMetrics update = ComputeLayout(RunMode::UpdateMode, 1.0);
    struct Case {
        const LayoutMetrics* layout;
        RunMode mode;
        bool busy;
        int x, y;
        HitZone expected;
    };
    const Case cases[] = {
        {&install, RunMode::InstallMode, false, 500, 8, HitZone::Close},
        {&install, RunMode::InstallMode, false, 527, 35, HitZone::Close},
        {&install, RunMode::InstallMode, false, 528, 8, HitZone::None},
        {&install, RunMode::InstallMode, false, 500, 36, HitZone::None},
        {&install, RunMode::InstallMode, false, 270, 155, HitZone::Install},
        {&install, RunMode::InstallMode, false, 422, 82, HitZone::Browse},
        {&install, RunMode::InstallMode, false, 414, 100, HitZone::None},
        {&install, RunMode::InstallMode, true, 270, 155, HitZone::None},
        {&install, RunMode::InstallMode, true, 422, 82, HitZone::None},
        {&install, RunMode::InstallMode, true, 500, 8, HitZone::Close},
        {&update, RunMode::UpdateMode, false, 400, 8, HitZone::Close},
        {&update, RunMode::UpdateMode, false, 427, 35, HitZone::Close},
        {&update, RunMode::UpdateMode, false, 428, 35, HitZone::None},
        {&update, RunMode::UpdateMode, false, 270, 155, HitZone::None},
        {&update, RunMode::UpdateMode, false, 100, 90, HitZone::None},
    };
    for (const auto& c : cases) {
        // All rows share one EXPECT line, so the trace tells which point failed.
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " busy " << c.busy);
        EXPECT_EQ(HitTestIn(*c.layout, c.mode, c.busy, c.x, c.y), c.expected);
    }
}

// The strip is 42 high at scale 1; at 1.25 that is 52.5, rounded up to 53, so row 52 is the last
// that drags the window. The point 630,20 lies in both the strip and the close button, and the
// button has to win, since Windows treats HTCAPTION as a title bar to drag.
TEST(DragStrip, HeightAndCodes) {
    EXPECT_EQ(DragStripHeight(1.0), 42);
    EXPECT_EQ(DragStripHeight(1.25), 53);
    EXPECT_EQ(DragStripHeight(1.5), 63);
    const LayoutMetrics at125 = ComputeLayout(RunMode::InstallMode, 1.25);
    EXPECT_EQ(DragStripHitCode(at125, 1.25, 300, 52), HTCAPTION);
    EXPECT_EQ(DragStripHitCode(at125, 1.25, 300, 53), HTCLIENT);
    EXPECT_EQ(DragStripHitCode(at125, 1.25, 630, 20), HTCLIENT);  // the close button stays clickable
    EXPECT_EQ(DragStripHitCode(at125, 1.25, 0, 0), HTCAPTION);
}

// The cut to 259 characters comes before the trim. In the last case 257 letters, two spaces and a
// b make 260; the cut drops the b, and the spaces now at the end are trimmed, leaving 257.
// Trimming first would leave those two spaces in place. Only spaces are removed, so a tab stays.
TEST(FolderText, TrailingSpacesGoLeadingStayLengthIsCut) {
    EXPECT_EQ(FolderTextForInstall(L"C:\\Games\\Orvex   "), L"C:\\Games\\Orvex");
    EXPECT_EQ(FolderTextForInstall(L" C:\\Games"), L" C:\\Games");
    EXPECT_EQ(FolderTextForInstall(L"C:\\Games\t"), L"C:\\Games\t");
    EXPECT_EQ(FolderTextForInstall(L"    "), L"");
    EXPECT_EQ(FolderTextForInstall(std::wstring(300, L'a')), std::wstring(259, L'a'));
    EXPECT_EQ(FolderTextForInstall(std::wstring(257, L'a') + L"  b"), std::wstring(257, L'a'));
}

}  // namespace
