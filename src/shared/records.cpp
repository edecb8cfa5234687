#include "shared/records.h"

#include <bcrypt.h>

#include <atomic>
#include <cstdint>

// Never destroyed: the install worker may still read them while the process ends.
LaunchOptions& launchOptions = *new LaunchOptions();
std::wstring& installDir = *new std::wstring();
UiState& uiState = *new UiState();
LayoutMetrics& layoutMetrics = *new LayoutMetrics();
double uiScale = 1.0;

int ScaleBy(double v, double scale) { return static_cast<int>(v * scale + 0.5); }

int Scaled(double v) { return ScaleBy(v, uiScale); }

std::wstring FreshReservedTempName(const std::wstring& stem) {
    uint64_t random = 0;
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&random), sizeof random,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        // Unlikely to repeat within a process or across two: the name is created with CREATE_NEW,
        // and the caller tries another one when it is taken.
        static std::atomic<uint64_t> counter{0};
        LARGE_INTEGER now{};
        ::QueryPerformanceCounter(&now);
        random = (static_cast<uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15ull) ^
                 (static_cast<uint64_t>(::GetCurrentProcessId()) << 32) ^ counter.fetch_add(1);
    }
    std::wstring name = stem;
    name += L'.';
    constexpr wchar_t kDigits[] = L"0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) name += kDigits[(random >> shift) & 0xF];
    name += kReservedTempSuffix;
    return name;
}
