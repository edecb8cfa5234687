#pragma once
// Which manifest entries a run downloads, and where each one goes: the rules, apart from the
// thread that applies them.
#include "install/file_check.h"
#include "install/formats/install_record.h"
#include "install/formats/manifest.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// Whether a key of LocalFileKey names the reserved "Orvex-Launcher.exe.old" beside the launcher:
// an entry there would be deleted by the next start, or overwrite the image a self-update set aside.
bool IsLauncherAsideKey(std::wstring_view key);
// Whether a last path component (a leaf) has the shape every temporary or side file of the launcher
// has: it ends in kReservedTempSuffix, compared without regard to case. An entry of that shape is
// skipped as a reserved name.
bool IsReservedTempName(const std::wstring& leaf);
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

// The most log lines a run writes of one kind of entry it leaves alone or removes (skipped,
// reserved, dropped): a manifest of a million copies of one line must cost neither a million
// copies nor a million log lines on every start.
inline constexpr size_t kMostLinesPerKind = 100;

// The entries a selection left out: the first kMostKept of them, and how many in all (a manifest
// of a million copies of one line must cost neither a million copies nor a million log lines).
struct SkippedEntries {
    static constexpr size_t kMostKept = kMostLinesPerKind;
    struct Entry {
        SkipReason reason;
        std::wstring path;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> first;
    size_t count = 0;

    void Add(SkipReason reason, const std::wstring& path);
};

// An entry the run still has to deal with: to download, or to hash first and download only if its
// bytes differ.
struct Candidate {
    size_t entry = 0;        // its index in the manifest's entries
    bool hashFirst = false;  // only its bytes can tell whether it is pending
    LocalFacts local;        // what the one attribute query found
    // The local file's SHA-256 when the record holds it at its size and time (a delta may start from it).
    std::optional<std::array<uint8_t, 32>> localSha256;
};

struct Selection {
    std::vector<Candidate> candidates;       // in manifest order
    int64_t pendingTotal = 0;                // the sizes of the candidates known to be pending
    int64_t hashTotal = 0;                   // the sizes of the files to hash first
    SkippedEntries skipped;                  // later names of an earlier entry's file or part file, negative sizes
    std::vector<std::wstring> reserved;      // entries that name the record, the launcher set aside, or a temporary name
    std::optional<size_t> client;            // the entry that places Orvex.exe, when there is one
    std::optional<size_t> launcher;          // the entry that places Orvex-Launcher.exe, when there is one
};

// The selection, one attribute query per entry: safe entries only, the first of several names of
// one local file (and of a file and a part file of one name), none of a negative size, never the
// install record. An entry without a hash (and a ".config" one, which is
// only fetched while missing) is pending when its local file is missing or of another size; one
// with a hash as JudgeHashedEntry says. Files the record vouches for are confirmed in it, others
// that it holds are left stale.
Selection SelectCandidates(const std::vector<ManifestEntry>& entries, const std::wstring& directory,
                           InstallRecord& record, bool verifyAll);
// The path as the install record writes it (UTF-8), into a buffer the caller keeps.
void AssignRecordPath(std::string& out, const std::wstring& entryPath);
// Whether the part file of the entry at entryPath is the local file of a safe entry of entries (one
// that the selection skipped for it): a failed download must leave that file as it is.
bool IsPartFileListed(const std::vector<ManifestEntry>& entries, const std::wstring& entryPath);


std::wstring LocalPathFor(const std::wstring& directory, const std::wstring& entryPath);
std::wstring PartPathFor(const std::wstring& localPath);
std::wstring FileUrlFor(const std::wstring& baseUrl, const std::wstring& entryPath);
// "Ошибка скачивания: " and the path, cut to fit 511 characters (a 512-character buffer).
std::wstring DownloadErrorText(const std::wstring& entryPath);
