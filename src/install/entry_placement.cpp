#include "install/entry_placement.h"

#include "install/download_retry.h"
#include "install/install_state.h"
#include "install/part_resume.h"
#include "install/selection.h"
#include "install/wire/http_transfer.h"
#include "shared/owners.h"
#include "shared/records.h"

namespace {

// Whether a part file left by a failure stays: never one at another name of our own, and always the
// local file of a listed entry (looked up only on the way out of a failed run: a whole scan of the
// entries, once).
bool KeepsPartFile(const PlacementSite& site, const ManifestEntry& entry, const EntryPlacement& placement) {
    return !placement.alternatePart && IsPartFileListed(site.entries, entry.path);
}

// Moves a finished part file over the local file: by a plain move, or beside the running launcher
// when the local file is the launcher's own running image, which Windows will not replace.
bool MoveIntoPlace(const std::wstring& partPath, const std::wstring& localPath, const std::wstring& runningLauncher,
                   MoveReport& move) {
    if (NamesRunningLauncher(localPath, runningLauncher)) {
        // Checked before the running image gives up its name: the shortcuts start what is there.
        if (!IsLauncherOfOwnKind(partPath)) {
            move.launcherRefused = true;
            return false;
        }
        move.asidePath = LauncherAsidePath(runningLauncher);
        move.launcher = PlaceOverRunningLauncher(partPath, localPath, move.asidePath);
        return !move.launcher->failedStep;
    }
    if (::MoveFileExW(partPath.c_str(), localPath.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    move.error = ::GetLastError();  // before DeleteFileW can change it
    return false;
}

// Moves the finished part file over the local file. A part file that an entry of the release names
// (one the selection skipped for that) stays where it is when the move fails; see KeepsPartFile.
template <typename RemovePart>
Outcome MoveFinished(const PlacementSite& site, const ManifestEntry& entry, EntryPlacement& placement,
                     RemovePart& removePart) {
    if (!MoveIntoPlace(placement.partPath, placement.localPath, site.runningLauncher, placement.move)) {
        if (KeepsPartFile(site, entry, placement)) removePart.Commit();
        return Outcome::MoveFailed;
    }
    removePart.Commit();
    return Outcome::Placed;
}

// Fetches the entry into its part file, checked against its listed size and hash, with the
// retries a passing fault earns, each continuing the part file where the server can send the rest
// (a hashed file's hash decides whatever answers the rest; an unhashed one needs the validator of
// the first answer), and moves it over the local file. A part file that an earlier run left is
// taken up the same way (see StalePartStart); one that then ends with another hash is fetched once
// more from byte 0.
Outcome DownloadEntry(const PlacementSite& site, const ManifestEntry& entry, EntryPlacement& placement) {
    const std::wstring& partPath = placement.partPath;
    const std::wstring sidecarPath = ResumeSidecarPath(partPath);
    const bool sidecar = KeepsResumeSidecar(entry);
    UndoUnlessCommitted removePart([&partPath] { ::DeleteFileW(partPath.c_str()); });
    ByteCounter& counter = installState.downloadedBytes;
    const std::wstring url = FileUrlFor(site.baseUrl, entry.path);
    const ExpectedBody expected{entry.size, entry.sha256};
    PartStart start = StalePartStart(entry, partPath, site.entries);
    // The bytes taken up count as downloaded from here on, as a retry's kept bytes do.
    counter.fetch_add(static_cast<int64_t>(start.keep));
    bool stale = start.keep > 0;
    // Where the part file may outlive the run, the validator its bytes came with goes beside it.
    if (sidecar) {
        start.answered = [&sidecarPath, &entry](const std::wstring& validator) {
            WriteResumeSidecar(sidecarPath, entry.size, validator);
        };
    }
    const auto attempt = [&](FetchReport& report) {
        bool fetched = FetchToFile(url, partPath, expected, start, &counter, report);
        if (!fetched && stale && report.reason == FetchFailure::HashMismatch) {
            // Bytes of another release, or damaged: the whole file once more, from its first byte.
            counter.fetch_sub(static_cast<int64_t>(report.received));
            start.keep = 0;
            start.ifRange.clear();
            fetched = FetchToFile(url, partPath, expected, start, &counter, report);
        }
        stale = false;
        if (fetched) return true;
        // What the next try continues: the bytes the part file holds now, which the counter counts.
        start.keep = report.received;
        if (!report.validator.empty()) start.ifRange = report.validator;
        if (!entry.sha256 && start.ifRange.empty() && start.keep > 0) {
            counter.fetch_sub(static_cast<int64_t>(start.keep));
            start.keep = 0;
        }
        return false;
    };
    const bool fetched = FetchWithRetries(entry.path, attempt, placement.fetch);
    // Once the run is over with this file, its sidecar goes, whatever happened.
    if (sidecar) ::DeleteFileW(sidecarPath.c_str());
    if (!fetched) {
        if (KeepsPartFile(site, entry, placement)) removePart.Commit();
        return Outcome::DownloadFailed;
    }
    return MoveFinished(site, entry, placement, removePart);
}

// Makes the entry's file from its delta and moves it into place. A delta that fails for a fault of
// its own is Refused (report.reason says why); one on the network or the disk is Failed (report.fetch
// says how). Either way the caller tries its fallback delta or fetches the whole file.
Outcome PatchEntry(const PlacementSite& site, const ManifestEntry& entry, const DeltaIndexEntry& delta,
                   const std::wstring& basePath, EntryPlacement& placement, DeltaReport& report, DeltaResult& result) {
    const std::wstring& partPath = placement.partPath;
    UndoUnlessCommitted removePart([&partPath] { ::DeleteFileW(partPath.c_str()); });
    result = ApplyDelta(site.baseUrl + DeltaUrlFor(delta), delta, entry, basePath, partPath,
                        &installState.downloadedBytes, report);
    if (result != DeltaResult::Applied) return Outcome::DownloadFailed;
    return MoveFinished(site, entry, placement, removePart);
}

// A name of the reserved shape beside the local file, made here with CREATE_NEW so that nothing of
// anyone else's is ever opened through it; the fetch or the delta then writes into that file. A
// folder still missing leaves the name to the fetch, which makes the folders first.
std::wstring AlternatePartPath(const std::wstring& localPath) {
    constexpr int kNameAttempts = 8;
    const size_t leafStart = localPath.find_last_of(L'\\') + 1;
    const std::wstring folder = localPath.substr(0, leafStart);
    const std::wstring leaf = localPath.substr(leafStart);
    std::wstring path;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        path = folder + FreshReservedTempName(leaf);
        const UniqueFile made(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                            nullptr));
        if (made || (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS)) break;
    }
    return path;
}

// A failed transfer of a delta, as "delta failed <path> <reason>" says it.
std::string TransferFailureReason(const FetchReport& fetch) {
    switch (fetch.reason) {
        case FetchFailure::Status: return "status";
        case FetchFailure::Cut: return "cut short";
        case FetchFailure::TooLong: return "too long";
        case FetchFailure::Encoded: return "content encoding";
        case FetchFailure::LocalFile:
        case FetchFailure::NoSpace:
        case FetchFailure::Hashing: return "local file";
        case FetchFailure::Network:
        default: return "network";
    }
}

// Copies a local file of the entry's bytes into the part file and moves it into place. reason
// says why the copy failed, when it did: the caller fetches the whole file.
Outcome CopyEntry(const PlacementSite& site, const ManifestEntry& entry, const KnownFile& source,
                  EntryPlacement& placement, std::string& reason) {
    const std::wstring& partPath = placement.partPath;
    UndoUnlessCommitted removePart([&partPath] { ::DeleteFileW(partPath.c_str()); });
    reason = CopyKnownFile(source, entry, partPath, &installState.downloadedBytes);
    if (!reason.empty()) return Outcome::DownloadFailed;
    return MoveFinished(site, entry, placement, removePart);
}

}  // namespace

EntryPlacement PlaceEntry(const PlacementSite& site, const ManifestEntry& entry, const DeltaIndexEntry* delta,
                          const DeltaIndexEntry* fallback, const KnownFile* deltaBase, const KnownFile* copyFrom) {
    EntryPlacement placement;
    placement.localPath = LocalPathFor(site.directory, entry.path);
    placement.partPath = PartPathFor(placement.localPath);
    // A part name that is a listed entry's file (skipped as a clash) is the player's file: the
    // download goes through a name of its own instead of truncating, resuming or deleting it. Asked
    // of the entries only when something stands at the part name.
    if (::GetFileAttributesW(placement.partPath.c_str()) != INVALID_FILE_ATTRIBUTES &&
        IsPartFileListed(site.entries, entry.path)) {
        placement.partPath = AlternatePartPath(placement.localPath);
        placement.alternatePart = true;
    }
    // Made from another path's file, an entry may be the first of its folder.
    if (copyFrom || deltaBase) EnsureParentDirectory(placement.localPath);
    if (copyFrom) {
        std::string reason;
        placement.outcome = CopyEntry(site, entry, *copyFrom, placement, reason);
        if (reason.empty()) return placement;
        placement.copyRefused = reason;
        // The copied bytes were counted as the file's: the whole file comes on top of them.
        AddToTotalBytes(entry.size);
        delta = nullptr;
        if (placement.alternatePart) placement.partPath = AlternatePartPath(placement.localPath);
    }
    if (!delta) fallback = nullptr;
    const std::wstring& basePath = deltaBase ? deltaBase->localPath : placement.localPath;
    for (const DeltaIndexEntry* tried : {delta, fallback}) {
        if (!tried) continue;
        DeltaReport report;
        DeltaResult result = DeltaResult::Failed;
        placement.outcome = PatchEntry(site, entry, *tried, basePath, placement, report, result);
        if (result == DeltaResult::Applied) return placement;
        // Whatever stopped the delta, its own fault, the network's or the disk's, the fallback delta
        // or else the whole file comes at once: a delta is a saving, never a reason for a run to fail.
        (tried == delta ? placement.deltaRefused : placement.fallbackRefused) =
            result == DeltaResult::Refused ? report.reason : TransferFailureReason(report.fetch);
        // The delta's bytes crossed the wire already; the fallback or the whole file comes on top of them.
        AddToTotalBytes(tried == delta && fallback ? static_cast<int64_t>(fallback->size) : entry.size);
        if (placement.alternatePart) placement.partPath = AlternatePartPath(placement.localPath);
    }
    placement.outcome = DownloadEntry(site, entry, placement);
    return placement;
}
