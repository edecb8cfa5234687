#pragma once
// Small helpers shared by the benchmark programs: a clock, peak memory, list files.
#include <windows.h>
#include <psapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

inline double NowSeconds() {
    LARGE_INTEGER frequency{}, counter{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Peak working set and peak committed memory of this process, in bytes.
inline void PeakMemory(unsigned long long& workingSet, unsigned long long& committed) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters));
    workingSet = counters.PeakWorkingSetSize;
    committed = counters.PeakPagefileUsage;
}

// One UTF-8 line per entry.
inline std::vector<std::wstring> ReadLines(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::vector<std::wstring> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const int length = ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
        std::wstring wide(static_cast<size_t>(length), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(), length);
        lines.push_back(wide);
    }
    return lines;
}
