#include "install/entry_placement.h"

#include "install/download_retry.h"
#include "install/install_state.h"
#include "install/part_resume.h"
#include "install/selection.h"
#include "install/wire/http_transfer.h"
#include "shared/owners.h"

namespace {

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
        // Looked up only now: a whole scan of the entries, once, on the way out of a failed run.
        if (IsPartFileListed(site.entries, entry.path)) removePart.Commit();
        return Outcome::DownloadFailed;
    }
    if (!MoveIntoPlace(partPath, placement.localPath, site.runningLauncher, placement.move)) {
        if (IsPartFileListed(site.entries, entry.path)) removePart.Commit();
        return Outcome::MoveFailed;
    }
    removePart.Commit();
    return Outcome::Placed;
}

// Makes the entry's file from its delta and moves it into place. A delta that fails for a fault of
// its own is Refused (report.reason says why): the caller fetches the whole file. A network or disk
// failure is a failed download, as for the whole file.
Outcome PatchEntry(const PlacementSite& site, const ManifestEntry& entry, const DeltaIndexEntry& delta,
                   EntryPlacement& placement, DeltaReport& report, DeltaResult& result) {
    const std::wstring& partPath = placement.partPath;
    UndoUnlessCommitted removePart([&partPath] { ::DeleteFileW(partPath.c_str()); });
    result = ApplyDelta(site.baseUrl + DeltaUrlPart(delta.baseSha256, delta.targetSha256), delta, entry,
                        placement.localPath, partPath, &installState.downloadedBytes, report);
    if (result != DeltaResult::Applied) return Outcome::DownloadFailed;
    if (!MoveIntoPlace(partPath, placement.localPath, site.runningLauncher, placement.move)) {
        if (IsPartFileListed(site.entries, entry.path)) removePart.Commit();
        return Outcome::MoveFailed;
    }
    removePart.Commit();
    return Outcome::Placed;
}

}  // namespace

EntryPlacement PlaceEntry(const PlacementSite& site, const ManifestEntry& entry, const DeltaIndexEntry* delta) {
    EntryPlacement placement;
    placement.localPath = LocalPathFor(site.directory, entry.path);
    placement.partPath = PartPathFor(placement.localPath);
    if (delta) {
        DeltaReport report;
        DeltaResult result = DeltaResult::Failed;
        placement.outcome = PatchEntry(site, entry, *delta, placement, report, result);
        if (result == DeltaResult::Failed) {
            placement.fetch = report.fetch;
            return placement;
        }
        if (result == DeltaResult::Applied) return placement;
        placement.deltaRefused = report.reason;
        // The delta's bytes crossed the wire already; the whole file comes on top of them.
        AddToTotalBytes(entry.size);
    }
    placement.outcome = DownloadEntry(site, entry, placement);
    return placement;
}
