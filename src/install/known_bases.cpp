#include "install/known_bases.h"

#include "install/entry_placement.h"
#include "install/file_check.h"
#include "install/selection.h"
#include "install/wire/body_hash.h"
#include "install/wire/disk_flush.h"
#include "install/wire/write_stage.h"
#include "shared/owners.h"
#include "shared/text.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

bool HashLess(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) { return a < b; }

// The keys of the pending entries' local files, and of their part files (never a source: a run
// creates them afresh).
struct PendingKeys {
    std::unordered_set<std::wstring> local;
    std::unordered_set<std::wstring> part;

    explicit PendingKeys(const std::vector<PendingFile>& pending) {
        for (const PendingFile& file : pending) {
            local.insert(LocalFileKey(file.entry->path));
            part.insert(LocalFileKey(file.entry->path + L".part"));
        }
    }
};

// The target hashes of the pending entries that may be made from a known file and have no source yet.
template <typename Want>
std::vector<std::array<uint8_t, 32>> Wanted(const std::vector<PendingFile>& pending, Want want) {
    std::vector<std::array<uint8_t, 32>> hashes;
    for (const PendingFile& file : pending) want(file, hashes);
    std::sort(hashes.begin(), hashes.end(), HashLess);
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    return hashes;
}

bool Unsourced(const PendingFile& file) { return MayUseKnownFile(*file.entry) && !file.copyFrom && !file.delta; }

}  // namespace

bool MayUseKnownFile(const ManifestEntry& entry) { return entry.sha256 && !IsConfigEntry(entry.path); }

void KnownBases::Gather(const std::wstring& directory, InstallRecord& record,
                        const std::vector<std::array<uint8_t, 32>>& wanted, const std::vector<PendingFile>& pending) {
    files_.clear();
    if (wanted.empty()) return;
    const PendingKeys keys(pending);
    const auto consider = [&](std::string_view recordPath, const RecordedFile& recorded, bool current) {
        if (recorded.size <= 0 || !std::binary_search(wanted.begin(), wanted.end(), recorded.sha256, HashLess)) return;
        std::wstring path = DecodeUtf8(recordPath);
        if (!IsSafeRelativePath(path) || IsConfigEntry(path)) return;
        std::wstring key = LocalFileKey(path);
        if (keys.part.count(key) || IsRecordKey(key)) return;
        std::wstring localPath = LocalPathFor(directory, path);
        if (!current) {
            // Left stale by this run (a file the release no longer lists, say): only as recorded
            // does it still hold the recorded bytes, as far as the run can tell without reading it.
            const LocalFacts local = QueryLocalFacts(localPath);
            if (local.size != recorded.size || local.writeTime != recorded.writeTime) return;
        }
        const bool replaced = keys.local.count(key) > 0;
        files_.push_back(Item{recorded.sha256, KnownFile{std::move(path), std::move(localPath), std::move(key),
                                                         recorded.size, replaced}});
    };
    record.ForEachCurrent([&](std::string_view path, const RecordedFile& file) { consider(path, file, true); });
    record.ForEachStale([&](std::string_view path, const RecordedFile& file) { consider(path, file, false); });
    // A file that stays in place is the better source: it asks nothing of the order of the work.
    std::stable_sort(files_.begin(), files_.end(), [](const Item& a, const Item& b) {
        return a.sha256 != b.sha256 ? a.sha256 < b.sha256 : !a.file.pending && b.file.pending;
    });
}

const KnownFile* KnownBases::Find(const std::array<uint8_t, 32>& sha256, std::optional<int64_t> size) const {
    auto at = std::lower_bound(files_.begin(), files_.end(), sha256,
                               [](const Item& item, const std::array<uint8_t, 32>& hash) { return item.sha256 < hash; });
    for (; at != files_.end() && at->sha256 == sha256; ++at) {
        if (!size || at->file.size == *size) return &at->file;
    }
    return nullptr;
}

void ChooseCopies(const std::wstring& directory, InstallRecord& record, std::vector<PendingFile>& pending) {
    const auto wanted = Wanted(pending, [](const PendingFile& file, std::vector<std::array<uint8_t, 32>>& out) {
        if (MayUseKnownFile(*file.entry) && file.entry->size > 0) out.push_back(*file.entry->sha256);
    });
    KnownBases known;
    known.Gather(directory, record, wanted, pending);
    if (known.empty()) return;
    for (PendingFile& file : pending) {
        if (!MayUseKnownFile(*file.entry)) continue;
        const KnownFile* source = known.Find(*file.entry->sha256, file.entry->size);
        if (source && source->key != LocalFileKey(file.entry->path)) file.copyFrom = *source;
    }
}

void ChooseOtherBases(const std::wstring& directory, InstallRecord& record, const DeltaIndex& index,
                      std::vector<PendingFile>& pending) {
    const auto wanted = Wanted(pending, [&index](const PendingFile& file, std::vector<std::array<uint8_t, 32>>& out) {
        if (!Unsourced(file)) return;
        const auto [first, last] = index.LinesFor(*file.entry->sha256);
        for (const DeltaIndexEntry* line = first; line != last; ++line) out.push_back(line->baseSha256);
    });
    KnownBases known;
    known.Gather(directory, record, wanted, pending);
    if (known.empty()) return;
    for (PendingFile& file : pending) {
        if (!Unsourced(file) || file.entry->size <= 0) continue;
        const auto [first, last] = index.LinesFor(*file.entry->sha256);
        const DeltaIndexEntry* best = nullptr;
        const KnownFile* bestBase = nullptr;
        for (const DeltaIndexEntry* line = first; line != last; ++line) {
            if (line->size >= static_cast<uint64_t>(file.entry->size) || (best && line->size >= best->size)) continue;
            // The base's size is not in the line: the known file of that hash, whatever its size
            // (the delta's header then checks it).
            const KnownFile* base = known.Find(line->baseSha256);
            if (!base) continue;
            best = line;
            bestBase = base;
        }
        if (best) {
            // The base is the one of the smallest line of either version; its deltas are then
            // tried in the run's order, version 2 first.
            DeltaPreference preference = PreferredDeltas(index, *file.entry, best->baseSha256);
            file.delta = std::move(preference.first);
            file.fallbackDelta = std::move(preference.fallback);
            file.deltaBase = *bestBase;
        }
    }
}

size_t OrderBySources(std::vector<PendingFile>& pending) {
    const size_t count = pending.size();
    std::unordered_map<std::wstring, size_t> byKey;
    std::vector<std::wstring> keys(count);
    for (size_t i = 0; i < count; ++i) {
        keys[i] = LocalFileKey(pending[i].entry->path);
        byKey.emplace(keys[i], i);
    }
    // readers[i]: the pending entry whose old file i reads, which waits for i.
    std::vector<std::vector<size_t>> readers(count);
    std::vector<size_t> waiting(count, 0);  // how many readers of its old file an entry waits for
    bool anyEdge = false;
    for (size_t i = 0; i < count; ++i) {
        const KnownFile* source = pending[i].copyFrom ? &*pending[i].copyFrom
                                  : pending[i].deltaBase ? &*pending[i].deltaBase
                                                         : nullptr;
        if (!source || source->key == keys[i]) continue;
        const auto found = byKey.find(source->key);
        if (found == byKey.end()) continue;
        readers[i].push_back(found->second);
        ++waiting[found->second];
        anyEdge = true;
    }
    if (!anyEdge) return 0;
    // Manifest order wherever the sources allow it: the lowest index of those free to go.
    std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> free;
    for (size_t i = 0; i < count; ++i) {
        if (waiting[i] == 0) free.push(i);
    }
    std::vector<size_t> order;
    order.reserve(count);
    while (!free.empty()) {
        const size_t i = free.top();
        free.pop();
        order.push_back(i);
        for (size_t j : readers[i]) {
            if (--waiting[j] == 0) free.push(j);
        }
    }
    size_t lost = 0;
    std::vector<uint8_t> placed(count, 0);
    for (size_t i : order) placed[i] = 1;
    for (size_t i = 0; i < count; ++i) {
        if (placed[i]) continue;
        // Caught in a cycle (each entry reads one file, so only a cycle is left): it reads no other
        // pending file once its source goes, and so may go last.
        PendingFile& file = pending[i];
        if (file.copyFrom || file.deltaBase) ++lost;
        if (file.deltaBase) {
            file.delta.reset();
            file.fallbackDelta.reset();
        }
        file.copyFrom.reset();
        file.deltaBase.reset();
        order.push_back(i);
    }
    std::vector<PendingFile> ordered;
    ordered.reserve(count);
    for (size_t i : order) ordered.push_back(std::move(pending[i]));
    pending = std::move(ordered);
    return lost;
}

std::string CopyKnownFile(const KnownFile& source, const ManifestEntry& entry, const std::wstring& partPath,
                          ByteCounter* counter) {
    if (!entry.sha256) return "entry without hash";
    // Others may read the source meanwhile (the client, a second launcher); nobody may write it.
    UniqueFile in(::CreateFileW(source.localPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    LARGE_INTEGER size{};
    if (!in || !::GetFileSizeEx(in.get(), &size)) return "source unreadable";
    if (size.QuadPart != entry.size) return "source size " + std::to_string(size.QuadPart);
    UniqueFile part(::CreateFileW(partPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    if (!part) return "part file not created err=" + std::to_string(::GetLastError());
    BodyHash hash;
    if (!hash.Open()) return "hash unavailable";
    const auto buffer = std::make_unique<char[]>(kChunkSize);
    FetchReport report;
    int64_t left = entry.size;
    while (left > 0) {
        const DWORD take = static_cast<DWORD>(std::min<int64_t>(left, kChunkSize));
        DWORD read = 0;
        if (!::ReadFile(in.get(), buffer.get(), take, &read, nullptr) || read != take) return "source unreadable";
        if (!hash.Add(buffer.get(), read)) return "hash unavailable";
        if (!WriteChunk(part.get(), buffer.get(), read, report)) {
            return "part file not written err=" + std::to_string(report.error);
        }
        if (counter) counter->fetch_add(read);
        left -= read;
    }
    std::array<uint8_t, 32> digest{};
    if (!hash.Finish(digest)) return "hash unavailable";
    if (digest != *entry.sha256) return "source hash mismatch";
    // The install record vouches for this file once it is in place: its bytes must be on the disk.
    if (!FlushToDisk(part.get(), report)) return "part file not flushed err=" + std::to_string(report.error);
    return {};
}
