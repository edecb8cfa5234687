#pragma once
// The manifest a run works from: fetched, and with keys built in accepted only when one of them
// signed it, it has not expired and it is not older than the release this folder accepted last.
#include "install/formats/install_record.h"
#include "install/formats/manifest.h"
#include "install/run_texts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A refused manifest is reported to the player exactly as one that could not be fetched: logs
// logLine and gives that text.
std::wstring RefuseManifest(const std::wstring& logLine);

// What a run may believe of the manifest beyond its entries.
struct ManifestFacts {
    // Its "#version" (0 for a release without one), none when that line does not read. A build
    // without keys reads it too, for the removal of dropped files alone.
    std::optional<uint64_t> version = 0;
    // The whole manifest arrived: a keyed build verified its signature, or its Content-Length was met.
    // Under Wine a chunked body cut by a clean close ends like a whole one, so a build without keys
    // cannot prove a chunked manifest whole.
    bool endProven = false;
};

// The manifest's entries and facts; the run's error, with its log line written, when it cannot be
// had or is refused.
RunError FetchManifest(const std::wstring& baseUrl, std::vector<ManifestEntry>& entries, ManifestFacts& facts);

// For a keyed build, the newest release accepted here binds: an older version is refused (a server
// broken into could serve any older signed release), an equal or newer one becomes the record's. A
// build without keys refuses nothing for it, but records a newer version the same way. The run may
// remove dropped files (removalAllowed) only after a proven manifest whose version reads and is not
// below the recorded one: a cut, stale or unnumbered manifest lists too little to say what was dropped.
RunError AcceptVersion(const ManifestFacts& facts, InstallRecord& record, bool& removalAllowed);
