#include "install/entry_placement.h"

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

// Moves the finished part file over the local file. A part file that an entry of the release names
// (one the selection skipped for that) stays where it is when the move fails.
template <typename RemovePart>
Outcome MoveFinished(const PlacementSite& site, const ManifestEntry& entry, EntryPlacement& placement,
                     RemovePart& removePart) {
    if (!MoveIntoPlace(placement.partPath, placement.localPath, site.runningLauncher, placement.move)) {
        if (IsPartFileListed(site.entries, entry.path)) removePart.Commit();
        return Outcome::MoveFailed;
    }
    removePart.Commit();
    return Outcome::Placed;
}

// Fetches the entry into its part file, checked against its listed size and hash, and moves it
// over the local file.
Outcome DownloadEntry(const PlacementSite& site, const ManifestEntry& entry, EntryPlacement& placement) {
    const std::wstring& partPath = placement.partPath;
    UndoUnlessCommitted removePart([&partPath] { ::DeleteFileW(partPath.c_str()); });
    if (!HttpFetch(FileUrlFor(site.baseUrl, entry.path), partPath, nullptr, ExpectedBody{entry.size, entry.sha256},
                   &placement.fetch, {}, &installState.downloadedBytes)) {
        // Looked up only now: a whole scan of the entries, once, on the way out of a failed run.
        if (IsPartFileListed(site.entries, entry.path)) removePart.Commit();
        return Outcome::DownloadFailed;
    }
    return MoveFinished(site, entry, placement, removePart);
}

// Makes the entry's file from its delta and moves it into place. A delta that fails for a fault of
// its own is Refused (report.reason says why): the caller fetches the whole file. A network or disk
// failure is a failed download, as for the whole file.
Outcome PatchEntry(const PlacementSite& site, const ManifestEntry& entry, const DeltaIndexEntry& delta,
                   EntryPlacement& placement, DeltaReport& report, DeltaResult& result) {
    const std::wstring& partPath = placement.partPath;
    UndoUnlessCommitted removePart([&partPath] { ::DeleteFileW(partPath.c_str()); });
    result = ApplyDelta(site.baseUrl + DeltaUrlFor(delta), delta, entry,
                        placement.localPath, partPath, &installState.downloadedBytes, report);
    if (result != DeltaResult::Applied) return Outcome::DownloadFailed;
    return MoveFinished(site, entry, placement, removePart);
}

}  // namespace

EntryPlacement PlaceEntry(const PlacementSite& site, const ManifestEntry& entry, const DeltaIndexEntry* delta,
                          const DeltaIndexEntry* fallback) {
    EntryPlacement placement;
    placement.localPath = LocalPathFor(site.directory, entry.path);
    placement.partPath = PartPathFor(placement.localPath);
    if (!delta) fallback = nullptr;
    for (const DeltaIndexEntry* tried : {delta, fallback}) {
        if (!tried) continue;
        DeltaReport report;
        DeltaResult result = DeltaResult::Failed;
        placement.outcome = PatchEntry(site, entry, *tried, placement, report, result);
        if (result == DeltaResult::Failed) {
            placement.fetch = report.fetch;
            return placement;
        }
        if (result == DeltaResult::Applied) return placement;
        (tried == delta ? placement.deltaRefused : placement.fallbackRefused) = report.reason;
        // The delta's bytes crossed the wire already; the fallback or the whole file comes on top of them.
        AddToTotalBytes(tried == delta && fallback ? static_cast<int64_t>(fallback->size) : entry.size);
    }
    placement.outcome = DownloadEntry(site, entry, placement);
    return placement;
}
