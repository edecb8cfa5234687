#pragma once
// One pending entry brought into place: fetched whole or made from its delta into its part file,
// checked, and moved over the local file (beside the running launcher when the entry is the
// launcher's own file). It says what happened; the run decides what the log and the player hear.
#include "install/delta_apply.h"
#include "install/formats/delta_format.h"
#include "install/formats/manifest.h"
#include "install/known_bases.h"
#include "install/launcher_placement.h"
#include "install/wire/fetch_types.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// An entry the run will fetch, with what it knows of the local file and the delta chosen for it.
struct PendingFile {
    const ManifestEntry* entry;  // one of the run's entries, which outlive the pending list
    std::optional<std::array<uint8_t, 32>> localSha256;  // known from the record or from hashing it
    std::optional<DeltaIndexEntry> delta;
    std::optional<DeltaIndexEntry> fallbackDelta;  // the version 1 delta, when delta is a version 2 one
    std::optional<KnownFile> copyFrom;   // a local file of the entry's very bytes: copied, not fetched
    std::optional<KnownFile> deltaBase;  // the deltas' base when it is another file than the entry's own
};

// Where a placement happens: the server, the folder, the release's entries (a part file one of them
// names is never deleted) and the running launcher's image.
struct PlacementSite {
    const std::wstring& baseUrl;
    const std::wstring& directory;
    const std::vector<ManifestEntry>& entries;
    const std::wstring& runningLauncher;
};

enum class Outcome { Placed, DownloadFailed, MoveFailed };

// How a finished part file went into place: by a plain move, or beside the running launcher when
// the entry names the launcher's own file.
struct MoveReport {
    DWORD error = 0;                            // of a plain move that failed
    std::optional<LauncherPlacement> launcher;  // the placement over the running launcher
    std::wstring asidePath;                     // where that placement put the running image
    bool launcherRefused = false;               // the release's launcher is no program of the running one's kind
};

// What happened to one entry.
struct EntryPlacement {
    Outcome outcome = Outcome::DownloadFailed;
    std::wstring localPath;
    std::wstring partPath;                    // the entry's part file, or another name of the reserved shape
    bool alternatePart = false;               // partPath is that other name: the part name is a listed file
    std::optional<std::string> deltaRefused;  // the delta tried failed for this: the fallback or the whole file came instead
    std::optional<std::string> fallbackRefused;  // and the fallback delta tried after it, for this
    std::optional<std::string> copyRefused;   // the local copy failed for this: the whole file came instead
    FetchReport fetch;                        // DownloadFailed: why
    MoveReport move;                          // MoveFailed: why; Placed: whether it went beside the launcher
};

// Brings the entry into place: copied from copyFrom when given, else from delta (applied to
// deltaBase, or the entry's own file) when given, then from fallback (of the same base) when delta
// fails, else whole. A delta's bytes crossed the wire even when it fails: the fallback's size, or
// the whole file's, is then added to the run's total, as the whole file's is for a failed copy.
// The part file is deleted on every way out but a successful move, unless an entry of the release
// names it.
EntryPlacement PlaceEntry(const PlacementSite& site, const ManifestEntry& entry, const DeltaIndexEntry* delta,
                          const DeltaIndexEntry* fallback = nullptr, const KnownFile* deltaBase = nullptr,
                          const KnownFile* copyFrom = nullptr);
