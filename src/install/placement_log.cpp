#include "install/placement_log.h"

#include "app/log.h"
#include "install/run_texts.h"
#include "install/selection.h"
#include "shared/text.h"

#include <cstdint>

namespace {

// The log knows signed 64-bit numbers only; a larger announced length shows as their end.
long long AsLogNumber(unsigned long long n) {
    return n > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<long long>(n);
}

// What a server said, as it goes into the log: a few hundred characters at most.
std::wstring CutForLog(const std::wstring& text) {
    constexpr size_t kMostCharacters = 200;
    if (text.size() <= kMostCharacters) return text;
    return CutAtMost(text, kMostCharacters) + L"...";
}

// "download failed <path>", then what the answer and the platform said of it.
void LogDownloadFailed(const wchar_t* path, const FetchReport& report) {
    WriteLog(L"download failed %s", path);
    std::wstring reason = L"status " + std::to_wstring(report.status) + L", announced " +
                          (report.contentLength ? std::to_wstring(*report.contentLength) : std::wstring(L"none")) +
                          L", received " + std::to_wstring(report.received);
    if (*report.failedCall) reason += L", " + std::wstring(report.failedCall) + L" err=" + std::to_wstring(report.error);
    WriteLog(L"reason: %s", CutForLog(reason).c_str());
}

}  // namespace

void LogMoveFailure(const std::wstring& localPath, const MoveReport& move) {
    if (!move.launcher) {
        WriteLog(L"MoveFileEx failed %s err=%lu", localPath.c_str(), static_cast<unsigned long>(move.error));
        return;
    }
    WriteLog(L"MoveFileEx failed %s err=%lu step=%s", localPath.c_str(), move.launcher->error,
             move.launcher->failedStep);
    if (!move.launcher->putBack) {
        WriteLog(L"MoveFileEx failed %s err=%lu step=put-back", move.asidePath.c_str(), move.launcher->putBackError);
        if (move.launcher->copiedBack) {
            WriteLog(L"launcher copied back to %s from %s", localPath.c_str(), move.asidePath.c_str());
        } else {
            WriteLog(L"CopyFileW failed %s err=%lu step=copy-back", localPath.c_str(), move.launcher->copyBackError);
        }
    }
}

std::wstring LogDownloadFailure(const ManifestEntry& entry, const std::wstring& partPath, const FetchReport& report) {
    const wchar_t* path = entry.path.c_str();
    const bool localSide = report.reason == FetchFailure::LocalFile || report.reason == FetchFailure::NoSpace;
    switch (report.reason) {
        case FetchFailure::LocalFile:
            WriteLog(L"%s failed %s err=%lu", report.failedCall, partPath.c_str(), report.error);
            break;
        case FetchFailure::NoSpace:
            WriteLog(L"not enough space %s length=%lld free=%lld", path, AsLogNumber(report.announced),
                     AsLogNumber(report.freeBytes));
            break;
        case FetchFailure::Encoded:
            WriteLog(L"content encoding %s refused %s", CutForLog(report.contentEncoding).c_str(), path);
            break;
        case FetchFailure::TooLong:
            WriteLog(L"too long %s", path);
            break;
        case FetchFailure::WrongLength:
            if (report.announced > static_cast<unsigned long long>(entry.size)) {
                WriteLog(L"too long %s", path);
            } else {
                LogDownloadFailed(path, report);
            }
            break;
        case FetchFailure::RangesRefused:
            WriteLog(L"ranges refused %s: the server must answer Range requests for a file of %lld bytes", path,
                     static_cast<long long>(entry.size));
            break;
        case FetchFailure::HashMismatch:
            WriteLog(L"hash mismatch %s", path);
            break;
        case FetchFailure::Hashing:
            WriteLog(L"%s failed %s status=%lu", report.failedCall, path, report.error);
            break;
        default:
            LogDownloadFailed(path, report);
            break;
    }
    return localSide ? kErrorMovePrefix + entry.path : DownloadErrorText(entry.path);
}
