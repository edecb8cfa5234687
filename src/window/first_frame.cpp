#include "window/first_frame.h"

#include "render/drawing_kit.h"
#include "render/field_preview.h"
#include "render/window_paint.h"
#include "shared/owners.h"
#include "window/layout.h"

namespace {

// Written by the thread until it has ended, and read by the main thread only after that.
struct FirstFrameJob {
    JoinedThread thread;
    RunMode mode = RunMode::InstallMode;
    double scale = 0;
};
FirstFrameJob& job = *new FirstFrameJob();

DWORD WINAPI PaintFirstFrame(void*) {
    uiScale = job.scale;
    layoutMetrics = ComputeLayout(job.mode, job.scale);
    CreateUiFonts();
    const SIZE client = WindowSizeAt(job.mode, job.scale);
    LoadUiImagesFor(client);
    WindowDc screen(nullptr);
    // Settled before the paint, because PaintFrameAhead draws the field only when active is set
    // and records that flag in the frame.
    if (fieldPreview.font) fieldPreview.active = FieldPreviewFits(screen.get(), fieldPreview);
    if (screen) OfferFirstFrame(PaintFrameAhead(screen.get(), client.cx, client.cy, backgroundCache));
    return 0;
}

}  // namespace

void StartFirstFrame(RunMode mode, double scale) {
    if (job.thread) return;
    job.mode = mode;
    job.scale = scale;
    job.thread.Start(PaintFirstFrame, nullptr);
}

double FinishFirstFrame() {
    if (!job.thread) return 0;
    job.thread.Join();
    return job.scale;
}
