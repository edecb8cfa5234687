#pragma once
// The install record, "Orvex-Launcher.state" in the install directory: the newest manifest version
// a keyed build accepted, and for each file the launcher placed or hashed its size, last-write time
// and SHA-256, so that a later run can trust a file it has seen whole without reading it again.
//
// The text is UTF-8, one '\n'-terminated line each:
//
//     Orvex-Launcher.state 1
//     manifest-version 1767225600
//     file 300000 134112346853281721 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 bin/engine.dll
//     placed
//
// The first line names the file and its format; a reader takes only the format it knows. A file
// line holds the size in bytes, the last-write time (FILETIME ticks, 100 ns since 1601), the hash in
// lower-case hex and then the path exactly as the manifest writes it: last, so that spaces and '|'
// in it need no quoting. A line "placed" right after a file line says that a run of the launcher
// wrote those bytes there itself, rather than found them in place and hashed them: only such a file
// is the launcher's to remove once a release no longer lists it. It is a line of its own so that a
// launcher that knows no such line skips it and keeps reading every file (and, writing the record
// again, drops the marks: the files then stay on disk, never the other way). A path of the record is an entry that passed the safe-path rule, so it
// holds no line feed, carriage return or other control character; a line whose path does is not
// ours. Lines of another kind are skipped, so that a later launcher may add some without a new
// format; anything else out of place (a line cut short, an unreadable number, a control character)
// makes the whole record malformed, and a malformed record counts as empty. A path recorded twice
// (which no writer of ours does) is read all the same: each line was true of the file when written.
#include "shared/owners.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr wchar_t kRecordName[] = L"Orvex-Launcher.state";
// Where launchers before the reserved shape of temporary names wrote a new record: kept out of any
// manifest all the same, and never opened.
inline constexpr wchar_t kRecordTemporaryName[] = L"Orvex-Launcher.state.tmp";
// A record holds at most one file line per entry of a manifest (itself at most 64 MiB), each with
// its "placed" line at most a third longer than the entry's own (the shortest hashed entry, 76
// bytes, gives 100); anything larger is not a record of ours.
inline constexpr uint64_t kMaxRecordBytes = uint64_t{96} << 20;

struct RecordedFile {
    int64_t size = 0;
    uint64_t writeTime = 0;  // last-write time, FILETIME ticks
    std::array<uint8_t, 32> sha256{};
    bool placed = false;  // a run wrote these bytes here itself (see "placed" above)
    bool operator==(const RecordedFile&) const = default;
};

// The record in memory: files by path (UTF-8, as the manifest writes it) and the manifest version.
// A run marks every file stale, then confirms those it finds as recorded and puts those it hashes
// or places; only current files are written, so files that left the manifest, or changed behind
// the launcher's back, leave the record.
class InstallRecord {
public:
    uint64_t manifestVersion() const { return manifestVersion_; }
    void SetManifestVersion(uint64_t version);

    // The file recorded under path, current or stale, or null. Valid until the next Put.
    const RecordedFile* Find(std::string_view path) const;
    // Records path's file (anew or over what was recorded); it is current. A file that was placed
    // keeps that mark when it is put again, unplaced, with the same size and hash: bytes hashed
    // (touched, or checked by "--verify") that are still the ones a run wrote.
    void Put(std::string_view path, const RecordedFile& file);
    // Keeps a file that Find returned as current.
    void Confirm(const RecordedFile& found);
    // Every file stale until this run confirms or puts it.
    void MarkAllStale();

    // Room for files and their paths' bytes, so that a large record is built without regrowing.
    void Reserve(size_t files, size_t pathBytes);
    size_t size() const { return files_.size(); }
    // Whether the text to write differs from the text read: a file put with other facts, a file
    // left stale, another version.
    bool changed() const { return changed_ || current_ != files_.size(); }
    // Every current file, in the order first recorded.
    void ForEachCurrent(const std::function<void(std::string_view path, const RecordedFile&)>& visit) const;
    // Every file still stale, in the order first recorded; visit may Confirm the one it is given.
    void ForEachStale(const std::function<void(std::string_view path, const RecordedFile&)>& visit);

private:
    friend class RecordParser;  // a record just read has not changed
    struct Name {
        uint32_t offset;
        uint32_t length;
    };
    struct Slot {
        uint32_t hash = 0;
        uint32_t item = kEmpty;
    };
    static constexpr uint32_t kEmpty = UINT32_MAX;

    std::string_view PathOf(size_t item) const;
    size_t SlotOf(std::string_view path, uint32_t hash) const;
    // The table of paths, sized for every file and holding them all.
    void EnsureIndex() const;
    void IndexFrom(size_t first) const;
    // A file added at the end, current, without a look at the table.
    void Append(std::string_view path, const RecordedFile& file);
    void MakeCurrent(size_t item);

    uint64_t manifestVersion_ = 0;
    std::vector<Name> names_;           // where each file's path lies in paths_
    std::vector<RecordedFile> files_;   // in the order first recorded
    std::vector<uint8_t> isCurrent_;
    size_t current_ = 0;
    std::string paths_;                 // every file's path, one after another
    // A record is written in manifest order, and a run looks its files up in that order: the file
    // after the one found last is tried first, and the table of paths (open addressing, a power of
    // two at least twice the files) is made only once a lookup misses that guess.
    mutable std::vector<Slot> slots_;
    mutable size_t indexed_ = 0;        // files_[0, indexed_) are in slots_
    mutable size_t expected_ = 0;
    bool changed_ = false;
};

// Reads record text in pieces of any size (a line may span them), so that a large record never
// sits in memory as text beside the record itself.
class RecordParser {
public:
    explicit RecordParser(InstallRecord& record) : record_(record) {}
    // False once the text is known to be malformed; the record is then to be thrown away.
    bool Feed(std::string_view text);
    // True when the whole text was a record: a known header and every line complete.
    bool Finish();

private:
    bool Line(std::string_view line);

    InstallRecord& record_;
    std::string partial_;  // the start of a line the last piece cut
    bool headerSeen_ = false;
    bool versionSeen_ = false;
    bool malformed_ = false;
    bool afterFile_ = false;  // the line before was a file line, which a "placed" line marks
};

// The record a whole text holds, or none when it is malformed.
std::optional<InstallRecord> ParseInstallRecord(std::string_view text);

// The text of the record's current files, handed out in pieces of at most about 64 KiB.
void WriteRecordText(const InstallRecord& record, const std::function<bool(std::string_view)>& write);
std::string SerializeInstallRecord(const InstallRecord& record);

// Whether a key of LocalFileKey names the record or its temporary file in the install directory:
// a manifest entry there would be overwritten by the record, or would overwrite it.
bool IsRecordKey(std::wstring_view localFileKey);

enum class RecordLoad { Read, Missing, Unreadable, Oversized, Malformed };

// Reads directory's record into record (emptied first); whatever stands in its place, record is
// then a usable record, empty unless the result is Read.
RecordLoad LoadInstallRecord(const std::wstring& directory, InstallRecord& record);

// LoadInstallRecord on a thread of its own from construction on, so that a run reads its record
// while the manifest is still on its way (a large record costs tens of milliseconds to read, the
// manifest's transfer longer). Whatever way the run leaves, the thread has ended once the reader is
// gone.
class RecordReader {
public:
    explicit RecordReader(std::wstring directory);
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;
    ~RecordReader();
    // Waits for the read (or reads here, when no thread could be made) and hands the record over.
    RecordLoad Take(InstallRecord& record);

private:
    static DWORD WINAPI Main(LPVOID reader);

    std::wstring directory_;
    InstallRecord record_;
    RecordLoad load_ = RecordLoad::Missing;
    JoinedThread thread_;  // last: the thread starts once the rest is made, and is joined first
};

// Writes the record's current files into directory atomically: into a temporary file of a fresh
// reserved name (FreshReservedTempName, made with CREATE_NEW), flushed to the disk, then moved over the old record, so that the record on disk is always a whole one. An
// empty directory in the record's place is removed first. On failure the old record stays, and
// failedCall and error say why.
bool SaveInstallRecord(const std::wstring& directory, const InstallRecord& record, const wchar_t*& failedCall,
                       unsigned long& error);
