// The reference the real launcher is measured against: the least a program must do to get the
// same result on disk, written as plainly as possible, with the fewest platform calls it allows.
// A body is read with WinHttpReadData alone until a read gives 0 bytes (a synchronous read waits
// for data by itself, so no WinHttpQueryDataAvailable goes before it: each one is another
// wineserver round trip), each read asking for all that is left of a 64 KiB buffer, and a full
// buffer goes to the file with one WriteFile. Each mode first fetches WARMUP (the
// manifest) once, so that the process's first-request cost (the certificate store) is paid
// before the clock starts, as the launcher pays it in its own no-fetch run.
//   bare_launcher fetch WARMUP URL FILE          one body into FILE.part, moved to FILE
//   bare_launcher many WARMUP BASEURL LIST DIR LOG   per listed path: parent folder ensured, own
//                                                WinHTTP session, part file, move, one log line
//                                                (opened, appended, closed)
//   bare_launcher select WARMUP MANIFESTURL DIR  the manifest into memory, split into lines, one
//                                                attribute query per entry
// Prints one JSON line: seconds on the clock and what was done.
#include "bench_common.h"

#include <shlobj.h>
#include <winhttp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr DWORD kChunk = 0x10000;

std::wstring LocalPath(const std::wstring& directory, const std::wstring& path) {
    std::wstring local = directory + L"\\" + path;
    for (wchar_t& c : local) if (c == L'/') c = L'\\';
    return local;
}

std::wstring Widen(const std::string& bytes) {
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), length);
    return wide;
}

// Fills buffer with up to kChunk bytes of the body; ended once a read gave 0 bytes or failed.
DWORD FillBuffer(HINTERNET request, char* buffer, bool& ended) {
    DWORD filled = 0;
    while (filled < kChunk) {
        DWORD read = 0;
        if (!::WinHttpReadData(request, buffer + filled, kChunk - filled, &read) || read == 0) {
            ended = true;
            break;
        }
        filled += read;
    }
    return filled;
}

// One GET on a session of its own, one 64 KiB buffer at a time; the body goes to file or into memory.
unsigned long long Get(const std::wstring& url, char* buffer, HANDLE file, std::string* memory = nullptr) {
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
    HINTERNET request = ::WinHttpOpenRequest(connection, L"GET", path, nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
    unsigned long long total = 0;
    if (::WinHttpSendRequest(request, L"Accept: */*\r\n", static_cast<DWORD>(-1), nullptr, 0, 0, 0) &&
        ::WinHttpReceiveResponse(request, nullptr)) {
        for (bool ended = false; !ended;) {
            const DWORD filled = FillBuffer(request, buffer, ended);
            total += filled;
            DWORD written = 0;
            if (file != INVALID_HANDLE_VALUE && filled > 0) ::WriteFile(file, buffer, filled, &written, nullptr);
            if (memory) memory->append(buffer, filled);
        }
    }
    ::WinHttpCloseHandle(request);
    ::WinHttpCloseHandle(connection);
    ::WinHttpCloseHandle(session);
    return total;
}

unsigned long long GetToFile(const std::wstring& url, const std::wstring& local, char* buffer) {
    const std::wstring part = local + L".part";
    HANDLE file = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const unsigned long long bytes = Get(url, buffer, file);
    // The launcher's result on disk: a body of more than one 64 KiB buffer is flushed to the disk
    // before its move (smaller ones are moved in from the page cache).
    if (bytes > 0x10000) ::FlushFileBuffers(file);
    ::CloseHandle(file);
    ::MoveFileExW(part.c_str(), local.c_str(), MOVEFILE_REPLACE_EXISTING);
    return bytes;
}

void AppendLogLine(const std::wstring& log, const std::string& line) {
    HANDLE file = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size{};
    ::GetFileSizeEx(file, &size);
    DWORD written = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(file);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    const std::wstring mode = argv[1];
    const auto buffer = std::make_unique<char[]>(kChunk);
    std::string warm;
    if (mode == L"fetch" && argc >= 5) {
        Get(argv[2], buffer.get(), INVALID_HANDLE_VALUE, &warm);
        const double start = NowSeconds();
        const unsigned long long bytes = GetToFile(argv[3], argv[4], buffer.get());
        const double seconds = NowSeconds() - start;
        std::printf("{\"seconds\": %.4f, \"bytes\": %llu}\n", seconds, bytes);
    } else if (mode == L"many" && argc >= 7) {
        Get(argv[2], buffer.get(), INVALID_HANDLE_VALUE, &warm);
        const std::vector<std::wstring> paths = ReadLines(argv[4]);
        const std::wstring base = argv[3];
        const std::wstring log = argv[6];
        unsigned long long bytes = 0;
        const double start = NowSeconds();
        ::SHCreateDirectoryExW(nullptr, argv[5], nullptr);
        for (size_t i = 0; i < paths.size(); ++i) {
            const std::wstring local = LocalPath(argv[5], paths[i]);
            AppendLogLine(log, "[00:00:00] [" + std::to_string(i + 1) + "/" + std::to_string(paths.size()) + "] " +
                                   std::string(paths[i].begin(), paths[i].end()) + " (4096)\r\n");
            ::SHCreateDirectoryExW(nullptr, local.substr(0, local.find_last_of(L'\\')).c_str(), nullptr);
            bytes += GetToFile(base + paths[i], local, buffer.get());
        }
        const double seconds = NowSeconds() - start;
        std::printf("{\"seconds\": %.4f, \"files\": %zu, \"bytes\": %llu}\n", seconds, paths.size(), bytes);
    } else if (mode == L"select" && argc >= 5) {
        Get(argv[2], buffer.get(), INVALID_HANDLE_VALUE, &warm);
        const double start = NowSeconds();
        std::string manifest;
        Get(argv[3], buffer.get(), INVALID_HANDLE_VALUE, &manifest);
        const double fetched = NowSeconds();
        size_t entries = 0, found = 0, position = 0;
        while (position < manifest.size()) {
            size_t end = manifest.find('\n', position);
            if (end == std::string::npos) end = manifest.size();
            const std::string line = manifest.substr(position, end - position);
            position = end + 1;
            const size_t bar = line.rfind('|');
            if (bar == std::string::npos) continue;
            ++entries;
            const long long size = std::atoll(line.c_str() + bar + 1);
            WIN32_FILE_ATTRIBUTE_DATA data{};
            if (::GetFileAttributesExW(LocalPath(argv[4], Widen(line.substr(0, bar))).c_str(), GetFileExInfoStandard,
                                       &data) &&
                ((static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) == size) {
                ++found;
            }
        }
        const double seconds = NowSeconds() - start;
        std::printf("{\"seconds\": %.4f, \"fetchSeconds\": %.4f, \"entries\": %zu, \"found\": %zu}\n", seconds,
                    fetched - start, entries, found);
    } else {
        return 2;
    }
    return 0;
}
