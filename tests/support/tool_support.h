#pragma once
// Shared by the test helpers: UTF-8 JSON on standard output (whatever the console code page),
// control descriptions, and a bounded wait for a window to appear.
#include "shared/text.h"

#include <windows.h>

#include <cstdio>
#include <string>

// A JSON string literal for the text.
inline std::string JsonString(const std::wstring& text) {
    std::string out = "\"";
    for (unsigned char c : EncodeUtf8(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Bytes to standard output unchanged (no text-mode translation, no code-page conversion).
inline void WriteStdout(const std::string& bytes) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// WM_GETTEXT, not GetWindowTextW: for another process's control the latter returns only the
// caption the system keeps, never an edit control's contents.
inline std::wstring TextOf(HWND window) {
    wchar_t text[1024] = {};
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &copied);
    return std::wstring(text, copied);
}

inline std::string RectJson(const RECT& r) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "[%ld, %ld, %ld, %ld]", r.left, r.top, r.right, r.bottom);
    return buffer;
}

// One child control as a JSON object, with the rectangle the caller measured.
inline std::string ControlJson(HWND child, const RECT& rect) {
    wchar_t className[64] = {};
    GetClassNameW(child, className, 64);
    return "{\"class\": " + JsonString(className) + ", \"id\": " + std::to_string(GetDlgCtrlID(child)) +
           ", \"rect\": " + RectJson(rect) + ", \"text\": " + JsonString(TextOf(child)) +
           ", \"enabled\": " + (IsWindowEnabled(child) ? "true" : "false") +
           ", \"visible\": " + (IsWindowVisible(child) ? "true" : "false") + "}";
}

// Calls find every 50 ms until it gives a window or timeoutMs has passed (then nullptr).
template <typename Find>
HWND PollForWindow(Find find, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (HWND window = find()) return window;
        if (GetTickCount() - start > timeoutMs) return nullptr;
        Sleep(50);
    }
}
