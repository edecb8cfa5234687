#include "render/panel_paint.h"

#include "install/install_state.h"
#include "render/drawing_kit.h"
#include "render/scene_geometry.h"
#include "shared/records.h"

namespace {

constexpr wchar_t kFolderCaption[] = L"Папка установки";
constexpr wchar_t kBrowseLabel[] = L"Обзор…";
constexpr wchar_t kInstallLabel[] = L"УСТАНОВИТЬ";
constexpr wchar_t kInstallingLabel[] = L"УСТАНОВКА КЛИЕНТА...";

Gdiplus::RectF AsRectF(const RECT& r) {
    return Gdiplus::RectF(static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right - r.left),
                          static_cast<float>(r.bottom - r.top));
}

// The result stays unrounded because PaintProgressBar draws exactly this width: a 400-pixel track
// at fraction 0.15 gives 60.
float FillWidth(const Gdiplus::RectF& track, double fraction) { return static_cast<float>(track.Width * fraction); }

}  // namespace

const wchar_t* InstallButtonLabel(bool busy) { return busy ? kInstallingLabel : kInstallLabel; }
const wchar_t* BrowseButtonLabel() { return kBrowseLabel; }
const wchar_t* FolderCaption() { return kFolderCaption; }

void PaintInstallPanel(Gdiplus::Graphics& surface) {
    const LayoutMetrics& m = layoutMetrics;
    const RECT& caption = m.FolderCaptionRect;
    DrawTextInRect(surface, kFolderCaption, caption.left, caption.top, caption.right, caption.bottom,
                   uiFonts.captionFont.get(), 0xFF868A96, Gdiplus::StringAlignmentNear, false);

    // The edit control draws itself inside this frame; the frame's fill matches its background.
    const Gdiplus::RectF field = AsRectF(m.FolderFieldRect);
    Gdiplus::GraphicsPath frame;
    AddRoundedRect(frame, field.X, field.Y, field.Width, field.Height, static_cast<float>(Scaled(10)));
    Gdiplus::SolidBrush frameFill{Gdiplus::Color(0xFF0F0F15)};
    surface.FillPath(&frameFill, &frame);
    Gdiplus::Pen frameOutline(Gdiplus::Color(0xFF36384E), 1.0f);
    surface.DrawPath(&frameOutline, &frame);

    const RECT& browse = m.BrowseButtonRect;
    DrawButton(surface, browse.left, browse.top, browse.right, browse.bottom, false,
               uiState.hoverZone == HitZone::Browse, kBrowseLabel);

    // While a run is busy the button is not clickable, so it shows no hover look either.
    const bool busy = installState.busy;
    const RECT& install = m.InstallButtonRect;
    DrawButton(surface, install.left, install.top, install.right, install.bottom, true,
               !busy && uiState.hoverZone == HitZone::Install, InstallButtonLabel(busy));
}

void PaintStatusHeadline(Gdiplus::Graphics& surface, const ProgressPicture& progress) {
    const RECT& r = layoutMetrics.StatusHeadlineRect;
    DrawTextInRect(surface, progress.headline, r.left, r.top, r.right, r.bottom, uiFonts.statusFont.get(), 0xFFC9C9CC,
                   Gdiplus::StringAlignmentNear, true);
}

void PaintProgressBar(Gdiplus::Graphics& surface, const ProgressPicture& progress) {
    const Gdiplus::RectF track = AsRectF(layoutMetrics.ProgressBarRect);
    Gdiplus::GraphicsPath trackPath;
    AddRoundedRect(trackPath, track.X, track.Y, track.Width, track.Height, track.Height * 0.5f);
    Gdiplus::SolidBrush trackFill{Gdiplus::Color(0xFF1C1D28)};
    surface.FillPath(&trackFill, &trackPath);

    // Leaves before the clip is set, so an empty bar is just the bare track and there is nothing
    // to reset.
    if (progress.fillWidth <= 0.0f) return;
    // The ramp spans the whole track, so the bar shows the part of it that lies under it; the clip
    // gives the bar the track's rounded ends.
    surface.SetClip(&trackPath, Gdiplus::CombineModeReplace);
    Gdiplus::LinearGradientBrush fill(Gdiplus::PointF(track.X, track.Y), Gdiplus::PointF(track.X + track.Width, track.Y),
                                      Gdiplus::Color(kAccentNormal.stops[0]), Gdiplus::Color(kAccentNormal.stops[2]));
    // The constructor knows only the two end colours; this adds the middle one, at x = 220 of a
    // 400-pixel track.
    SetThreeStops(fill, kAccentNormal.stops, kAccentMiddle);
    surface.FillRectangle(&fill, Gdiplus::RectF(track.X, track.Y, progress.fillWidth, track.Height));
    // Without this the status line, painted next, would be cut to the track. A clip set by the
    // caller does not outlast this function.
    surface.ResetClip();
}

void PaintStatusLine(Gdiplus::Graphics& surface, const ProgressPicture& progress) {
    const RECT& r = layoutMetrics.StatusLineRect;
    DrawTextInRect(surface, progress.statusLine, r.left, r.top, r.right, r.bottom, uiFonts.detailFont.get(),
                   0xFF9AA0B2, Gdiplus::StringAlignmentNear, true);
}

ProgressPicture CurrentProgressPicture() { return ProgressPictureFor(ReadProgress()); }

ProgressPicture ProgressPictureFor(const ProgressCounts& counts) {
    ProgressPicture picture;
    picture.headline = CopyStatusText();
    const int64_t downloaded = counts.downloaded;
    const int64_t total = counts.total;
    picture.statusLine = StatusLineText(launchOptions.runMode, installState.busy, LoadResult() != RunResult::None,
                                        picture.headline, downloaded, total);
    const double fraction = ProgressFillFraction(downloaded, total);
    picture.fillWidth = fraction > 0.0 ? FillWidth(AsRectF(layoutMetrics.ProgressBarRect), fraction) : 0.0f;
    return picture;
}

// Whatever else comes to be painted from ProgressPicture must be joined in here, or a repaint
// limited to this area would leave its old pixels standing.
RECT ProgressArea() {
    const LayoutMetrics& m = layoutMetrics;
    RECT area = m.ProgressBarRect;
    ::UnionRect(&area, &area, &m.StatusLineRect);
    // Install mode paints no headline, so its rectangle would only enlarge the area.
    if (launchOptions.runMode == RunMode::UpdateMode) ::UnionRect(&area, &area, &m.StatusHeadlineRect);
    ::InflateRect(&area, Scaled(2), Scaled(2));
    return area;
}
