#include "install/download_retry.h"

#include "app/log.h"
#include "install/install_state.h"
#include "install/run_texts.h"
#include "install/wire/http_request.h"

#include <windows.h>

#include <algorithm>
#include <random>

namespace {

// Up to a tenth of the wait more, drawn afresh for each wait.
DWORD WaitWithJitter(unsigned seconds) {
    static std::minstd_rand draw(static_cast<unsigned>(::GetTickCount64() ^ ::GetCurrentProcessId()));
    const DWORD base = seconds * 1000;
    return base + static_cast<DWORD>(draw() % (base / 10 + 1));
}

// Shows the wait counting down in whole seconds, from the nominal ones (the jitter is not shown),
// until it is over.
void WaitShowingCountdown(const std::wstring& name, unsigned seconds, DWORD milliseconds) {
    const ULONGLONG end = ::GetTickCount64() + milliseconds;
    ULONGLONG shown = 0;
    for (ULONGLONG now = ::GetTickCount64(); now < end; now = ::GetTickCount64()) {
        const ULONGLONG left = std::min<ULONGLONG>((end - now + 999) / 1000, seconds);
        if (left != shown) {
            shown = left;
            SetStatusText(kStatusRetryWaitPrefix + std::to_wstring(left) + kStatusRetryWaitUnit + name);
        }
        const ULONGLONG slice = end - now < 100 ? end - now : 100;
        ::Sleep(static_cast<DWORD>(slice));
    }
}

}  // namespace

std::wstring DescribeFailure(const FetchReport& report) {
    switch (report.reason) {
        case FetchFailure::Status: return L"status " + std::to_wstring(report.status);
        case FetchFailure::Cut:
            return L"closed early after " + std::to_wstring(report.received) + L" bytes";
        case FetchFailure::Network:
            if (*report.failedCall) return std::wstring(report.failedCall) + L" err=" + std::to_wstring(report.error);
            return L"no connection";
        default: return L"failed";
    }
}

bool FetchWithRetries(const std::wstring& name, const std::function<bool(FetchReport&)>& attempt,
                      FetchReport& report) {
    for (unsigned retry = 0;; ++retry) {
        if (attempt(report)) return true;
        if (retry >= std::size(kRetryWaitSeconds) || !IsRetryable(report)) return false;
        const unsigned seconds = kRetryWaitSeconds[retry];
        WriteLog(L"retry %s in %lu s: %s", name.c_str(), static_cast<unsigned long>(seconds), DescribeFailure(report).c_str());
        const std::wstring status = CopyStatusText();
        WaitShowingCountdown(name, seconds, WaitWithJitter(seconds));
        SetStatusText(status);
    }
}
