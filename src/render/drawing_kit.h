#pragma once
// The shared drawing resources (fonts, pictures) and the shape primitives the window is painted
// with. User-interface thread only, but for the thread that paints the first frame before the
// window exists.
#include "shared/gdiplus_include.h"

#include <windows.h>

#include <memory>
#include <string>

struct UiFonts {
    std::unique_ptr<Gdiplus::Font> badgeFont;
    std::unique_ptr<Gdiplus::Font> titleFont;
    std::unique_ptr<Gdiplus::Font> captionFont;
    std::unique_ptr<Gdiplus::Font> statusFont;
    std::unique_ptr<Gdiplus::Font> buttonFont;
    std::unique_ptr<Gdiplus::Font> detailFont;
    std::wstring familyName;  // the family the fonts were made from; empty when none was found
};

struct UiImages {
    std::unique_ptr<Gdiplus::Bitmap> logo;
    std::unique_ptr<Gdiplus::Bitmap> background;
    double logoWidth = 0;   // the logo's pixel size / 4: its base size in logical pixels
    double logoHeight = 0;
};

// Never destroyed: GDI+ is shut down before the process's globals would be, and a GDI+ object
// must not be deleted after that. ReleaseUiResources empties them where a program ends GDI+.
extern UiFonts& uiFonts;
extern UiImages& uiImages;

// The accent ramp, violet - sky blue - teal, at 0.0, 0.55 and 1.0.
struct AccentGradient {
    Gdiplus::ARGB stops[3];
};
inline constexpr AccentGradient kAccentNormal{{0xFF6E5BFF, 0xFF3AA6FF, 0xFF00F0C8}};
inline constexpr AccentGradient kAccentHighlighted{{0xFF8472FF, 0xFF58BAFF, 0xFF2CF8D6}};
inline constexpr Gdiplus::REAL kAccentMiddle = 0.55f;

// The families tried, in order, when the fonts are made. "Segoe UI" is the design's face; Wine and
// Proton prefixes often lack it, and GDI+ there sees only the fonts GDI enumerates, so the rest are
// faces such systems do offer. Without any of them the labels would silently vanish.
inline constexpr const wchar_t* kUiFontFamilies[] = {L"Segoe UI", L"Tahoma", L"Microsoft Sans Serif", L"Arial",
                                                     L"Liberation Sans", L"DejaVu Sans", L"Noto Sans"};

// Creates the six UI fonts for the current uiScale and run mode (deleting an older set first).
void CreateUiFonts();
// Begins decoding the pictures on a thread of their own, so that the decoding goes on while the
// window is made; LoadUiImages then takes them. clientSizeAt96Dpi is the main window's client size
// at 96 dpi (on a display of more, the whole background picture is decoded). Needs GDI+ started
// and the process's DPI awareness set. Without it, or when the thread cannot start, LoadUiImages
// decodes them itself.
void StartLoadingUiImages(SIZE clientSizeAt96Dpi);
// Loads the logo ("BRANDLOGO") and the background where not loaded yet; a picture that fails stays
// none. The background is "HEROIMG", or where the main window's client area has the size of a
// prepared part of it ("HEROIMG<width>X<height>", drawn 1:1), that part.
void LoadUiImages();
// The same for a main window whose client area will have that size, before the window is there.
void LoadUiImagesFor(SIZE clientSize);
// Deletes the fonts and pictures; for programs that shut GDI+ down while the process goes on.
void ReleaseUiResources();

// A decoded picture from an RCDATA resource of this module, or none.
std::unique_ptr<Gdiplus::Bitmap> LoadPictureResource(const wchar_t* name);

// Adds one closed rounded-rectangle figure (a plain rectangle when radius <= 0).
void AddRoundedRect(Gdiplus::GraphicsPath& path, float x, float y, float width, float height, float radius);
// Gives a linear brush (made with stops[0] and stops[2] as its end colours) three stops, at 0,
// middle and 1, tiled beyond its ends.
void SetThreeStops(Gdiplus::LinearGradientBrush& brush, const Gdiplus::ARGB (&stops)[3], Gdiplus::REAL middle);
// Fills the path with the accent ramp laid along the diagonal of the given rectangle.
void FillAccentGradient(Gdiplus::Graphics& surface, const Gdiplus::GraphicsPath& path, float x, float y,
                        float width, float height, bool highlighted);
// One line of text, vertically centred in the rectangle, never wrapped; clipped at the edge, or
// shortened with "…" when trim is set. Nothing is drawn without a font or a text.
void DrawTextInRect(Gdiplus::Graphics& surface, const std::wstring& text, int left, int top, int right, int bottom,
                    const Gdiplus::Font* font, Gdiplus::ARGB colour, Gdiplus::StringAlignment alignment, bool trim);
// A rounded button with its centred label; font none means buttonFont.
void DrawButton(Gdiplus::Graphics& surface, int left, int top, int right, int bottom, bool primary, bool hovered,
                const std::wstring& label, const Gdiplus::Font* font = nullptr);
