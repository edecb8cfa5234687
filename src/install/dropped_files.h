#pragma once
// Files a release no longer lists: once a run has accepted the new manifest and placed everything
// it lists, a file that an earlier run placed itself (the record's "placed" mark) and that still
// holds exactly the bytes placed is removed. Anything else stays on disk: a file the player
// changed, a ".config", a file the launcher only found in place and hashed, whatever the record
// never held. Deleting is the one step of a run that cannot be undone by the next one, so every
// rule below errs towards keeping.
#include "install/file_check.h"
#include "install/formats/install_record.h"
#include "install/formats/manifest.h"
#include "install/selection.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

// At most this many dropped files that are still there are examined per run; the rest stay in the record for the next
// runs. Each one is read whole before it goes and costs a log line, and a release published by
// mistake (the wrong folder) then removes no more than this at a start. The skipped lines of the
// log have the same bound.
inline constexpr size_t kMostDroppedPerRun = kMostLinesPerKind;

// What a stale entry of the record (one this run's selection did not confirm) is to this run.
enum class RecordedKind {
    Listed,     // the manifest names the same local file, in some spelling: not dropped at all
    NotPlaced,  // only hashed in place by a run: its bytes were not the launcher's to begin with
    Protected,  // never removed: a ".config" in any case, the record, the launcher or its old copy,
                // the part file of a listed entry, a path that fails the safe-path rule
    Dropped,    // placed by a run and listed no more: removed when its bytes are still the same
};

// listedKeys holds LocalFileKey of every manifest entry (safe or not, skipped or not);
// protectedKeys the keys of the files no release may take away (see ProtectedKeys).
RecordedKind ClassifyRecordedFile(const std::wstring& path, bool placed,
                                  const std::unordered_set<std::wstring>& listedKeys,
                                  const std::vector<std::wstring>& protectedKeys);

// The keys of the launcher's own files in directory: its installed copy and the ".old" copy a
// self-update leaves, at the top of directory, and the running image when it lies in directory.
std::vector<std::wstring> ProtectedKeys(const std::wstring& directory, const std::wstring& runningImage);

enum class DroppedBytes {
    Changed,    // another size or time than recorded, not a plain file, or other bytes: the player's
    HashFirst,  // size and time as recorded: only the bytes can tell
    Same,       // the very bytes the launcher placed
};

// local as one query of the open file found it (size -1 when it is not a plain file); digest the
// hash of its bytes once they were read, or null before.
DroppedBytes JudgeDroppedBytes(const RecordedFile& recorded, const LocalFacts& local,
                               const std::array<uint8_t, 32>* digest);

// The stale entries of record after a run's selection and downloads. When the run succeeded
// (removalAllowed), up to kMostDroppedPerRun dropped files that are there are examined and removed
// when Same (one already gone leaves the record and counts nothing);
// the lines returned are for the run log, one per file examined and there (removed or kept), and
// one for those left; the dropped files beyond the bound, and all of them after a failed run, are
// kept in the record for a later run. Every other stale entry leaves the record as before (an
// examined file too: one kept is the player's now). Folders are left as they are, empty or not.
std::vector<std::wstring> SettleDroppedFiles(const std::wstring& directory, const std::vector<ManifestEntry>& entries,
                                             InstallRecord& record, bool removalAllowed);

// Before a run's downloads, and only after a manifest that proves what it dropped: makes room for
// each pending entry (given by its path as written) where a release changed a file into a folder
// or back. A file that stands where the entry needs a folder, or a folder that stands where its
// file goes, is removed when it is the launcher's own: every file of it placed by a run and still
// holding the bytes placed, no link among them. The lines returned are for the run log, one per
// path cleared; anything else in the way stays, and the entry's download fails as before.
std::vector<std::wstring> ClearWayForPending(const std::wstring& directory, const std::vector<std::wstring>& pendingPaths,
                                             const InstallRecord& record);
