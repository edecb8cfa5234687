#include "install/entry_placement.h"

#include "install/download_retry.h"
#include "install/install_state.h"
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
// the first answer), and moves it over the local file.
Outcome DownloadEntry(const PlacementSite& site, const ManifestEntry& entry, EntryPlacement& placement) {
    const std::wstring& partPath = placement.partPath;
    UndoUnlessCommitted removePart([&partPath] { ::DeleteFileW(partPath.c_str()); });
    ByteCounter& counter = installState.downloadedBytes;
    const std::wstring url = FileUrlFor(site.baseUrl, entry.path);
    const ExpectedBody expected{entry.size, entry.sha256};
    PartStart start;
    const auto attempt = [&](FetchReport& report) {
        if (FetchToFile(url, partPath, expected, start, &counter, report)) return true;
        // What the next try continues: the bytes the part file holds now, which the counter counts.
        start.keep = report.received;
        if (!report.validator.empty()) start.ifRange = report.validator;
        if (!entry.sha256 && start.ifRange.empty() && start.keep > 0) {
            counter.fetch_sub(static_cast<int64_t>(start.keep));
            start.keep = 0;
        }
        return false;
    };
    if (!FetchWithRetries(entry.path, attempt, placement.fetch)) {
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
