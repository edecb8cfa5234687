// Time from process start to its first complete paint, the same way for any GUI program:
// CreateProcess, then WaitForInputIdle, which returns once the new process's main thread waits
// for input with nothing left in its queue, that is, after the WM_PAINT of its first show has
// been handled. The program is then ended; it never gets further than its first idle moment.
//   first_paint PROGRAM [ARGUMENTS...]
// Prints one JSON line: seconds from CreateProcess to input idle.
#include "bench_common.h"

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    std::wstring commandLine = L"\"" + std::wstring(argv[1]) + L"\"";
    for (int i = 2; i < argc; ++i) commandLine += L" \"" + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    const double start = NowSeconds();
    if (!::CreateProcessW(argv[1], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process)) {
        return 1;
    }
    const DWORD waited = ::WaitForInputIdle(process.hProcess, 60000);
    const double seconds = NowSeconds() - start;
    ::TerminateProcess(process.hProcess, 0);
    ::WaitForSingleObject(process.hProcess, 10000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    std::printf("{\"seconds\": %.4f, \"idle\": %s}\n", seconds, waited == 0 ? "true" : "false");
    return waited == 0 ? 0 : 3;
}
