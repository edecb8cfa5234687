// The scene's arithmetic by tables: crops, placements, sizes and the progress figures.
#include "render/scene_geometry.h"
#include "window/layout.h"

#include <gtest/gtest.h>

namespace {

// Runs the scene's pure calculations on tables of inputs and expected results, with no window and
// no drawing surface. Placement tests feed the rectangles from ComputeLayout into the geometry
// functions, so the expected figures rest on both and a change to the layout can break them too.
// The rest cover rounding, clamping and the choice of status text. Expected values are written out
// as numbers instead of being recomputed by the formula under test, and float results are compared
// with a tolerance.
TEST(RoundedRectCorners, DiameterNeverExceedsTheRectangle) {
    struct Case {
        float x, y, width, height, radius, diameter;
    };
    const Case cases[] = {
        {0, 0, 10, 6, 9, 6},        // radius above half the height: half circles of the smaller side
        {0, 0, 6, 10, 9, 6},        // ... and of the width
        {30, 134, 480, 42, 9, 18},  // an ordinary button
        {30, 186, 480, 6, 3, 6},    // the progress track's pill
    };
    for (const Case& c : cases) {
        // The expected diameter is the smallest of twice the radius, the width and the height: for
        // 10 x 6 with radius 9 that is min(18, 10, 6) = 6.
        const auto arcs = RoundedRectCorners(c.x, c.y, c.width, c.height, c.radius);
        const float d = c.diameter;
        // Order matters: top left, top right, bottom right, bottom left. GDI+ measures angles
        // clockwise from the positive x axis, so 180 starts at the leftmost point of the top left
        // circle, and the starts follow the outline clockwise.
        const float expected[4][3] = {{c.x, c.y, 180},
                                      {c.x + c.width - d, c.y, 270},
                                      {c.x + c.width - d, c.y + c.height - d, 0},
                                      {c.x, c.y + c.height - d, 90}};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " r" << c.radius << " corner " << i);
            EXPECT_FLOAT_EQ(arcs[i].square.x, expected[i][0]);
            EXPECT_FLOAT_EQ(arcs[i].square.y, expected[i][1]);
            EXPECT_FLOAT_EQ(arcs[i].square.width, d);
            EXPECT_FLOAT_EQ(arcs[i].square.height, d);
            EXPECT_FLOAT_EQ(arcs[i].startAngle, expected[i][2]);
        }
    }
}

TEST(BackgroundSourceRect, CoversTheWindowWithoutDistortion) {
    struct Case {
        double pictureWidth, pictureHeight;
        int width, height;
        double x, y, w, h;
    };
    // The rectangle is in picture pixels and has the window's shape. For 540 x 234 the full width
    // of 1800 needs a height of 1800 * 234 / 540 = 780; of the 233 rows left over, 48 % (111.84)
    // are skipped above.
    const Case cases[] = {
        {1800, 1013, 540, 234, 0, 111.84, 1800, 780},          // install window
        {1800, 1013, 440, 140, 0, 211.3309, 1800, 572.7273},   // update window
        {1800, 1013, 810, 351, 0, 111.84, 1800, 780},          // install window at 150 %
        // A picture narrower than the window's shape loses 48 % of its excess height above,
        // 52 % below; a wider one loses equal parts left and right.
        {540, 540, 540, 234, 0, 146.88, 540, 234},
        {2000, 234, 540, 234, 730, 0, 540, 234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pictureWidth << "x" << c.pictureHeight << " into " << c.width << "x"
                                        << c.height);
        const SourceRect r = BackgroundSourceRect(c.pictureWidth, c.pictureHeight, c.width, c.height);
        EXPECT_NEAR(r.x, c.x, 1e-3);
        EXPECT_NEAR(r.y, c.y, 1e-3);
        EXPECT_NEAR(r.width, c.w, 1e-3);
        EXPECT_NEAR(r.height, c.h, 1e-3);
    }
}

TEST(LogoPlacement, ScalesWithTheBrandAreaAndShiftsUpLeft) {
    struct Case {
        RunMode mode;
        double scale;
        float x, y, width, height;
    };
    // The figures fit one factor for both sides, brand height / 42: the 30 high update area gives
    // 180.25 * 30 / 42 = 128.75. The shift up and left is 26 times that factor, hence the negative
    // y. At 1.25 the width grows by 38 / 30, not by 1.25, because the area's height of 37.5 is
    // rounded to 38 first.
    const Case cases[] = {
        {RunMode::InstallMode, 1.0, 2.190f, -9.810f, 137.333f, 71.619f},
        {RunMode::InstallMode, 1.5, 3.286f, -14.714f, 206.000f, 107.429f},
        {RunMode::UpdateMode, 1.0, 3.429f, -6.571f, 128.750f, 67.143f},
        {RunMode::UpdateMode, 1.25, 4.476f, -8.524f, 163.083f, 85.048f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.mode == RunMode::InstallMode ? "install " : "update ") << c.scale);
        const RECT brand = ComputeLayout(c.mode, c.scale).BrandRect;
        // A quarter of the logo's 721 x 376 pixels, 180.25 x 94, is the size passed in as the
        // unscaled logo.
        const FloatRect r = LogoPlacement(brand, c.scale, 721 * 0.25, 376 * 0.25);
        EXPECT_NEAR(r.x, c.x, 2e-3);
        EXPECT_NEAR(r.y, c.y, 2e-3);
        EXPECT_NEAR(r.width, c.width, 2e-3);
        EXPECT_NEAR(r.height, c.height, 2e-3);
    }
}

TEST(BadgeGeometry, WidthIsTextPlusMarginBetweenACircleAndTheBrandArea) {
    struct Case {
        RunMode mode;
        double scale;
        float textWidth, x, y, width, height;
    };
    // The lower bound is the badge's own height, so 0 + 40 is raised to 46; the upper bound is the
    // brand width, so 400 + 40 is cut to 260. At scale 1.5 the margin becomes 60: 135 + 60 = 195.
    const Case cases[] = {
        {RunMode::InstallMode, 1.0, 90, 22, 3, 130, 46},     // text + 40
        {RunMode::InstallMode, 1.0, 0, 22, 3, 46, 46},       // no font: a circle
        {RunMode::InstallMode, 1.0, 400, 22, 3, 260, 46},    // never wider than the brand area
        {RunMode::UpdateMode, 1.0, 70, 22, 7, 102, 40},      // text + 32, centred on a 30 high area
        {RunMode::InstallMode, 1.5, 135, 33, 4.5f, 195, 69}, // scaled margin and height
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scale << " text " << c.textWidth);
        const FloatRect r = BadgeGeometry(ComputeLayout(c.mode, c.scale).BrandRect, c.mode, c.scale, c.textWidth);
        EXPECT_FLOAT_EQ(r.x, c.x);
        EXPECT_FLOAT_EQ(r.y, c.y);
        EXPECT_FLOAT_EQ(r.width, c.width);
        EXPECT_FLOAT_EQ(r.height, c.height);
    }
}

TEST(FontSizesFor, HalvesGoUpAtOneAndAHalf) {
    const UiFontSizes install = FontSizesFor(RunMode::InstallMode, 1.5);
    const UiFontSizes update = FontSizesFor(RunMode::UpdateMode, 1.5);
    EXPECT_EQ(install.badge, 42);
    EXPECT_EQ(update.badge, 33);
    EXPECT_EQ(install.title, 20);  // 13 x 1.5 = 19.5
    EXPECT_EQ(install.status, 20);
    EXPECT_EQ(install.button, 20);
    EXPECT_EQ(install.caption, 15);
    // This is the half that tells the rounding rules apart: rounding to even would give 16 here,
    // while 19.5 gives 20 under both rules.
    EXPECT_EQ(install.detail, 17);  // 11 x 1.5 = 16.5
    const UiFontSizes plain = FontSizesFor(RunMode::InstallMode, 1.0);
    EXPECT_EQ(plain.badge, 28);
    EXPECT_EQ(plain.detail, 11);
}

TEST(CloseGlyphFor, CentredInTheButtonWithAThickerPenAtSmallScales) {
    const CloseGlyph plain = CloseGlyphFor(ComputeLayout(RunMode::InstallMode, 1.0).CloseButtonRect, 1.0);
    EXPECT_FLOAT_EQ(plain.cx, 514);
    EXPECT_FLOAT_EQ(plain.cy, 22);
    EXPECT_FLOAT_EQ(plain.arm, 5);
    EXPECT_FLOAT_EQ(plain.penWidth, 1.4f);
    // An empty rectangle will do, since pen width and arm length are expected to depend on the
    // scale alone. The pen keeps 1.4 at 1.25 and has reached 2 at 1.5.
    EXPECT_FLOAT_EQ(CloseGlyphFor(RECT{}, 1.25).penWidth, 1.4f);
    EXPECT_FLOAT_EQ(CloseGlyphFor(RECT{}, 1.5).penWidth, 2.0f);
    // 5 x 1.5 = 7.5 goes up to 8, a whole number of pixels.
    EXPECT_FLOAT_EQ(CloseGlyphFor(RECT{}, 1.5).arm, 8.0f);
}

TEST(ProgressText, MegabytesWithTheTenthCutAndAClampedPercentage) {
    struct Case {
        int64_t downloaded, total;
        const wchar_t* text;
        double fill;
    };
    // A megabyte is 1048576 bytes, and digits are cut, not rounded, so one byte short of the total
    // reads 0.9 and 99 %. 5000000 of 4000000 would be 125 % and is held at 100, while the
    // megabytes still show the true count. The leading spaces separate the figures from the status
    // they are appended to.
    const Case cases[] = {
        {1572864, 10485760, L"   1.5 / 10.0 МБ  (15%)", 0.15},
        {0, 10485760, L"   0.0 / 10.0 МБ  (0%)", 0.0},
        {1048575, 1048576, L"   0.9 / 1.0 МБ  (99%)", 1048575.0 / 1048576.0},
        {5000000, 4000000, L"   4.7 / 3.8 МБ  (100%)", 1.0},
        {123456789, 987654321, L"   117.7 / 941.9 МБ  (12%)", 123456789.0 / 987654321.0},
        // A counter far beyond the total still reads 100, not an overflowed integer.
        {INT64_C(9000000000000000000), 1, L"   8583068847656.2 / 0.0 МБ  (100%)", 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.downloaded << " of " << c.total);
        EXPECT_EQ(ProgressText(c.downloaded, c.total), c.text);
        EXPECT_DOUBLE_EQ(ProgressFillFraction(c.downloaded, c.total), c.fill);
    }
    // With a total of zero the fill is exactly 0; there is no share to compute.
    EXPECT_EQ(ProgressFillFraction(5, 0), 0.0);
}

TEST(StatusLineText, HintWhileInstallModeWaitsElseStatusWithProgress) {
    const std::wstring status = L"Скачивание: bin/game.dat";
    // The two flags are busy and has a result. Neither is set here, so install mode shows the hint
    // and drops even an error text.
    EXPECT_EQ(StatusLineText(RunMode::InstallMode, false, false, L"Ошибка. Попробуйте ещё раз", 0, 0), kIdleHint);
    EXPECT_EQ(std::wstring(kIdleHint).size(), 47u);
    // A total of 0 means no size is known, so the status stands without figures.
    EXPECT_EQ(StatusLineText(RunMode::InstallMode, true, false, status, 0, 0), status);
    EXPECT_EQ(StatusLineText(RunMode::InstallMode, true, false, status, 1572864, 10485760),
              status + L"   1.5 / 10.0 МБ  (15%)");
    // While the error box is open the run has a result and is still busy: its last state stays.
    EXPECT_EQ(StatusLineText(RunMode::InstallMode, true, true, status, 0, 10485760), status + L"   0.0 / 10.0 МБ  (0%)");
    // Update mode has no idle hint: the same flags as in the first check leave the status visible.
    EXPECT_EQ(StatusLineText(RunMode::UpdateMode, false, false, L"Ошибка", 0, 0), L"Ошибка");
}

}  // namespace
