// The smallest GUI program worth comparing a start-up against: one top-level window of the
// launcher's size in the middle of the screen, as the launcher's is, painted with one brush, and
// a message loop.
#include <windows.h>

namespace {

LRESULT CALLBACK NoopWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT ps{};
            const HDC dc = ::BeginPaint(window, &ps);
            // Not black: an empty X screen is black, and the frame must show as a change on it.
            ::FillRect(dc, &ps.rcPaint, static_cast<HBRUSH>(::GetStockObject(DKGRAY_BRUSH)));
            ::EndPaint(window, &ps);
            return 0;
        }
        case WM_DESTROY: ::PostQuitMessage(0); return 0;
        default: return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = NoopWindowProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OrvexNoopWindow";
    ::RegisterClassExW(&wc);
    const int width = 540, height = 234;
    const HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"noop", WS_POPUP | WS_VISIBLE,
                                          (::GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                                          (::GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, nullptr,
                                          nullptr, wc.hInstance, nullptr);
    if (!window) return 1;
    ::ShowWindow(window, SW_SHOW);
    ::UpdateWindow(window);
    MSG msg{};
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
