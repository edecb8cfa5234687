#include "install/selection.h"

#include "install/run_texts.h"
#include "shared/text.h"

#include <windows.h>

#include <iterator>

namespace {

constexpr wchar_t kConfigSuffix[] = L".config";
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
