#pragma once
// Applying a delta (docs/delta-format.md) to the player's file: the delta streams in over HTTP, its
// copies are read from the old file through one buffer, and the new file is made in the entry's
// part file by the writing stage a download uses, hashed on the way. What it makes is moved into
// place only when it has the signed manifest's hash; any fault of the delta itself leaves the
// caller to fetch the whole file instead.
#include "install/delta_choice.h"
#include "install/formats/delta_format.h"
#include "install/formats/delta_v2.h"
#include "install/formats/manifest.h"
#include "install/wire/fetch_types.h"
#include "install/wire/http_transfer.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Why a delta's header does not fit what the run expects (the listed pair, the entry's size, the
// size of the player's file), or empty when it fits.
std::string HeaderMismatch(const DeltaHeader& header, const DeltaIndexEntry& listed, int64_t targetSize,
                           uint64_t baseSize);

enum class DeltaResult {
    Applied,  // the part file holds exactly the entry's bytes, on disk
    Refused,  // a fault of the delta (or of its index line): reason says which; fetch the whole file
    Failed,   // the network or the player's disk failed, as a download fails: report says how
};

struct DeltaReport {
    std::string reason;  // Refused: for "delta failed <path> <reason>"
    FetchReport fetch;   // Failed: as a failed download reports it
};

// Makes the entry's bytes in part from the delta that read gives, the copies read from base (whose
// size is baseSize), through the fetch's own body loop (StreamBody). Reading stops one byte past the
// listed size; a body announced (Content-Length) and cut short is the network's fault. Each byte of
// the delta received is added to *counter when one is given: progress counts what crosses the wire.
DeltaResult ApplyDeltaBody(const BodyReader& read, std::optional<unsigned long long> announced,
                           const DeltaIndexEntry& listed, const ManifestEntry& entry, HANDLE base, uint64_t baseSize,
                           HANDLE part, ByteCounter* counter, DeltaReport& report);

// GETs the delta at url (HttpFetch into a stream target) and makes the entry's bytes from it and the local file at basePath, into
// partPath (created afresh; the caller deletes it on every way out but a move into place).
DeltaResult ApplyDelta(const std::wstring& url, const DeltaIndexEntry& listed, const ManifestEntry& entry,
                       const std::wstring& basePath, const std::wstring& partPath, ByteCounter* counter,
                       DeltaReport& report);
