#include "install/selection.h"

#include "install/run_texts.h"

#include <windows.h>

#include <iterator>
#include <string_view>
#include <unordered_set>

namespace {

constexpr wchar_t kConfigSuffix[] = L".config";
constexpr size_t kErrorBufferLength = 512;  // including the terminating NUL
// The longest path the platform's file calls take at all (a UNICODE_STRING holds 32767 units).
constexpr size_t kLongestPath = 32767;

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }
bool IsDotOrSpace(wchar_t c) { return c == L'.' || c == L' '; }
wchar_t UpperAscii(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// The length of a name once Windows has dropped its trailing dots and spaces.
size_t TrimmedLength(std::wstring_view name) {
    size_t length = name.size();
    while (length > 0 && IsDotOrSpace(name[length - 1])) --length;
    return length;
}

// ".." itself, or ".." followed only by dots and spaces, which Windows drops from the end of a
// name ("... ", ".. ." both open the parent directory there).
bool IsParentSegment(std::wstring_view segment) {
    return segment.size() >= 2 && segment[0] == L'.' && segment[1] == L'.' && TrimmedLength(segment) == 0;
}

bool EqualsUpperAscii(std::wstring_view name, std::wstring_view upper) {
    if (name.size() != upper.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (UpperAscii(name[i]) != upper[i]) return false;
    }
    return true;
}

// A name Windows opens as a device wherever it stands: "COM1.dll" is the serial port, not a file
// in the folder. The device part is what comes before the first dot, spaces before that dot
// dropped too ("CON .txt"), once the trailing dots and spaces of the whole name are gone.
bool IsDeviceSegment(std::wstring_view segment) {
    std::wstring_view name = segment.substr(0, TrimmedLength(segment));
    name = name.substr(0, name.find(L'.'));
    while (!name.empty() && name.back() == L' ') name.remove_suffix(1);
    switch (name.size()) {
        case 3:
            return EqualsUpperAscii(name, L"CON") || EqualsUpperAscii(name, L"PRN") ||
                   EqualsUpperAscii(name, L"AUX") || EqualsUpperAscii(name, L"NUL");
        case 4: {
            const wchar_t last = name[3];
            const bool portNumber = (last >= L'0' && last <= L'9') || last == L'\u00B9' || last == L'\u00B2' ||
                                    last == L'\u00B3';
            return portNumber && (EqualsUpperAscii(name.substr(0, 3), L"COM") || EqualsUpperAscii(name.substr(0, 3), L"LPT"));
        }
        case 6: return EqualsUpperAscii(name, L"CONIN$");
        case 7: return EqualsUpperAscii(name, L"CONOUT$");
        default: return false;
    }
}

bool IsSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDFFF; }

void UpperCaseOutsideSurrogates(std::wstring& text) {
    size_t begin = 0;
    while (begin < text.size()) {
        if (IsSurrogate(text[begin])) {
            ++begin;
            continue;
        }
        size_t end = begin;
        while (end < text.size() && !IsSurrogate(text[end])) ++end;
        const int length = static_cast<int>(end - begin);
        std::wstring upper(end - begin, L'\0');
        if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.c_str() + begin, length, upper.data(), length,
                            nullptr, nullptr, 0) == length) {
            text.replace(begin, end - begin, upper);
        }
        begin = end;
    }
}

int64_t LocalFileSize(const std::wstring& localPath) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(localPath.c_str(), GetFileExInfoStandard, &data)) return -1;
    return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

// The local path written into a buffer the caller keeps, so that a selection over many entries
// allocates nothing per entry for it.
void AssignLocalPath(std::wstring& localPath, const std::wstring& directory, const std::wstring& entryPath) {
    localPath.assign(directory);
    localPath += L'\\';
    const size_t start = localPath.size();
    localPath += entryPath;
    for (size_t i = start; i < localPath.size(); ++i) {
        if (localPath[i] == L'/') localPath[i] = L'\\';
    }
}

}  // namespace

bool IsSafeRelativePath(const std::wstring& path) {
    if (path.size() > kLongestPath) return false;
    if (!path.empty() && IsSeparator(path.front())) return false;
    for (const wchar_t c : path) {
        // A NUL ends the name for every file call, so "x.exe<NUL>.txt" would write over x.exe
        // through its part file; the other control characters are no valid name at all.
        if (c < 0x20 || c == L':') return false;
    }
    const std::wstring_view view(path);
    size_t begin = 0;
    for (;;) {
        size_t end = begin;
        while (end < view.size() && !IsSeparator(view[end])) ++end;
        const std::wstring_view segment = view.substr(begin, end - begin);
        if (IsParentSegment(segment) || IsDeviceSegment(segment)) return false;
        if (end == view.size()) return true;
        begin = end + 1;
    }
}

std::wstring LocalFileKey(const std::wstring& entryPath) {
    std::wstring key;
    key.reserve(entryPath.size());
    bool beyondAscii = false;
    const std::wstring_view view(entryPath);
    size_t begin = 0;
    for (;;) {
        size_t end = begin;
        while (end < view.size() && !IsSeparator(view[end])) ++end;
        const std::wstring_view name = view.substr(begin, TrimmedLength(view.substr(begin, end - begin)));
        if (!name.empty()) {
            if (!key.empty()) key += L'\\';
            for (const wchar_t c : name) {
                beyondAscii = beyondAscii || c >= 0x80;
                key += UpperAscii(c);
            }
        }
        if (end == view.size()) break;
        begin = end + 1;
    }
    // The file system compares names through a one-to-one upper-case table of single UTF-16
    // units: the invariant locale's simple mapping is the same kind ("ß" stays) and leaves the
    // machine's locale out (no Turkish dotted I). Surrogates are kept as they are, since the
    // table has no entry for a character outside the BMP, which the locale mapping would change.
    if (beyondAscii) UpperCaseOutsideSurrogates(key);
    return key;
}

bool IsConfigEntry(const std::wstring& path) {
    const size_t suffixLength = std::size(kConfigSuffix) - 1;
    return path.size() >= suffixLength && path.compare(path.size() - suffixLength, suffixLength, kConfigSuffix) == 0;
}

bool IsPending(const ManifestEntry& entry, int64_t localSize) {
    // A missing file is always fetched, whatever size the manifest gives (even a negative one).
    if (localSize < 0) return true;
    // A ".config" file holds the user's settings: once present it is never replaced.
    if (IsConfigEntry(entry.path)) return false;
    return localSize != entry.size;
}

std::wstring LocalPathFor(const std::wstring& directory, const std::wstring& entryPath) {
    std::wstring localPath;
    AssignLocalPath(localPath, directory, entryPath);
    return localPath;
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
                                         int64_t& pendingTotal, std::vector<std::wstring>& duplicates) {
    std::vector<ManifestEntry> pending;
    pendingTotal = 0;
    // Two entries that name one local file would overwrite each other on every run and never
    // settle; the first one listed is the file, the later ones are skipped.
    std::unordered_set<std::wstring> taken;
    taken.reserve(entries.size());
    std::wstring localPath;
    for (const ManifestEntry& entry : entries) {
        if (!IsSafeRelativePath(entry.path)) continue;  // neither examined, counted nor fetched
        if (!taken.insert(LocalFileKey(entry.path)).second) {
            duplicates.push_back(entry.path);
            continue;
        }
        AssignLocalPath(localPath, directory, entry.path);
        if (!IsPending(entry, LocalFileSize(localPath))) continue;
        pending.push_back(entry);
        pendingTotal = AddSizes(pendingTotal, entry.size);
    }
    return pending;
}
