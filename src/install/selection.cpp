#include "install/selection.h"

#include "install/run_texts.h"
#include "shared/records.h"
#include "shared/text.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace {

// The last component of an entry's path, after its last '/' or '\\'.
std::wstring LeafOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"/\\");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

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

// The part file's name as Windows knows it: the key of the part path (the entry's own trailing
// dots and spaces stay, followed as they are by ".part").
void AssignPartFileKey(std::wstring& key, std::wstring& partPath, const std::wstring& entryPath) {
    partPath.assign(entryPath);
    partPath += L".part";
    AssignLocalFileKey(key, partPath);
}

uint64_t HashOf(std::wstring_view key) { return std::hash<std::wstring_view>{}(key); }

constexpr std::wstring_view kPartKeySuffix = L".PART";  // ".part" as a key spells it

// The names a selection has handed out: the local file of every entry that took one, in open
// addressing over a power-of-two table of (hash, entry) slots. Against a node-based set it saves
// allocations and most cache misses per entry, which over a hundred thousand entries come to a
// tenth of the time of their attribute queries. The table grows with the names handed out, so it
// follows the entries that take one, not the manifest's length, and it keeps no text: an equal
// hash is confirmed by forming the holder's name again, which almost only a real second name of
// one file brings about. Part files are not stored: a part file's name ends in ".part", so only
// an entry named so can be one, and only then is it worked out.
class NameClaims {
public:
    explicit NameClaims(const std::vector<ManifestEntry>& entries) : entries_(entries), slots_(16) {}

    // Hands the entry its local file, whose key is given, or says why it cannot have it.
    std::optional<SkipReason> Take(size_t entry, const std::wstring& key) {
        const std::wstring& path = entries_[entry].path;
        const uint64_t hash = HashOf(key);
        if (Holder(key, hash)) return SkipReason::Duplicate;
        const bool partNamed = key.ends_with(kPartKeySuffix);
        if (partNamed && IsEarlierPartFile(key)) return SkipReason::PartFileClash;
        if (partNamedHeld_ > 0) {
            // Its part file could be the file of an earlier entry named "*.part".
            AssignPartFileKey(part_, scratchPath_, path);
            if (Holder(part_, HashOf(part_))) return SkipReason::PartFileClash;
        }
        Claim(hash, entry);
        if (partNamed) ++partNamedHeld_;
        return std::nullopt;
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        uint64_t hash = 0;
        uint32_t entry = kEmpty;  // a run takes far fewer entries than this (kMostManifestEntries)
    };

    // Whether key (which ends in ".PART") is the part file of an earlier entry. That entry's path
    // is the name without ".part", and its own file that name with the trailing dots and spaces of
    // its last segment dropped (the segment too when nothing is left of it).
    bool IsEarlierPartFile(const std::wstring& key) {
        std::wstring_view stem = std::wstring_view(key).substr(0, key.size() - kPartKeySuffix.size());
        const size_t lastStart = stem.find_last_of(L'\\') + 1;  // 0 when there is no separator
        const size_t trimmed = lastStart + TrimmedLength(stem.substr(lastStart));
        stem = stem.substr(0, trimmed == lastStart && lastStart > 0 ? lastStart - 1 : trimmed);
        owner_.assign(stem);
        const std::optional<uint32_t> holder = Holder(owner_, HashOf(owner_));
        if (!holder) return false;
        AssignPartFileKey(part_, scratchPath_, entries_[*holder].path);
        return part_ == key;
    }

    std::optional<uint32_t> Holder(std::wstring_view name, uint64_t hash) {
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask; slots_[i].entry != kEmpty; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.hash != hash) continue;
            AssignLocalFileKey(holderName_, entries_[slot.entry].path);
            if (holderName_ == name) return slot.entry;
        }
        return std::nullopt;
    }

    void Claim(uint64_t hash, size_t entry) {
        // At most half full, so that probes stay short.
        if ((used_ + 1) * 2 > slots_.size()) Grow();
        Place(Slot{hash, static_cast<uint32_t>(entry)});
        ++used_;
    }

    void Place(const Slot& slot) {
        const size_t mask = slots_.size() - 1;
        size_t i = slot.hash & mask;
        while (slots_[i].entry != kEmpty) i = (i + 1) & mask;
        slots_[i] = slot;
    }

    void Grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.entry != kEmpty) Place(slot);
        }
    }

    const std::vector<ManifestEntry>& entries_;
    std::vector<Slot> slots_;
    size_t used_ = 0;
    size_t partNamedHeld_ = 0;  // names handed out that end in ".part"
    // Buffers reused for every entry: a part file's name, a holder's, an owner's, a part path.
    std::wstring part_, holderName_, owner_, scratchPath_;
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

bool IsLauncherAsideKey(std::wstring_view key) {
    static const std::wstring asideKey = LocalFileKey(kLauncherAsideName);
    return key == asideKey;
}

bool IsConfigEntry(const std::wstring& path) {
    // On the name Windows gives the file: "client.config." and "client.config " are client.config,
    // whose move would replace the player's settings.
    const std::wstring_view name = std::wstring_view(path).substr(0, TrimmedLength(path));
    const std::wstring_view suffix = kConfigSuffix;
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool IsPending(const ManifestEntry& entry, int64_t localSize) {
    // A missing file is always fetched.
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

bool IsReservedTempName(const std::wstring& leaf) {
    constexpr size_t kLength = std::size(kReservedTempSuffix) - 1;
    return leaf.size() >= kLength && EqualIgnoringAsciiCase(leaf.substr(leaf.size() - kLength), kReservedTempSuffix);
}

std::wstring FileUrlFor(const std::wstring& baseUrl, const std::wstring& entryPath) { return baseUrl + entryPath; }

std::wstring DownloadErrorText(const std::wstring& entryPath) {
    return CutAtMost(kErrorDownloadPrefix + entryPath, kErrorBufferLength - 1);
}

int64_t AddSizes(int64_t total, int64_t size) {
    // Manifest sizes may be anything strtoll yields; a sum past the 64-bit range stays at its end
    // instead of wrapping into a meaningless (or negative) total.
    if (size > 0 && total > INT64_MAX - size) return INT64_MAX;
    if (size < 0 && total < INT64_MIN - size) return INT64_MIN;
    return total + size;
}

void SkippedEntries::Add(SkipReason reason, const std::wstring& path) {
    if (first.size() < kMostKept) first.push_back(Entry{reason, path});
    ++count;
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
    // settle, and so would a file and a part file of one name; the first one listed keeps the name,
    // the later ones are skipped.
    NameClaims claims(entries);
    std::wstring key;  // one buffer for every entry's key, its local path and its record path
    std::wstring localPath;
    std::string recordPath;
    static const std::wstring clientKey = LocalFileKey(kClientExeName);
    static const std::wstring launcherKey = LocalFileKey(kLauncherCopyName);
    for (size_t index = 0; index < entries.size(); ++index) {
        const ManifestEntry& entry = entries[index];
        if (!IsSafeRelativePath(entry.path)) continue;  // neither examined, counted nor fetched
        AssignLocalFileKey(key, entry.path);
        // Names the launcher keeps for itself: the install record (an entry would overwrite it, or
        // it the entry) and the copy a self-update sets aside (which the next start deletes).
        if (IsRecordKey(key) || IsLauncherAsideKey(key) || IsReservedTempName(LeafOf(entry.path))) {
            selection.reserved.push_back(entry.path);
            continue;
        }
        const std::optional<SkipReason> skip = entry.size < 0 ? SkipReason::NegativeSize : claims.Take(index, key);
        if (skip) {
            selection.skipped.Add(*skip, entry.path);
            continue;
        }
        if (key == clientKey) selection.client = index;
        if (key == launcherKey) selection.launcher = index;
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

bool IsPartFileListed(const std::vector<ManifestEntry>& entries, const std::wstring& entryPath) {
    std::wstring partKey, partPath, key;
    AssignPartFileKey(partKey, partPath, entryPath);
    for (const ManifestEntry& entry : entries) {
        if (!IsSafeRelativePath(entry.path)) continue;
        AssignLocalFileKey(key, entry.path);
        if (key == partKey) return true;
    }
    return false;
}
