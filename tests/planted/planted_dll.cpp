// A stand-in for a DLL that someone has put into a folder the launcher runs from (the browser's
// download folder, the client's folder), under the name of a system DLL. It implements nothing;
// if a process loads it, DllMain leaves "<its own file name>.loaded" beside it, one line per load
// naming the program that loaded it (UTF-16), so a test can see that it ran.
#include <windows.h>

namespace {

void LeaveMarker(HMODULE self) {
    wchar_t markerPath[MAX_PATH + 16] = {};
    const DWORD length = ::GetModuleFileNameW(self, markerPath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    ::lstrcatW(markerPath, L".loaded");

    wchar_t program[MAX_PATH + 2] = {};
    const DWORD programLength = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    program[programLength] = L'\n';

    const HANDLE marker = ::CreateFileW(markerPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(marker, program, (programLength + 1) * sizeof(wchar_t), &written, nullptr);
    ::CloseHandle(marker);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) LeaveMarker(instance);
    return TRUE;
}
