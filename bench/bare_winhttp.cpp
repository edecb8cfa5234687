// The reference the launcher's engine is measured against: the fewest WinHTTP calls the platform
// allows for one GET, with the body thrown away (or written as it comes), and a bare loop of
// attribute queries. The body is read with WinHttpReadData alone until a read gives 0 bytes: a
// synchronous read waits for data by itself, so no WinHttpQueryDataAvailable goes before it (each
// one is another wineserver round trip). Each read asks for all that is left of a 64 KiB buffer,
// and a full buffer is written with one WriteFile.
//   bare_winhttp get URL                 one transfer
//   bare_winhttp many BASEURL LISTFILE   one new session per listed path
//   bare_winhttp many-files BASEURL LISTFILE DIR   the same, each body written to DIR\path.part and moved
//                                        into place: the platform's disk cost without the engine
//   bare_winhttp attrs DIR LISTFILE      GetFileAttributesExW for every listed path below DIR
#include "bench_common.h"

#include <shlobj.h>
#include <winhttp.h>

#include <cstdio>
#include <memory>

namespace {

std::wstring LocalPath(const std::wstring& directory, const std::wstring& path) {
    std::wstring local = directory + L"\\" + path;
    for (wchar_t& c : local) if (c == L'/') c = L'\\';
    return local;
}

constexpr DWORD kBuffer = 65536;

// Fills buffer with up to kBuffer bytes of the body; ended once a read gave 0 bytes or failed.
DWORD FillBuffer(HINTERNET request, char* buffer, bool& ended) {
    DWORD filled = 0;
    while (filled < kBuffer) {
        DWORD read = 0;
        if (!::WinHttpReadData(request, buffer + filled, kBuffer - filled, &read) || read == 0) {
            ended = true;
            break;
        }
        filled += read;
    }
    return filled;
}

// file: where the body goes, or INVALID_HANDLE_VALUE to throw it away.
unsigned long long BareGet(const std::wstring& url, char* buffer, HANDLE file = INVALID_HANDLE_VALUE) {
    wchar_t host[256] = {};
    wchar_t path[4096] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 4096;
    if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return 0;
    HINTERNET session = ::WinHttpOpen(L"bare", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
    ::WinHttpSetTimeouts(session, 15000, 15000, 20000, 30000);
    HINTERNET connection = ::WinHttpConnect(session, host, parts.nPort, 0);
    HINTERNET request = ::WinHttpOpenRequest(connection, L"GET", path, nullptr, nullptr, nullptr,
                                             parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    unsigned long long total = 0;
    if (::WinHttpSendRequest(request, L"Accept: */*\r\n", static_cast<DWORD>(-1), nullptr, 0, 0, 0) &&
        ::WinHttpReceiveResponse(request, nullptr)) {
        DWORD status = 0, length = sizeof(status);
        ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &length,
                              nullptr);
        for (bool ended = false; !ended;) {
            const DWORD filled = FillBuffer(request, buffer, ended);
            total += filled;
            DWORD written = 0;
            if (file != INVALID_HANDLE_VALUE && filled > 0) ::WriteFile(file, buffer, filled, &written, nullptr);
        }
    }
    ::WinHttpCloseHandle(request);
    ::WinHttpCloseHandle(connection);
    ::WinHttpCloseHandle(session);
    return total;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const std::wstring mode = argv[1];
    const auto buffer = std::make_unique<char[]>(kBuffer);
    unsigned long long workingSet = 0, committed = 0;
    if (mode == L"get") {
        const double start = NowSeconds();
        const unsigned long long bytes = BareGet(argv[2], buffer.get());
        const double seconds = NowSeconds() - start;
        PeakMemory(workingSet, committed);
        std::printf("{\"seconds\": %.4f, \"bytes\": %llu, \"peakWorkingSet\": %llu}\n", seconds, bytes, workingSet);
    } else if (mode == L"many" && argc >= 4) {
        const std::vector<std::wstring> paths = ReadLines(argv[3]);
        const std::wstring base = argv[2];
        unsigned long long bytes = 0;
        const double start = NowSeconds();
        for (const std::wstring& path : paths) bytes += BareGet(base + path, buffer.get());
        const double seconds = NowSeconds() - start;
        std::printf("{\"seconds\": %.4f, \"files\": %zu, \"bytes\": %llu}\n", seconds, paths.size(), bytes);
    } else if (mode == L"many-files" && argc >= 5) {
        const std::vector<std::wstring> paths = ReadLines(argv[3]);
        const std::wstring base = argv[2];
        unsigned long long bytes = 0;
        const double start = NowSeconds();
        for (const std::wstring& path : paths) {
            const std::wstring local = LocalPath(argv[4], path);
            const std::wstring part = local + L".part";
            ::SHCreateDirectoryExW(nullptr, local.substr(0, local.find_last_of(L'\\')).c_str(), nullptr);
            HANDLE file = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                        nullptr);
            bytes += BareGet(base + path, buffer.get(), file);
            ::CloseHandle(file);
            ::MoveFileExW(part.c_str(), local.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
        const double seconds = NowSeconds() - start;
        std::printf("{\"seconds\": %.4f, \"files\": %zu, \"bytes\": %llu}\n", seconds, paths.size(), bytes);
    } else if (mode == L"attrs" && argc >= 4) {
        const std::vector<std::wstring> paths = ReadLines(argv[3]);
        std::vector<std::wstring> full;
        for (const std::wstring& path : paths) full.push_back(LocalPath(argv[2], path));
        size_t found = 0;
        const double start = NowSeconds();
        for (const std::wstring& path : full) {
            WIN32_FILE_ATTRIBUTE_DATA data{};
            if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) ++found;
        }
        const double seconds = NowSeconds() - start;
        std::printf("{\"seconds\": %.4f, \"files\": %zu, \"found\": %zu}\n", seconds, full.size(), found);
    } else {
        return 2;
    }
    return 0;
}
