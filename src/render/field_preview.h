#pragma once
// The install folder's field as its EDIT control draws it, painted by the window itself until the
// control is there: the control, and the common controls it comes from, are then made after the
// first frame, which already shows the field's text. The window draws it only where it gives
// exactly the control's own pixels: the text in full, unscrolled, from the top left of the
// control's margins, in its font and colours on its background.
#include <windows.h>

#include <string>

struct FieldPreview {
    HFONT font = nullptr;  // the control's own font
    std::wstring text;
    RECT control{};        // the control's place in the client area
    int margin = 0;        // its left and right margins, which it is given explicitly
    double scale = 0;      // the scale the font, place and margins are for
    bool active = false;   // the window draws it: the control is not there yet
};

// Written before the first frame is painted and when the control is made; read by the paints.
extern FieldPreview& fieldPreview;

// The control's margins at a scale.
int FieldMarginAt(double scale);
// Whether the control would show the text in full without scrolling it (then the preview is exact).
bool FieldPreviewFits(HDC reference, const FieldPreview& preview);
// Paints the control's client area into dc as the control paints it.
void PaintFieldPreview(HDC dc, const FieldPreview& preview);
