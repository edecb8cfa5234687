#include "install/selection.h"

#include "install/run_texts.h"
#include "shared/records.h"
#include "shared/text.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <string_view>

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

// Calls onSegment with every segment of path between separators, in order (empty ones too),
// until it returns false; true when every call returned true.
template <typename F>
bool ForEachSegment(std::wstring_view path, F onSegment) {
    size_t begin = 0;
    for (;;) {
        size_t end = begin;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        if (!onSegment(path.substr(begin, end - begin))) return false;
        if (end == path.size()) return true;
        begin = end + 1;
    }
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
            return EqualIgnoringAsciiCase(name, L"CON") || EqualIgnoringAsciiCase(name, L"PRN") ||
                   EqualIgnoringAsciiCase(name, L"AUX") || EqualIgnoringAsciiCase(name, L"NUL");
        case 4: {
            const wchar_t last = name[3];
            const bool portNumber = (last >= L'0' && last <= L'9') || last == L'\u00B9' || last == L'\u00B2' ||
                                    last == L'\u00B3';
            const std::wstring_view stem = name.substr(0, 3);
            return portNumber && (EqualIgnoringAsciiCase(stem, L"COM") || EqualIgnoringAsciiCase(stem, L"LPT"));
        }
        case 6: return EqualIgnoringAsciiCase(name, L"CONIN$");
        case 7: return EqualIgnoringAsciiCase(name, L"CONOUT$");
        default: return false;
    }
}

bool IsSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// In place over text[0, length): runs of units outside the surrogate range are mapped, surrogates
// are kept as they are.
void UpperCaseOutsideSurrogates(wchar_t* text, size_t length) {
    size_t begin = 0;
    while (begin < length) {
        if (IsSurrogate(text[begin])) {
            ++begin;
            continue;
        }
        size_t end = begin;
        while (end < length && !IsSurrogate(text[end])) ++end;
        const int runLength = static_cast<int>(end - begin);
        std::wstring upper(end - begin, L'\0');
        if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text + begin, runLength, upper.data(), runLength,
                            nullptr, nullptr, 0) == runLength) {
            upper.copy(text + begin, upper.size());
        }
        begin = end;
    }
}

// The key of LocalFileKey, written into a buffer the caller keeps.
void AssignLocalFileKey(std::wstring& key, const std::wstring& entryPath) {
    key.clear();
    bool beyondAscii = false;
    ForEachSegment(entryPath, [&](std::wstring_view segment) {
        const std::wstring_view name = segment.substr(0, TrimmedLength(segment));
        if (!name.empty()) {
            if (!key.empty()) key += L'\\';
            for (const wchar_t c : name) {
                beyondAscii = beyondAscii || c >= 0x80;
                key += UpperAscii(c);
            }
        }
        return true;
    });
    // The file system compares names through a one-to-one upper-case table of single UTF-16
    // units: the invariant locale's simple mapping is the same kind ("ß" stays) and leaves the
    // machine's locale out (no Turkish dotted I). Surrogates are kept as they are, since the
    // table has no entry for a character outside the BMP, which the locale mapping would change.
    if (beyondAscii) UpperCaseOutsideSurrogates(key.data(), key.size());
}

// The keys a selection has seen: open addressing over a power-of-two table of (hash, key number)
// slots, the keys' text in one buffer. Against a node-based set it saves allocations and most
// cache misses per entry, which over a hundred thousand entries come to a tenth of the time of
// their attribute queries.
class KeySet {
public:
    // At most `capacity` keys are inserted; the table is four times that, so probes stay short.
    explicit KeySet(size_t capacity) {
        size_t size = 16;
        while (size < capacity * 4) size *= 2;
        slots_.resize(size);
        keys_.reserve(capacity);
    }

    // False when the key was there already.
    bool Insert(std::wstring_view key) {
        const uint64_t hash = std::hash<std::wstring_view>{}(key);
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.key == kEmpty) {
                slot = Slot{hash, keys_.size()};
                keys_.push_back(KeyText{text_.size(), key.size()});
                text_.append(key);
                return true;
            }
            if (slot.hash == hash && Text(slot.key) == key) return false;
        }
    }

private:
    static constexpr size_t kEmpty = SIZE_MAX;
    struct Slot {
        uint64_t hash = 0;
        size_t key = kEmpty;
    };
    struct KeyText {
        size_t offset;
        size_t length;
    };

    std::wstring_view Text(size_t key) const {
        return std::wstring_view(text_).substr(keys_[key].offset, keys_[key].length);
    }

    std::vector<Slot> slots_;
    std::vector<KeyText> keys_;
    std::wstring text_;
};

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
    return ForEachSegment(path, [](std::wstring_view segment) {
        return !IsParentSegment(segment) && !IsDeviceSegment(segment);
    });
}

std::wstring LocalFileKey(const std::wstring& entryPath) {
    std::wstring key;
    AssignLocalFileKey(key, entryPath);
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

void AssignRecordPath(std::string& out, const std::wstring& entryPath) {
    out.clear();
    // Most paths are ASCII, whose UTF-8 is themselves: no conversion call per entry for them.
    bool ascii = true;
    for (const wchar_t c : entryPath) ascii = ascii && c < 0x80;
    if (ascii) {
        out.assign(entryPath.begin(), entryPath.end());  // each unit below 0x80 is its own byte
        return;
    }
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, entryPath.data(), static_cast<int>(entryPath.size()),
                                             nullptr, 0, nullptr, nullptr);
    if (length <= 0) return;
    out.resize(static_cast<size_t>(length));
    ::WideCharToMultiByte(CP_UTF8, 0, entryPath.data(), static_cast<int>(entryPath.size()), out.data(), length,
                          nullptr, nullptr);
}

namespace {

void AddPending(Selection& selection, size_t index, const ManifestEntry& entry, const LocalFacts& local,
                const RecordedFile* known = nullptr) {
    std::optional<std::array<uint8_t, 32>> localSha256;
    if (known) localSha256 = known->sha256;
    selection.candidates.push_back(Candidate{index, false, local, localSha256});
    selection.pendingTotal = AddSizes(selection.pendingTotal, entry.size);
}

}  // namespace

Selection SelectCandidates(const std::vector<ManifestEntry>& entries, const std::wstring& directory,
                           InstallRecord& record, bool verifyAll) {
    Selection selection;
    // Two entries that name one local file would overwrite each other on every run and never
    // settle; the first one listed is the file, the later ones are skipped.
    KeySet taken(entries.size());
    std::wstring key;  // one buffer for every entry's key, its local path and its record path
    std::wstring localPath;
    std::string recordPath;
    static const std::wstring clientKey = LocalFileKey(kClientExeName);
    for (size_t index = 0; index < entries.size(); ++index) {
        const ManifestEntry& entry = entries[index];
        if (!IsSafeRelativePath(entry.path)) continue;  // neither examined, counted nor fetched
        AssignLocalFileKey(key, entry.path);
        // The launcher's own file: an entry would overwrite the record, or the record the entry.
        if (IsRecordKey(key)) {
            selection.reserved.push_back(entry.path);
            continue;
        }
        if (!taken.Insert(key)) {
            selection.duplicates.push_back(entry.path);
            continue;
        }
        if (key == clientKey) selection.client = index;
        AssignLocalPath(localPath, directory, entry.path);
        const LocalFacts local = QueryLocalFacts(localPath);
        if (!entry.sha256 || IsConfigEntry(entry.path)) {
            if (IsPending(entry, local.size)) AddPending(selection, index, entry, local);
            continue;
        }
        AssignRecordPath(recordPath, entry.path);
        const RecordedFile* recorded = record.Find(recordPath);
        switch (JudgeHashedEntry(entry, local, recorded, verifyAll)) {
            case HashedJudgement::UpToDate:
                record.Confirm(*recorded);
                break;
            case HashedJudgement::Pending:
                // Recorded at this size and time with another hash: still true of the file on disk.
                if (recorded && recorded->size == local.size && recorded->writeTime == local.writeTime) {
                    record.Confirm(*recorded);
                    AddPending(selection, index, entry, local, recorded);
                } else {
                    AddPending(selection, index, entry, local);
                }
                break;
            case HashedJudgement::HashFirst:
                selection.candidates.push_back(Candidate{index, true, local, std::nullopt});
                selection.hashTotal = AddSizes(selection.hashTotal, local.size);
                break;
        }
    }
    return selection;
}
