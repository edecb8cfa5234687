// Paints one chosen state of the launcher's window with the real painting code into a PNG, with
// no window: for the README's screenshots and for checking text in prefixes without Segoe UI.
//   render_scene.exe OUT.png [--update] [--scale S] [--state idle|fetching|downloading|overrun|failed]
//                    [--hover none|close|browse|install] [--no-logo] [--no-background]
// Prints the font family the fonts were made from.
#include "render/drawing_kit.h"
#include "render/scene_paint.h"
#include "shared/owners.h"

#include "scene_setup.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Turns command line options into a SceneSetup, applies it to the launcher's shared state, paints
// the scene into an in-memory bitmap and saves that as a PNG. GDI+ has to be running for all of
// it, so wmain opens the session first and releases the shared fonts and pictures before the
// session ends. Render's result becomes the exit code: 0 saved, 1 failed, 2 wrong usage.
bool PngEncoder(CLSID& clsid) {
    UINT count = 0, bytes = 0;
    if (Gdiplus::GetImageEncodersSize(&count, &bytes) != Gdiplus::Ok || bytes == 0) return false;
    // Sized in bytes, not in entries: GDI+ puts the strings that the entries point to, MimeType
    // among them, behind the array in the same block.
    std::vector<unsigned char> buffer(bytes);
    auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.data());
    if (Gdiplus::GetImageEncoders(count, bytes, codecs) != Gdiplus::Ok) return false;
    for (UINT i = 0; i < count; ++i) {
        if (std::wcscmp(codecs[i].MimeType, L"image/png") == 0) {
            clsid = codecs[i].Clsid;
            return true;
        }
    }
    return false;
}

// The screenshots show a large download in progress.
SceneSetup SceneNamed(const std::wstring& state) {
    // 528 MiB of about 1.2 GiB, so the bar stands near 43 percent. Only the downloading state
    // shows these two figures.
    SceneSetup scene{.file = L"data/world/terrain.pak", .total = INT64_C(1288490188), .downloaded = INT64_C(553648128)};
    // A name not listed here, a misspelt one included, gives the downloading state rather than an
    // error.
    if (state == L"idle") scene.run = RunPhase::Idle;
    else if (state == L"fetching") scene.run = RunPhase::Fetching;
    else if (state == L"failed") scene.run = RunPhase::AfterFailure;
    else if (state == L"overrun") scene.run = RunPhase::Overrun;
    else scene.run = RunPhase::Downloading;
    return scene;
}

HitZone ZoneNamed(const std::wstring& name) {
    if (name == L"close") return HitZone::Close;
    if (name == L"browse") return HitZone::Browse;
    if (name == L"install") return HitZone::Install;
    return HitZone::None;
}

int Render(const std::vector<std::wstring>& args) {
    if (args.empty()) return 2;
    std::wstring state = L"idle";
    double scale = 1.0;
    bool update = false, logo = true, background = true;
    HitZone hover = HitZone::None;
    // Starts at 1 because args[0] is the output path.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::wstring& a = args[i];
        // An option that needs a value but comes last matches no branch below and so ends in the
        // usage error, as in "out.png --scale".
        const bool hasValue = i + 1 < args.size();
        if (a == L"--update") update = true;
        else if (a == L"--no-logo") logo = false;
        else if (a == L"--no-background") background = false;
        else if (a == L"--scale" && hasValue) scale = std::wcstod(args[++i].c_str(), nullptr);
        else if (a == L"--state" && hasValue) state = args[++i];
        else if (a == L"--hover" && hasValue) hover = ZoneNamed(args[++i]);
        else return 2;
    }
    SceneSetup scene = SceneNamed(state);
    scene.mode = update ? RunMode::UpdateMode : RunMode::InstallMode;
    // The scale is never below 1. Text that is no number is read by wcstod as 0 and so also
    // becomes 1.
    scene.scale = scale < 1.0 ? 1.0 : scale;
    scene.hover = hover;
    scene.logo = logo;
    scene.background = background;
    ApplySceneSetup(scene);

    const SIZE size = SceneSize(scene);
    const int width = size.cx, height = size.cy;
    CLSID png{};
    if (!PngEncoder(png)) return 1;
    Gdiplus::Status saved = Gdiplus::GenericError;
    {
        // The inner block ends the Graphics object before Save, so that no drawing is still
        // pending on the bitmap when it is written.
        Gdiplus::Bitmap bitmap(width, height, PixelFormat32bppARGB);
        {
            Gdiplus::Graphics surface(&bitmap);
            // A new ARGB bitmap is fully transparent; opaque black gives whatever the scene leaves
            // unpainted a defined colour.
            surface.Clear(Gdiplus::Color(0xFF000000));
            PaintScene(surface, width, height);
        }
        saved = bitmap.Save(args[0].c_str(), &png, nullptr);
    }
    std::wprintf(L"font family: %ls\n", uiFonts.familyName.empty() ? L"(none)" : uiFonts.familyName.c_str());
    return saved == Gdiplus::Ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int code = 1;
    // If GDI+ does not start, nothing is painted and the exit code stays 1.
    if (const GdiplusSession gdiplus; gdiplus) {
        code = Render(std::vector<std::wstring>(argv + 1, argv + argc));
        ReleaseUiResources();  // GDI+ objects, which must go before GDI+ does
    }
    if (code == 2) std::fwprintf(stderr, L"usage: render_scene OUT.png [--update] [--scale S] [--state ...] [--hover ...]\n");
    return code;
}
