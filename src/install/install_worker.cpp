#include "install/install_worker.h"

#include "app/log.h"
#include "build_config.h"
#include "install/http_transfer.h"
#include "install/install_state.h"
#include "install/manifest_keys.h"
#include "install/manifest_signature.h"
#include "install/manifest_trust.h"
#include "owners.h"

#include <shlobj.h>

#include <iterator>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

constexpr wchar_t kManifestName[] = L"manifest.txt";
constexpr wchar_t kSignatureName[] = L"manifest.txt.sig";
// Room to tell a signature file of the wrong size from a missing one, and no more.
constexpr size_t kSignatureFetchLimit = 1024;
constexpr wchar_t kConfigSuffix[] = L".config";
constexpr wchar_t kErrorManifest[] = L"Не удалось получить список файлов (manifest.txt).";
constexpr wchar_t kErrorEmptyList[] = L"Пустой список файлов.";
constexpr wchar_t kErrorDownloadPrefix[] = L"Ошибка скачивания: ";
constexpr wchar_t kErrorMovePrefix[] = L"Не удалось записать файл: ";
constexpr wchar_t kStatusDownloadingPrefix[] = L"Скачивание: ";
constexpr size_t kErrorBufferLength = 512;  // including the terminating NUL

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// ".." itself, or ".." followed only by dots and spaces, which Windows drops from the end of a
// name ("... ", ".. ." both open the parent directory there).
bool IsParentSegment(const std::wstring& path, size_t begin, size_t end) {
    if (end - begin < 2 || path[begin] != L'.' || path[begin + 1] != L'.') return false;
    for (size_t i = begin + 2; i < end; ++i) {
        if (path[i] != L'.' && path[i] != L' ') return false;
    }
    return true;
}

int64_t LocalFileSize(const std::wstring& localPath) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(localPath.c_str(), GetFileExInfoStandard, &data)) return -1;
    return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

uint64_t NowTicks() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// With keys built in, the manifest counts only when one of them signed its exact bytes and it
// has not expired. Returns the log line that says why it is refused, or none when it counts.
std::optional<std::wstring> ManifestRefusal(const std::wstring& baseUrl, const std::string& manifest,
                                                   std::span<const std::string_view> keyTexts) {
    std::string signature;
    if (!HttpFetch(baseUrl + kSignatureName, L"", &signature, kSignatureFetchLimit)) {
        return L"manifest signature missing";
    }
    if (signature.size() != kManifestSignatureSize) return L"manifest signature malformed";
    std::vector<ManifestPublicKey> keys;
    for (std::string_view text : keyTexts) {
        // Configure checked every key; one that still does not parse can verify nothing.
        if (const std::optional<ManifestPublicKey> key = ParsePublicKeyHex(text)) keys.push_back(*key);
    }
    if (!VerifyManifestSignature(manifest, signature, keys)) return L"manifest signature invalid";
    switch (CheckExpiry(manifest, NowTicks())) {
        case ExpiryCheck::Malformed: return L"manifest expires malformed";
        case ExpiryCheck::Expired: return L"manifest expired";
        case ExpiryCheck::Valid: break;
    }
    return std::nullopt;
}

// A refused manifest is reported to the player exactly as one that could not be fetched.
void RefuseManifest(const std::wstring& logLine) {
    SetErrorText(kErrorManifest);
    WriteLog(L"%s", logLine.c_str());
    FinishRun(RunResult::Failed);
}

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

}  // namespace

bool IsSafeRelativePath(const std::wstring& path) {
    if (!path.empty() && IsSeparator(path.front())) return false;
    if (path.find(L':') != std::wstring::npos) return false;
    size_t begin = 0;
    for (;;) {
        size_t end = begin;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        if (IsParentSegment(path, begin, end)) return false;
        if (end == path.size()) return true;
        begin = end + 1;
    }
}

bool IsConfigEntry(const std::wstring& path) {
    const size_t suffixLength = std::size(kConfigSuffix) - 1;
    return path.size() >= suffixLength && path.compare(path.size() - suffixLength, suffixLength, kConfigSuffix) == 0;
}

bool IsPending(const ManifestEntry& entry, int64_t localSize) {
    // A ".config" file holds the user's settings: once present it is never replaced.
    if (IsConfigEntry(entry.path)) return localSize < 0;
    return localSize != entry.size;
}

std::wstring LocalPathFor(const std::wstring& directory, const std::wstring& entryPath) {
    std::wstring relative = entryPath;
    for (wchar_t& c : relative) {
        if (c == L'/') c = L'\\';
    }
    return JoinPath(directory, relative);
}

std::wstring PartPathFor(const std::wstring& localPath) { return localPath + L".part"; }

std::wstring FileUrlFor(const std::wstring& baseUrl, const std::wstring& entryPath) { return baseUrl + entryPath; }

std::wstring DownloadErrorText(const std::wstring& entryPath) {
    std::wstring text = kErrorDownloadPrefix + entryPath;
    if (text.size() > kErrorBufferLength - 1) {
        text.resize(kErrorBufferLength - 1);
        // Never leave half of a surrogate pair at the cut.
        if (IS_HIGH_SURROGATE(text.back())) text.pop_back();
    }
    return text;
}

int64_t AddSizes(int64_t total, int64_t size) {
    // Manifest sizes may be anything strtoll yields; a sum past the 64-bit range stays at its end
    // instead of wrapping into a meaningless (or negative) total.
    if (size > 0 && total > INT64_MAX - size) return INT64_MAX;
    if (size < 0 && total < INT64_MIN - size) return INT64_MIN;
    return total + size;
}

std::vector<ManifestEntry> SelectPending(const std::vector<ManifestEntry>& entries, const std::wstring& directory,
                                         int64_t& pendingTotal) {
    std::vector<ManifestEntry> pending;
    pendingTotal = 0;
    for (const ManifestEntry& entry : entries) {
        if (!IsSafeRelativePath(entry.path)) continue;  // neither examined, counted nor fetched
        if (!IsPending(entry, LocalFileSize(LocalPathFor(directory, entry.path)))) continue;
        pending.push_back(entry);
        pendingTotal = AddSizes(pendingTotal, entry.size);
    }
    return pending;
}

void RunInstall(const std::wstring& baseUrl, const std::wstring& directory, RunMode mode) {
    WriteLog(L"worker start dir=%s mode=%s", directory.c_str(),
             mode == RunMode::UpdateMode ? L"update" : L"install");

    std::string manifestBody;
    if (!HttpFetch(baseUrl + kManifestName, L"", &manifestBody) || manifestBody.empty()) {
        SetErrorText(kErrorManifest);
        WriteLog(L"manifest fetch failed");
        FinishRun(RunResult::Failed);
        return;
    }
    const std::span<const std::string_view> keys = BuiltInManifestKeys();
    if (!keys.empty()) {
        if (const std::optional<std::wstring> refusal = ManifestRefusal(baseUrl, manifestBody, keys)) {
            RefuseManifest(*refusal);
            return;
        }
    }
    std::vector<ManifestEntry> entries;
    if (!ParseManifest(manifestBody, entries)) {
        SetErrorText(kErrorEmptyList);
        FinishRun(RunResult::Failed);
        return;
    }
    // A signed manifest vouches for the files only through their hashes.
    if (const ManifestEntry* unhashed = keys.empty() ? nullptr : FirstEntryWithoutHash(entries)) {
        RefuseManifest(L"manifest entry without hash " + unhashed->path);
        return;
    }

    int64_t pendingTotal = 0;
    const std::vector<ManifestEntry> pending = SelectPending(entries, directory, pendingTotal);
    SetTotalBytes(pendingTotal);
    WriteLog(L"manifest files=%zu pending=%zu total=%lld", entries.size(), pending.size(),
             static_cast<long long>(pendingTotal));
    if (pending.empty()) {
        FinishRun(RunResult::Succeeded);
        return;
    }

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
            SetErrorText(DownloadErrorText(entry.path));
            WriteLog(L"download failed %s", entry.path.c_str());
            FinishRun(RunResult::Failed);
            return;
        }
        if (outcome == Outcome::MoveFailed) {
            SetErrorText(kErrorMovePrefix + entry.path);
            WriteLog(L"MoveFileEx failed %s err=%lu", localPath.c_str(), static_cast<unsigned long>(moveError));
            FinishRun(RunResult::Failed);
            return;
        }
    }
    WriteLog(L"worker done");
    FinishRun(RunResult::Succeeded);
}

DWORD WINAPI InstallWorker(LPVOID) {
    // installDir and launchOptions are never-destroyed heap records: they stay valid even when
    // the window closes and the process ends while this thread is still in a transfer.
    RunInstall(kBaseUrl, installDir, launchOptions.runMode);
    return 0;
}
