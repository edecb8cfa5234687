#pragma once
// Which manifest entries a run downloads, and where each one goes: the rules, apart from the
// thread that applies them.
#include "install/manifest.h"

#include <cstdint>
#include <string>
#include <vector>

// An entry path that can only name a file inside the install directory: no leading separator,
// no ':' (drive, device, stream), no ".." segment (also none that becomes ".." once the trailing
// dots and spaces Windows drops from a name are dropped), no character below U+0020, at most
// 32767 units, and no segment that Windows opens as a device (CON, NUL, COM1.dll, "con .txt").
bool IsSafeRelativePath(const std::wstring& path);
// The name under which Windows knows an entry's local file: '/' as '\\', trailing dots and
// spaces of every segment dropped, segments left empty dropped, letters upper-cased one unit at
// a time. Two entries with equal keys name one file.
std::wstring LocalFileKey(const std::wstring& entryPath);
// Ends with ".config", case-sensitive, once the trailing dots and spaces that Windows drops from
// the name are dropped ("client.config." is client.config): such a file is only downloaded while
// it is missing.
bool IsConfigEntry(const std::wstring& path);
// Whether an entry must be downloaded, given its local size (-1 when the attributes could not be
// read): always when missing, otherwise when the size differs (never for an existing ".config").
bool IsPending(const ManifestEntry& entry, int64_t localSize);

// The pending total: a plain sum that stops at the ends of the 64-bit range.
int64_t AddSizes(int64_t total, int64_t size);

// Why the selection left a safe entry out (an unsafe one is left out without a word).
enum class SkipReason {
    Duplicate,      // it names the local file of an earlier entry
    PartFileClash,  // its local file is an earlier entry's part file, or the other way round
    NegativeSize,   // no file has that size: it would be fetched at every start
};

// The entries a selection left out: the first kMostKept of them, and how many in all (a manifest
// of a million copies of one line must cost neither a million copies nor a million log lines).
struct SkippedEntries {
    static constexpr size_t kMostKept = 100;
    struct Entry {
        SkipReason reason;
        std::wstring path;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> first;
    size_t count = 0;

    void Add(SkipReason reason, const std::wstring& path);
};

// The selection: the safe entries whose local files are missing or of another size (".config"
// files only while missing), in manifest order, with the sum of their sizes. Skipped, and told in
// skipped: an entry with a negative size, which then takes no name, and a later entry that names
// an earlier one's local file or part file (or whose part file is an earlier one's local file):
// the first one listed keeps the name.
std::vector<ManifestEntry> SelectPending(const std::vector<ManifestEntry>& entries, const std::wstring& directory,
                                         int64_t& pendingTotal, SkippedEntries& skipped);
// Whether the part file of the entry at entryPath is the local file of a safe entry of entries (one
// that the selection skipped for it): a failed download must leave that file as it is.
bool IsPartFileListed(const std::vector<ManifestEntry>& entries, const std::wstring& entryPath);

std::wstring LocalPathFor(const std::wstring& directory, const std::wstring& entryPath);
std::wstring PartPathFor(const std::wstring& localPath);
std::wstring FileUrlFor(const std::wstring& baseUrl, const std::wstring& entryPath);
// "Ошибка скачивания: " and the path, cut to fit 511 characters (a 512-character buffer).
std::wstring DownloadErrorText(const std::wstring& entryPath);
