#pragma once
// Which delta, if any, a pending file is fetched by: the delta index beside the manifest, fetched
// once a run has a file a delta may serve, and the rule that picks an index line for a file.
#include "install/formats/delta_format.h"
#include "install/formats/delta_v2.h"
#include "install/formats/manifest.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

inline constexpr wchar_t kDeltaIndexName[] = L"deltas.txt";
// An index line is about 150 bytes: this holds a few old releases of a client of 100 000 files,
// and an index larger than this is no index at all.
inline constexpr size_t kMaxDeltaIndex = size_t{32} * 1024 * 1024;

// The index's usable lines of both versions, looked up by (target, base, version).
class DeltaIndex {
public:
    DeltaIndex() = default;
    explicit DeltaIndex(std::vector<DeltaIndexEntry> entries);
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    const DeltaIndexEntry* Find(const std::array<uint8_t, 32>& target, const std::array<uint8_t, 32>& base,
                                uint32_t version = kDeltaVersion) const;
    // Every line for target, one per base and version, as [first, last).
    std::pair<const DeltaIndexEntry*, const DeltaIndexEntry*> LinesFor(const std::array<uint8_t, 32>& target) const;

private:
    std::vector<DeltaIndexEntry> entries_;  // sorted by target, base and version; one line per pair and version
};

// Whether any delta could serve a pending entry: one with a hash that is not a ".config" file (such
// a file is never patched), whose local file is known to have other bytes.
bool MayBePatched(const ManifestEntry& entry, const std::optional<std::array<uint8_t, 32>>& localSha256);

// The delta worth fetching for a pending entry whose local file is known to have localSha256:
// only for an entry that MayBePatched, a pair the index lists in that version, and a delta smaller
// than the file itself.
std::optional<DeltaIndexEntry> DeltaFor(const DeltaIndex& index, const ManifestEntry& entry,
                                        const std::optional<std::array<uint8_t, 32>>& localSha256,
                                        uint32_t version = kDeltaVersion);

// The deltas from base's bytes to the entry's, in the order a run tries them: the compressed
// version 2 delta first and the version 1 delta as its fallback, or the one of them listed (and
// smaller than the file) alone as first. first is empty when neither is worth fetching.
struct DeltaPreference {
    std::optional<DeltaIndexEntry> first;
    std::optional<DeltaIndexEntry> fallback;
};
DeltaPreference PreferredDeltas(const DeltaIndex& index, const ManifestEntry& entry,
                                const std::array<uint8_t, 32>& baseSha256);

// The index beside the manifest. Missing (404), unreadable, too large or full of garbage, it lists
// nothing: deltas are a saving, never a reason for a run to fail. problem is a log line when the
// index could not be fetched for another reason than its absence.
DeltaIndex FetchDeltaIndex(const std::wstring& baseUrl, std::wstring& problem);
