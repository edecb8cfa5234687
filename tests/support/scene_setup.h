#pragma once
// Puts the process into one chosen state of the launcher's scene, as the window would be in it:
// run mode, scale and layout, hover zone, fonts and pictures, and a run phase in InstallState.
// Shared by the scene's unit test, the screenshot helper and the paint benchmark, so that they
// paint the same states. GDI+ must be running.
#include "install/install_state.h"
#include "install/run_texts.h"
#include "render/drawing_kit.h"
#include "shared/records.h"
#include "window/layout.h"

#include <cstdint>
#include <string>

enum class RunPhase { Idle, Fetching, Downloading, Overrun, AfterFailure };

struct SceneSetup {
    RunMode mode = RunMode::InstallMode;
    double scale = 1.0;
    RunPhase run = RunPhase::Idle;
    HitZone hover = HitZone::None;
    bool logo = true;
    bool background = true;
    // The file and the figures a downloading run shows (an overrun shows 5000000 of 4000000).
    std::wstring file = L"bin/game.dat";
    int64_t total = 10485760;
    int64_t downloaded = 1572864;
};

inline void SetRunPhase(const SceneSetup& scene) {
    installState.busy = false;
    installState.resultCode.store(0);
    installState.downloadedBytes.store(0);
    installState.totalBytes.store(0);
    SetStatusText(L"");
    if (scene.run == RunPhase::Idle) return;
    BeginRun(kStatusFetchingList);
    switch (scene.run) {
        case RunPhase::Idle:
        case RunPhase::Fetching: break;
        case RunPhase::Downloading:
            SetStatusText(kStatusDownloadingPrefix + scene.file);
            StartCounting(scene.total);
            AddDownloadedBytes(scene.downloaded);
            break;
        case RunPhase::Overrun:
            SetStatusText(kStatusDownloadingPrefix + scene.file);
            StartCounting(4000000);
            AddDownloadedBytes(5000000);
            break;
        case RunPhase::AfterFailure: ResetAfterFailure(kStatusRetry); break;
    }
}

inline void ApplySceneSetup(const SceneSetup& scene) {
    launchOptions.runMode = scene.mode;
    uiScale = scene.scale;
    layoutMetrics = ComputeLayout(scene.mode, scene.scale);
    uiState.hoverZone = scene.hover;
    CreateUiFonts();
    LoadUiImages();
    if (!scene.logo) {
        uiImages.logo.reset();
        uiImages.logoWidth = uiImages.logoHeight = 0;
    }
    if (!scene.background) uiImages.background.reset();
    SetRunPhase(scene);
}

// The scene's client size in device pixels.
inline SIZE SceneSize(const SceneSetup& scene) {
    const SIZE logical = LogicalWindowSize(scene.mode);
    return SIZE{ScaleBy(logical.cx, scene.scale), ScaleBy(logical.cy, scene.scale)};
}
