#include "install/install_worker.h"

#include "app/log.h"
#include "build_config.h"
#include "install/http_transfer.h"
#include "install/install_state.h"
#include "install/run_texts.h"
#include "install/selection.h"
#include "shared/owners.h"

#include <shlobj.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

constexpr wchar_t kManifestName[] = L"manifest.txt";

enum class Outcome { Placed, DownloadFailed, MoveFailed };

// Fetches one entry into its part file and moves it over the local file. The part file is
// deleted on every way out except a successful move, before the caller reports the failure.
Outcome DownloadEntry(const std::wstring& url, const std::wstring& localPath, const std::wstring& partPath,
                      DWORD& moveError) {
    UndoUnlessCommitted removePart([&partPath] { ::DeleteFileW(partPath.c_str()); });
    if (!HttpFetch(url, partPath, nullptr)) return Outcome::DownloadFailed;
    if (!::MoveFileExW(partPath.c_str(), localPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        moveError = ::GetLastError();  // before DeleteFileW can change it
        return Outcome::MoveFailed;
    }
    removePart.Commit();
    return Outcome::Placed;
}

// The run's end when it fails: the text the user is shown.
using Failure = std::optional<std::wstring>;

Failure FetchEntries(const std::wstring& baseUrl, std::vector<ManifestEntry>& entries) {
    std::string manifestBody;
    if (!HttpFetch(baseUrl + kManifestName, L"", &manifestBody) || manifestBody.empty()) {
        WriteLog(L"manifest fetch failed");
        return kErrorManifest;
    }
    if (!ParseManifest(manifestBody, entries)) return kErrorEmptyList;
    return std::nullopt;
}

// Downloads the pending entries in manifest order; the first one that fails ends the run.
Failure PlacePending(const std::wstring& baseUrl, const std::wstring& directory,
                     const std::vector<ManifestEntry>& pending) {
    ::SHCreateDirectoryExW(nullptr, directory.c_str(), nullptr);  // a failure shows in the first download
    for (size_t i = 0; i < pending.size(); ++i) {
        const ManifestEntry& entry = pending[i];
        const std::wstring localPath = LocalPathFor(directory, entry.path);
        const std::wstring partPath = PartPathFor(localPath);
        SetStatusText(kStatusDownloadingPrefix + entry.path);
        WriteLog(L"[%zu/%zu] %s (%lld)", i + 1, pending.size(), entry.path.c_str(),
                 static_cast<long long>(entry.size));
        DWORD moveError = 0;
        const Outcome outcome = DownloadEntry(FileUrlFor(baseUrl, entry.path), localPath, partPath, moveError);
        if (outcome == Outcome::DownloadFailed) {
            WriteLog(L"download failed %s", entry.path.c_str());
            return DownloadErrorText(entry.path);
        }
        if (outcome == Outcome::MoveFailed) {
            WriteLog(L"MoveFileEx failed %s err=%lu", localPath.c_str(), static_cast<unsigned long>(moveError));
            return kErrorMovePrefix + entry.path;
        }
    }
    WriteLog(L"worker done");
    return std::nullopt;
}

// One line per skipped duplicate, up to a bound: a manifest of a million copies of one line must
// not make the log a million lines longer on every start.
void LogDuplicates(const std::vector<std::wstring>& duplicates) {
    constexpr size_t kMostLines = 100;
    for (size_t i = 0; i < duplicates.size() && i < kMostLines; ++i) {
        WriteLog(L"duplicate skipped %s", duplicates[i].c_str());
    }
    if (duplicates.size() > kMostLines) WriteLog(L"duplicate skipped: %zu more", duplicates.size() - kMostLines);
}

Failure FetchSelectAndPlace(const std::wstring& baseUrl, const std::wstring& directory) {
    std::vector<ManifestEntry> entries;
    if (Failure failure = FetchEntries(baseUrl, entries)) return failure;
    int64_t pendingTotal = 0;
    std::vector<std::wstring> duplicates;
    const std::vector<ManifestEntry> pending = SelectPending(entries, directory, pendingTotal, duplicates);
    LogDuplicates(duplicates);
    SetTotalBytes(pendingTotal);
    WriteLog(L"manifest files=%zu pending=%zu total=%lld", entries.size(), pending.size(),
             static_cast<long long>(pendingTotal));
    if (pending.empty()) return std::nullopt;
    return PlacePending(baseUrl, directory, pending);
}

}  // namespace

void RunInstall(const std::wstring& baseUrl, const std::wstring& directory, RunMode mode) {
    WriteLog(L"worker start dir=%s mode=%s", directory.c_str(),
             mode == RunMode::UpdateMode ? L"update" : L"install");
    const Failure failure = FetchSelectAndPlace(baseUrl, directory);
    // The error text is written before the result that makes the window read it.
    if (failure) SetErrorText(*failure);
    FinishRun(failure ? RunResult::Failed : RunResult::Succeeded);
}

DWORD WINAPI InstallWorker(LPVOID) {
    // installDir and launchOptions are never-destroyed heap records: they stay valid even when
    // the window closes and the process ends while this thread is still in a transfer.
    RunInstall(kBaseUrl, installDir, launchOptions.runMode);
    return 0;
}
