#include "render/field_preview.h"

#include "shared/records.h"

#include <usp10.h>

FieldPreview& fieldPreview = *new FieldPreview();

namespace {

RECT TextRect(const FieldPreview& preview) {
    RECT r = preview.control;
    r.left += preview.margin;
    r.right -= preview.margin;
    return r;
}

}  // namespace

int FieldMarginAt(double scale) { return ScaleBy(4, scale); }

bool FieldPreviewFits(HDC reference, const FieldPreview& preview) {
    if (!preview.font || !reference) return false;
    const RECT r = TextRect(preview);
    const HGDIOBJ old = ::SelectObject(reference, preview.font);
    SIZE extent{};
    const bool measured = ::GetTextExtentPoint32W(reference, preview.text.c_str(), static_cast<int>(preview.text.size()),
                                                  &extent) != FALSE;
    ::SelectObject(reference, old);
    // With room for the caret after the last character, which the control keeps in view.
    return measured && extent.cx + 2 <= r.right - r.left;
}

void PaintFieldPreview(HDC dc, const FieldPreview& preview) {
    // The control fills its client area with the brush its parent gives it, then draws the text
    // opaquely in the parent's colours, starting at its left margin on its first line.
    const HBRUSH back = ::CreateSolidBrush(kEditBackColour);
    if (back) {
        ::FillRect(dc, &preview.control, back);
        ::DeleteObject(back);
    }
    const RECT r = TextRect(preview);
    const HGDIOBJ old = ::SelectObject(dc, preview.font);
    const COLORREF oldText = ::SetTextColor(dc, kEditTextColour);
    const COLORREF oldBack = ::SetBkColor(dc, kEditBackColour);
    const int oldMode = ::SetBkMode(dc, OPAQUE);
    // As the control draws it: through Uniscribe, run by run, each run's opaque background over
    // the overhang of the one before it (one ExtTextOutW for the whole line would keep those pixels).
    SCRIPT_STRING_ANALYSIS analysis = nullptr;
    const int length = static_cast<int>(preview.text.size());
    if (SUCCEEDED(::ScriptStringAnalyse(dc, preview.text.c_str(), length, length * 3 / 2 + 16, -1,
                                        SSA_LINK | SSA_FALLBACK | SSA_GLYPHS, -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, &analysis))) {
        ::ScriptStringOut(analysis, r.left, r.top, 0, &r, 0, 0, FALSE);
        ::ScriptStringFree(&analysis);
    }
    ::SetBkMode(dc, oldMode);
    ::SetBkColor(dc, oldBack);
    ::SetTextColor(dc, oldText);
    ::SelectObject(dc, old);
}
