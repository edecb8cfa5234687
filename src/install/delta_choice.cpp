#include "install/delta_choice.h"

#include "install/download_retry.h"
#include "install/selection.h"
#include "install/wire/http_transfer.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace {

bool PairLess(const DeltaIndexEntry& a, const DeltaIndexEntry& b) {
    return std::tie(a.targetSha256, a.baseSha256, a.version) < std::tie(b.targetSha256, b.baseSha256, b.version);
}

bool SamePair(const DeltaIndexEntry& a, const DeltaIndexEntry& b) {
    return a.targetSha256 == b.targetSha256 && a.baseSha256 == b.baseSha256 && a.version == b.version;
}

// Orders lines against a bare target hash, for the range of one target's lines.
struct TargetLess {
    bool operator()(const DeltaIndexEntry& a, const std::array<uint8_t, 32>& b) const { return a.targetSha256 < b; }
    bool operator()(const std::array<uint8_t, 32>& a, const DeltaIndexEntry& b) const { return a < b.targetSha256; }
};

}  // namespace

DeltaIndex::DeltaIndex(std::vector<DeltaIndexEntry> entries) : entries_(std::move(entries)) {
    // The first line of a pair counts: a stable sort keeps it ahead of later ones, which go.
    std::stable_sort(entries_.begin(), entries_.end(), PairLess);
    entries_.erase(std::unique(entries_.begin(), entries_.end(), SamePair), entries_.end());
}

const DeltaIndexEntry* DeltaIndex::Find(const std::array<uint8_t, 32>& target, const std::array<uint8_t, 32>& base,
                                        uint32_t version) const {
    DeltaIndexEntry key;
    key.targetSha256 = target;
    key.baseSha256 = base;
    key.version = version;
    const auto found = std::lower_bound(entries_.begin(), entries_.end(), key, PairLess);
    return found != entries_.end() && SamePair(*found, key) ? &*found : nullptr;
}

std::pair<const DeltaIndexEntry*, const DeltaIndexEntry*> DeltaIndex::LinesFor(const std::array<uint8_t, 32>& target) const {
    const auto [first, last] = std::equal_range(entries_.begin(), entries_.end(), target, TargetLess{});
    return {entries_.data() + (first - entries_.begin()), entries_.data() + (last - entries_.begin())};
}

bool MayBePatched(const ManifestEntry& entry, const std::optional<std::array<uint8_t, 32>>& localSha256) {
    return entry.sha256 && localSha256 && *localSha256 != *entry.sha256 && !IsConfigEntry(entry.path);
}

namespace {

// The line of that pair and version when it is worth fetching: smaller than the file itself (a
// delta as large as its file saves nothing, and one larger would cost more than the file).
std::optional<DeltaIndexEntry> WorthFetching(const DeltaIndex& index, const ManifestEntry& entry,
                                             const std::array<uint8_t, 32>& baseSha256, uint32_t version) {
    const DeltaIndexEntry* listed = index.Find(*entry.sha256, baseSha256, version);
    if (!listed || entry.size < 0 || listed->size >= static_cast<uint64_t>(entry.size)) return std::nullopt;
    return *listed;
}

}  // namespace

std::optional<DeltaIndexEntry> DeltaFor(const DeltaIndex& index, const ManifestEntry& entry,
                                        const std::optional<std::array<uint8_t, 32>>& localSha256,
                                        uint32_t version) {
    if (!MayBePatched(entry, localSha256)) return std::nullopt;
    return WorthFetching(index, entry, *localSha256, version);
}

DeltaPreference PreferredDeltas(const DeltaIndex& index, const ManifestEntry& entry,
                                const std::array<uint8_t, 32>& baseSha256) {
    DeltaPreference preference;
    if (!entry.sha256) return preference;
    preference.first = WorthFetching(index, entry, baseSha256, kDeltaV2Version);
    preference.fallback = WorthFetching(index, entry, baseSha256, kDeltaVersion);
    if (!preference.first) preference.first.swap(preference.fallback);
    return preference;
}

DeltaIndex FetchDeltaIndex(const std::wstring& baseUrl, std::wstring& problem) {
    problem.clear();
    std::string body;
    MemoryBodyOptions options;
    options.limit = kMaxDeltaIndex;
    FetchReport report;
    const auto fetchIndex = [&](FetchReport& out) {
        return HttpFetch(baseUrl + kDeltaIndexName, L"", &body, {}, &out, options);
    };
    if (!FetchWithRetries(kDeltaIndexName, fetchIndex, report)) {
        switch (report.reason) {
            case FetchFailure::Status: break;  // no index published: no deltas
            case FetchFailure::TooLarge: problem = L"delta index too large"; break;
            case FetchFailure::Encoded: problem = L"delta index encoded " + report.contentEncoding; break;
            default: problem = L"delta index fetch failed"; break;
        }
        return {};
    }
    std::vector<DeltaIndexEntry> entries = ParseDeltaIndex(body);
    std::vector<DeltaIndexEntry> compressed = ParseDeltaV2Index(body);
    entries.insert(entries.end(), compressed.begin(), compressed.end());
    return DeltaIndex(std::move(entries));
}
