#include "install/install_worker.h"

#include "app/log.h"
#include "build_config.h"
#include "install/delta_apply.h"
#include "install/dropped_files.h"
#include "install/file_check.h"
#include "install/formats/install_record.h"
#include "install/formats/manifest_keys.h"
#include "install/formats/manifest_signature.h"
#include "install/formats/manifest_trust.h"
#include "install/install_state.h"
#include "install/launcher_placement.h"
#include "install/run_texts.h"
#include "install/selection.h"
#include "install/wire/body_hash.h"
#include "install/wire/http_transfer.h"
#include "shared/owners.h"
#include "shared/text.h"

#include <shlobj.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr wchar_t kManifestName[] = L"manifest.txt";
constexpr wchar_t kSignatureName[] = L"manifest.txt.sig";
// Room to tell a signature file of the wrong size from a missing one, and no more.
constexpr size_t kSignatureFetchLimit = 1024;

uint64_t NowTicks() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// With keys built in, the manifest counts only when one of them signed its exact bytes (whose
// SHA-256 is manifestDigest) and it has not expired. Returns the log line that says why it does
// not count, or none when it counts.
std::optional<std::wstring> CheckSignedManifest(const std::wstring& baseUrl, const std::string& manifest,
                                            const std::array<uint8_t, 32>& manifestDigest,
                                            std::span<const std::string_view> keyTexts) {
    std::string signature;
    MemoryBodyOptions signatureBody;
    signatureBody.limit = kSignatureFetchLimit;
    FetchReport report;
    if (!HttpFetch(baseUrl + kSignatureName, L"", &signature, {}, &report, signatureBody)) {
        // One that is there but too large to be a signature is a wrong one, not a missing one.
        return report.reason == FetchFailure::TooLarge ? L"manifest signature malformed" : L"manifest signature missing";
    }
    if (ManifestSignatureCount(signature.size()) == 0) return L"manifest signature malformed";
    std::vector<ManifestPublicKey> keys;
    for (std::string_view text : keyTexts) {
        // Configure checked every key; one that still does not parse can verify nothing.
        if (const std::optional<ManifestPublicKey> key = ParsePublicKeyHex(text)) keys.push_back(*key);
    }
    if (!VerifyManifestDigest(manifestDigest, signature, keys)) return L"manifest signature invalid";
    if (StartsWithMarkedComment(manifest)) return L"manifest expires malformed";
    switch (CheckExpiry(manifest, NowTicks())) {
        case ExpiryCheck::Malformed: return L"manifest expires malformed";
        case ExpiryCheck::Expired: return L"manifest expired";
        case ExpiryCheck::Valid: break;
    }
    return std::nullopt;
}

// Memory set aside for the moment an allocation of the run fails, and handed back then: a heap
// that has run dry to its last bytes would otherwise end the process in the throw itself (the C++
// runtime allocates while it throws, in winpthreads' pthread_once, which reads through a null
// pointer when it gets nothing). For the length of a run, the first failed allocation of the
// process gives the reserve back and fails as usual, with std::bad_alloc, which the run catches.
class MemoryReserve {
public:
    MemoryReserve() : previous_(std::set_new_handler(GiveBackAndFail)) {
        held.store(new (std::nothrow) char[kBytes]);
    }
    MemoryReserve(const MemoryReserve&) = delete;
    MemoryReserve& operator=(const MemoryReserve&) = delete;
    ~MemoryReserve() {
        std::set_new_handler(previous_);
        delete[] held.exchange(nullptr);
    }

private:
    static constexpr size_t kBytes = size_t{1} << 20;
    static inline std::atomic<char*> held{nullptr};

    static void GiveBackAndFail() {
        delete[] held.exchange(nullptr);
        throw std::bad_alloc();
    }

    std::new_handler previous_;
};

// A refused manifest is reported to the player exactly as one that could not be fetched.
std::wstring RefuseManifest(const std::wstring& logLine) {
    WriteLog(L"%s", logLine.c_str());
    return kErrorManifest;
}

enum class Outcome { Placed, DownloadFailed, MoveFailed };

// How a finished part file went into place: by a plain move, or beside the running launcher when
// the entry names the launcher's own file.
struct MoveReport {
    DWORD error = 0;                            // of a plain move that failed
    std::optional<LauncherPlacement> launcher;  // the placement over the running launcher
    std::wstring asidePath;                     // where that placement put the running image
};

// Moves a finished part file over the local file: by a plain move, or beside the running launcher
// when the local file is the launcher's own running image, which Windows will not replace.
bool MoveIntoPlace(const std::wstring& partPath, const std::wstring& localPath, const std::wstring& runningLauncher,
                   MoveReport& move) {
    if (NamesRunningLauncher(localPath, runningLauncher)) {
        move.asidePath = LauncherAsidePath(runningLauncher);
        move.launcher = PlaceOverRunningLauncher(partPath, localPath, move.asidePath);
        return !move.launcher->failedStep;
    }
    if (::MoveFileExW(partPath.c_str(), localPath.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    move.error = ::GetLastError();  // before DeleteFileW can change it
    return false;
}

// Fetches one entry into its part file, checked against its listed size and hash, and moves it
// over the local file. The part file is deleted on every way out except a successful move, before
// the caller logs why, unless it is a file that an entry of the manifest names (one the selection
// skipped for that); report says why a download failed, move how the move went.
Outcome DownloadEntry(const std::wstring& url, const ManifestEntry& entry, const std::wstring& localPath,
                      const std::wstring& partPath, const std::vector<ManifestEntry>& entries,
                      const std::wstring& runningLauncher, MoveReport& move, FetchReport& report) {
    UndoUnlessCommitted removePart([&partPath] { ::DeleteFileW(partPath.c_str()); });
    if (!HttpFetch(url, partPath, nullptr, ExpectedBody{entry.size, entry.sha256}, &report)) {
        // Looked up only now: a whole scan of the entries, once, on the way out of a failed run.
        if (IsPartFileListed(entries, entry.path)) removePart.Commit();
        return Outcome::DownloadFailed;
    }
    if (!MoveIntoPlace(partPath, localPath, runningLauncher, move)) {
        if (IsPartFileListed(entries, entry.path)) removePart.Commit();
        return Outcome::MoveFailed;
    }
    removePart.Commit();
    return Outcome::Placed;
}

// The log lines of a failed move; a failed placement over the running launcher names its step.
void LogMoveFailure(const std::wstring& localPath, const MoveReport& move) {
    if (!move.launcher) {
        WriteLog(L"MoveFileEx failed %s err=%lu", localPath.c_str(), static_cast<unsigned long>(move.error));
        return;
    }
    WriteLog(L"MoveFileEx failed %s err=%lu step=%s", localPath.c_str(), move.launcher->error,
             move.launcher->failedStep);
    if (!move.launcher->putBack) {
        WriteLog(L"MoveFileEx failed %s err=%lu step=put-back", move.asidePath.c_str(), move.launcher->putBackError);
    }
}

// The log knows signed 64-bit numbers only; a larger announced length shows as their end.
long long AsLogNumber(unsigned long long n) {
    return n > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<long long>(n);
}

// What a server said, as it goes into the log: a few hundred characters at most.
std::wstring CutForLog(const std::wstring& text) {
    constexpr size_t kMostCharacters = 200;
    if (text.size() <= kMostCharacters) return text;
    std::wstring cut = text.substr(0, kMostCharacters);
    if (IS_HIGH_SURROGATE(cut.back())) cut.pop_back();
    return cut + L"...";
}

// Logs why a download failed and gives the user's text for it. The server's and the network's faults
// are download errors; a part file that cannot be made or written is the player's disk.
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
        case FetchFailure::HashMismatch:
            WriteLog(L"hash mismatch %s", path);
            break;
        case FetchFailure::Hashing:
            WriteLog(L"%s failed %s status=%lu", report.failedCall, path, report.error);
            break;
        default:
            WriteLog(L"download failed %s", path);
            break;
    }
    return localSide ? kErrorMovePrefix + entry.path : DownloadErrorText(entry.path);
}

// The text the user is shown when a run fails, or none when it goes on.
using RunError = std::optional<std::wstring>;

// The manifest's entries, and for a keyed build its version (0 for a release without one).
RunError FetchEntries(const std::wstring& baseUrl, std::vector<ManifestEntry>& entries, uint64_t& version) {
    const std::span<const std::string_view> keys = BuiltInManifestKeys();
    std::string manifestBody;
    // A keyed build checks the signature of the manifest's SHA-256, taken while it streams in.
    MemoryBodyOptions manifestOptions;
    manifestOptions.digest = !keys.empty();
    FetchReport report;
    if (!HttpFetch(baseUrl + kManifestName, L"", &manifestBody, {}, &report, manifestOptions) ||
        manifestBody.empty()) {
        WriteLog(L"manifest fetch failed");
        return kErrorManifest;
    }
    if (!keys.empty()) {
        if (const std::optional<std::wstring> problem =
                CheckSignedManifest(baseUrl, manifestBody, report.bodySha256, keys)) {
            return RefuseManifest(*problem);
        }
        const std::optional<uint64_t> listed = ReadManifestVersion(manifestBody);
        if (!listed) return RefuseManifest(L"manifest version malformed");
        version = *listed;
    }
    const size_t count = CountManifestEntries(manifestBody);
    if (count > kMostManifestEntries) {
        WriteLog(L"manifest too many entries, more than %zu", kMostManifestEntries);
        return kErrorManifest;
    }
    entries.reserve(count);
    if (!ParseManifest(manifestBody, entries)) return kErrorEmptyList;
    // A signed manifest vouches for the files only through their hashes.
    if (const ManifestEntry* unhashed = keys.empty() ? nullptr : FirstEntryWithoutHash(entries)) {
        return RefuseManifest(L"manifest entry without hash " + unhashed->path);
    }
    return std::nullopt;
}

// A hashed file just moved into place, as the record keeps it: the hash of the bytes written (the
// listed one, or the fetch would have failed), and the size and time it has now.
void RecordPlaced(InstallRecord& record, const ManifestEntry& entry, const std::wstring& localPath) {
    if (!entry.sha256 || IsConfigEntry(entry.path)) return;
    const LocalFacts local = QueryLocalFacts(localPath);
    if (local.size != entry.size) return;
    std::string recordPath;
    AssignRecordPath(recordPath, entry.path);
    record.Put(recordPath, RecordedFile{local.size, local.writeTime, *entry.sha256, true});
}

// An entry the run will fetch, with what it knows of the local file and the delta chosen for it.
struct PendingFile {
    const ManifestEntry* entry;  // one of the run's entries, which outlive the pending list
    std::optional<std::array<uint8_t, 32>> localSha256;  // known from the record or from hashing it
    std::optional<DeltaIndexEntry> delta;
};

// What the pending files cost on the wire: a delta's size where one was chosen, the file's otherwise.
int64_t WireTotal(const std::vector<PendingFile>& pending) {
    int64_t total = 0;
    for (const PendingFile& file : pending) {
        total = AddSizes(total, file.delta ? static_cast<int64_t>(file.delta->size) : file.entry->size);
    }
    return total;
}

// The index is worth a request only when some pending file is known and differs (a ".config"
// file is never patched); then each such file gets the delta from its bytes to the entry's, if one
// is listed.
void ChooseDeltas(const std::wstring& baseUrl, std::vector<PendingFile>& pending) {
    const bool worthAsking = std::any_of(pending.begin(), pending.end(), [](const PendingFile& file) {
        return file.entry->sha256 && file.localSha256 && *file.localSha256 != *file.entry->sha256 &&
               !IsConfigEntry(file.entry->path);
    });
    if (!worthAsking) return;
    std::wstring problem;
    const DeltaIndex index = FetchDeltaIndex(baseUrl, problem);
    if (!problem.empty()) WriteLog(L"%s", problem.c_str());
    if (index.empty()) return;
    for (PendingFile& file : pending) file.delta = DeltaFor(index, *file.entry, file.localSha256);
}

using DeltaPair = std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>>;

// Makes the entry's file from its delta and moves it into place. A delta that fails for a fault of
// its own is logged and Refused: the caller fetches the whole file, and never tries that delta
// again in this run. A network or disk failure is a failed download, as for the whole file.
Outcome PatchEntry(const std::wstring& baseUrl, const PendingFile& file, const std::wstring& localPath,
                   const std::wstring& partPath, const std::vector<ManifestEntry>& entries,
                   const std::wstring& runningLauncher, MoveReport& move, DeltaReport& report, DeltaResult& result) {
    UndoUnlessCommitted removePart([&partPath] { ::DeleteFileW(partPath.c_str()); });
    const DeltaIndexEntry& delta = *file.delta;
    result = ApplyDelta(baseUrl + DeltaUrlPart(delta.baseSha256, delta.targetSha256), delta, *file.entry, localPath,
                        partPath, report);
    if (result != DeltaResult::Applied) return Outcome::DownloadFailed;
    if (!MoveIntoPlace(partPath, localPath, runningLauncher, move)) {
        if (IsPartFileListed(entries, file.entry->path)) removePart.Commit();
        return Outcome::MoveFailed;
    }
    removePart.Commit();
    return Outcome::Placed;
}

// Brings pending file number (of count) into place, by its delta where one was chosen and has not
// failed already in this run, else whole; the run's error when it fails.
RunError PlaceEntry(const std::wstring& baseUrl, const std::wstring& directory,
                    const std::vector<ManifestEntry>& entries, const PendingFile& file, size_t number, size_t count,
                    const std::wstring& runningLauncher, std::set<DeltaPair>& failedDeltas, InstallRecord& record) {
    const ManifestEntry& entry = *file.entry;
    const std::wstring localPath = LocalPathFor(directory, entry.path);
    const std::wstring partPath = PartPathFor(localPath);
    SetStatusText(kStatusDownloadingPrefix + entry.path);
    const bool patch = file.delta && !failedDeltas.count(DeltaPair{file.delta->baseSha256, file.delta->targetSha256});
    if (file.delta && !patch) {
        // That delta failed already for another path: this file costs its whole size instead.
        SetTotalBytes(AddSizes(installState.totalBytes.load() - static_cast<int64_t>(file.delta->size), entry.size));
    }
    if (patch) {
        WriteLog(L"[%zu/%zu] %s (%lld) delta %lld", number, count, entry.path.c_str(),
                 static_cast<long long>(entry.size), static_cast<long long>(file.delta->size));
    } else {
        WriteLog(L"[%zu/%zu] %s (%lld)", number, count, entry.path.c_str(), static_cast<long long>(entry.size));
    }
    MoveReport move;
    Outcome outcome = Outcome::DownloadFailed;
    bool whole = !patch;
    if (patch) {
        DeltaReport report;
        DeltaResult result = DeltaResult::Failed;
        outcome = PatchEntry(baseUrl, file, localPath, partPath, entries, runningLauncher, move, report, result);
        if (result == DeltaResult::Failed) return LogDownloadFailure(entry, partPath, report.fetch);
        whole = result == DeltaResult::Refused;
        if (whole) {
            WriteLog(L"delta failed %s %s", entry.path.c_str(), DecodeUtf8(report.reason).c_str());
            failedDeltas.insert(DeltaPair{file.delta->baseSha256, file.delta->targetSha256});
            // The delta's bytes crossed the wire already; the whole file comes on top of them.
            SetTotalBytes(AddSizes(installState.totalBytes.load(), entry.size));
        }
    }
    if (whole) {
        FetchReport report;
        outcome = DownloadEntry(FileUrlFor(baseUrl, entry.path), entry, localPath, partPath, entries, runningLauncher,
                                move, report);
        if (outcome == Outcome::DownloadFailed) return LogDownloadFailure(entry, partPath, report);
    }
    if (outcome == Outcome::MoveFailed) {
        LogMoveFailure(localPath, move);
        return kErrorMovePrefix + entry.path;
    }
    RecordPlaced(record, entry, localPath);
    if (move.launcher) {
        // The run goes on: the release's launcher takes over at the next start.
        WriteLog(L"launcher placed %s, running copy set aside as %s", localPath.c_str(), move.asidePath.c_str());
    }
    // The release's own launcher in the install folder wins over the setup file that runs.
    if (LocalFileKey(entry.path) == LocalFileKey(kLauncherCopyName)) installState.launcherFromRelease = true;
    return std::nullopt;
}

// Downloads the pending entries in manifest order; the first one that fails ends the run.
RunError PlacePending(const std::wstring& baseUrl, const std::wstring& directory,
                      const std::vector<ManifestEntry>& entries, const std::vector<PendingFile>& pending,
                      InstallRecord& record) {
    ::SHCreateDirectoryExW(nullptr, directory.c_str(), nullptr);  // a failure shows in the first download
    const std::wstring runningLauncher = RunningLauncherPath();
    std::set<DeltaPair> failedDeltas;
    for (size_t i = 0; i < pending.size(); ++i) {
        RunError error;
        // A download that cannot get the memory it needs fails as a download, not the process.
        try {
            error = PlaceEntry(baseUrl, directory, entries, pending[i], i + 1, pending.size(), runningLauncher,
                               failedDeltas, record);
        } catch (const std::bad_alloc&) {
            WriteLog(L"out of memory %s", pending[i].entry->path.c_str());
            return DownloadErrorText(pending[i].entry->path);
        }
        if (error) return error;
    }
    WriteLog(L"worker done");
    return std::nullopt;
}

// One line per skipped entry, up to the bound the selection keeps: a manifest of a million copies
// of one line must not make the log a million lines longer on every start.
void LogSkipped(const SkippedEntries& skipped) {
    for (const SkippedEntries::Entry& entry : skipped.first) {
        const wchar_t* why = entry.reason == SkipReason::Duplicate       ? L"duplicate"
                             : entry.reason == SkipReason::PartFileClash ? L"part file clash"
                                                                         : L"negative size";
        WriteLog(L"%s skipped %s", why, entry.path.c_str());
    }
    if (skipped.count > skipped.first.size()) WriteLog(L"skipped: %zu more", skipped.count - skipped.first.size());
}

// One line per skipped entry, up to a bound: a manifest of a million copies of one line must not
// make the log a million lines longer on every start.
void LogSkipped(const wchar_t* what, const std::vector<std::wstring>& paths) {
    constexpr size_t kMostLines = 100;
    for (size_t i = 0; i < paths.size() && i < kMostLines; ++i) WriteLog(L"%s skipped %s", what, paths[i].c_str());
    if (paths.size() > kMostLines) WriteLog(L"%s skipped: %zu more", what, paths.size() - kMostLines);
}

void LogRecordLoad(RecordLoad load) {
    switch (load) {
        case RecordLoad::Unreadable: WriteLog(L"install record unreadable"); break;
        case RecordLoad::Oversized: WriteLog(L"install record oversized"); break;
        case RecordLoad::Malformed: WriteLog(L"install record malformed"); break;
        case RecordLoad::Read:
        case RecordLoad::Missing: break;
    }
}

// Hashes the candidates whose bytes decide, in manifest order, and records what it finds; the
// pending entries are those that remain. The status line names the file being checked, and the
// counters count the bytes checked of the bytes to check.
std::vector<PendingFile> CheckCandidates(const std::vector<ManifestEntry>& entries, const std::wstring& directory,
                                         const Selection& selection, InstallRecord& record) {
    std::vector<PendingFile> pending;
    pending.reserve(selection.candidates.size());
    size_t checked = 0;
    size_t differing = 0;
    if (selection.hashTotal > 0) StartCounting(selection.hashTotal);
    std::string recordPath;
    for (const Candidate& candidate : selection.candidates) {
        const ManifestEntry& entry = entries[candidate.entry];
        std::optional<std::array<uint8_t, 32>> localSha256 = candidate.localSha256;
        if (candidate.hashFirst) {
            SetStatusText(kStatusCheckingPrefix + entry.path);
            const std::wstring localPath = LocalPathFor(directory, entry.path);
            std::array<uint8_t, 32> digest{};
            ++checked;
            // Only bytes that were hashed count, as only bytes on disk count for a download.
            if (HashFile(localPath, digest, [](unsigned long size) { AddDownloadedBytes(size); })) {
                // The time is the one seen before reading: a write meanwhile gives the file a later one.
                AssignRecordPath(recordPath, entry.path);
                record.Put(recordPath, RecordedFile{candidate.local.size, candidate.local.writeTime, digest});
                if (digest == *entry.sha256) continue;
                localSha256 = digest;
            } else {
                WriteLog(L"check failed %s err=%lu", localPath.c_str(), static_cast<unsigned long>(::GetLastError()));
            }
            ++differing;
        }
        pending.push_back(PendingFile{&entry, localSha256, std::nullopt});
    }
    if (checked > 0) {
        WriteLog(L"checked files=%zu bytes=%lld differ=%zu", checked, static_cast<long long>(selection.hashTotal),
                 differing);
    }
    return pending;
}

// The record goes back to disk when the run changed it, or when what stood in its place was not a
// record of ours.
void SaveRecordIfChanged(const std::wstring& directory, const InstallRecord& record, RecordLoad load) {
    if (!record.changed() && (load == RecordLoad::Read || load == RecordLoad::Missing)) return;
    const wchar_t* failedCall = L"";
    unsigned long error = 0;
    if (!SaveInstallRecord(directory, record, failedCall, error)) {
        WriteLog(L"install record not saved: %s failed err=%lu", failedCall, error);
    }
}

RunError FetchSelectAndPlace(const std::wstring& baseUrl, const std::wstring& directory, bool verifyAll) {
    // Read once, from the start of the run, on a thread of its own while the manifest arrives.
    RecordReader reader(directory);
    std::vector<ManifestEntry> entries;
    InstallRecord record;
    RecordLoad load = RecordLoad::Missing;
    std::vector<PendingFile> pending;
    const bool keyed = !BuiltInManifestKeys().empty();
    // A manifest the process cannot hold fails the run as one that could not be read, instead of
    // ending the process.
    try {
        uint64_t version = 0;
        if (RunError error = FetchEntries(baseUrl, entries, version)) return error;
        load = reader.Take(record);
        LogRecordLoad(load);
        if (keyed) {
            // A server broken into could serve any older signed release; the newest one accepted here binds.
            if (version < record.manifestVersion()) {
                return RefuseManifest(L"manifest rollback " + std::to_wstring(version) + L" < " +
                                      std::to_wstring(record.manifestVersion()));
            }
            record.SetManifestVersion(version);
        }
        record.MarkAllStale();
        const Selection selection = SelectCandidates(entries, directory, record, verifyAll);
        LogSkipped(selection.skipped);
        LogSkipped(L"reserved name", selection.reserved);
        pending = CheckCandidates(entries, directory, selection, record);
        ChooseDeltas(baseUrl, pending);
        const int64_t pendingTotal = WireTotal(pending);
        StartCounting(pendingTotal);
        WriteLog(L"manifest files=%zu pending=%zu total=%lld", entries.size(), pending.size(),
                 static_cast<long long>(pendingTotal));
        // A keyed build starts only a client it knows by its hash: listed with one, and in place once
        // the run has succeeded (found as the record holds it, hashed, or placed).
        installState.clientMayStart = !keyed || (selection.client && entries[*selection.client].sha256);
        // Likewise the self-copy leaves alone a launcher the release lists with a hash: once the run has
        // succeeded it is the release's own (as recorded, hashed, or placed). One listed by its size
        // alone counts only when this run places it (PlaceEntry).
        installState.launcherFromRelease = selection.launcher && entries[*selection.launcher].sha256;
    } catch (const std::bad_alloc&) {
        // What the manifest took is given back first, so that the log line can be written.
        std::vector<ManifestEntry>().swap(entries);
        std::vector<PendingFile>().swap(pending);
        WriteLog(L"manifest out of memory");
        return kErrorManifest;
    }
    RunError error = pending.empty() ? std::nullopt : PlacePending(baseUrl, directory, entries, pending, record);
    // Files this release no longer lists go only once it is wholly in place.
    for (const std::wstring& line : SettleDroppedFiles(directory, entries, record, !error)) {
        WriteLog(L"%s", line.c_str());
    }
    SaveRecordIfChanged(directory, record, load);
    if (!error && !installState.clientMayStart) WriteLog(L"client not known by its hash %s", kClientExeName);
    return error;
}

}  // namespace

void RunInstall(const std::wstring& baseUrl, const std::wstring& directory, RunMode mode, bool verifyAll) {
    WriteLog(L"worker start dir=%s mode=%s", directory.c_str(),
             mode == RunMode::UpdateMode ? L"update" : L"install");
    RunError error;
    try {
        const MemoryReserve reserve;
        error = FetchSelectAndPlace(baseUrl, directory, verifyAll);
    } catch (const std::bad_alloc&) {
        // Past the steps that say which text fits (saving the record, say): the manifest's.
        WriteLog(L"out of memory");
        error = kErrorManifest;
    }
    // The error text is written before the result that makes the window read it.
    if (error) SetErrorText(*error);
    FinishRun(error ? RunResult::Failed : RunResult::Succeeded);
}

DWORD WINAPI InstallWorker(LPVOID) {
    // installDir and launchOptions are never-destroyed heap records: they stay valid even when
    // the window closes and the process ends while this thread is still in a transfer.
    RunInstall(kBaseUrl, installDir, launchOptions.runMode, launchOptions.verify);
    return 0;
}
