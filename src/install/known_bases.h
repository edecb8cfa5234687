#pragma once
// Files the run knows by their hash, wherever they lie in the install folder: the install record's
// files whose size and time are still the recorded ones, and those this run just hashed. A pending
// entry whose bytes one of them already holds (a moved or renamed file, a second copy) is made by
// copying it locally, checked by the hash; one whose new bytes the delta index lists from any of
// them (a file split off another, or moved and changed) is made from that file's delta. Since the
// run replaces files as it goes, the work is ordered so that a file is read before it is replaced.
// A ".config" file is never a source nor a base: the player may have changed it.
#include "install/delta_choice.h"
#include "install/formats/install_record.h"
#include "install/formats/manifest.h"
#include "install/wire/fetch_types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PendingFile;

// A local file the run knows the bytes of.
struct KnownFile {
    std::wstring path;       // as the record writes it (the manifest's spelling), for the log
    std::wstring localPath;  // in the install folder
    std::wstring key;        // LocalFileKey of path
    int64_t size = 0;
    bool pending = false;    // a pending entry of the run replaces it
};

// Known files by hash, only those whose hash a run asked for.
class KnownBases {
public:
    // Adds the record's files (not ".config", not a pending entry's part file, of a safe path)
    // whose hash is one of wanted (sorted) and that are still as recorded: current in the record
    // (confirmed or hashed by this run), or stale with the recorded size and time on disk.
    void Gather(const std::wstring& directory, InstallRecord& record, const std::vector<std::array<uint8_t, 32>>& wanted,
                const std::vector<PendingFile>& pending);
    // A file of that hash (and size, when given), one that no pending entry replaces where there
    // is one; or null.
    const KnownFile* Find(const std::array<uint8_t, 32>& sha256, std::optional<int64_t> size = std::nullopt) const;
    bool empty() const { return files_.empty(); }

private:
    struct Item {
        std::array<uint8_t, 32> sha256;
        KnownFile file;
    };
    std::vector<Item> files_;  // sorted by hash once gathered
};

// Whether a pending entry may be made from a known file: hashed, not a ".config" one.
bool MayUseKnownFile(const ManifestEntry& entry);

// Gives every pending entry whose exact bytes a known file holds that file to copy (copyFrom).
void ChooseCopies(const std::wstring& directory, InstallRecord& record, std::vector<PendingFile>& pending);

// Gives every pending entry without a copy or a delta of its own path's bytes the known file
// (any path's) of the smallest delta the index lists to the entry's bytes, when smaller than the
// file, and that base's deltas: version 2 first, version 1 as its fallback.
void ChooseOtherBases(const std::wstring& directory, InstallRecord& record, const DeltaIndex& index,
                      std::vector<PendingFile>& pending);

// Puts the pending entries in the order their sources need: an entry read from another pending
// entry's old file comes before that entry is replaced, otherwise manifest order. Entries caught in
// a cycle (two files that trade places) lose their choice of another path's file and come last.
// Returns how many lost it.
size_t OrderBySources(std::vector<PendingFile>& pending);

// Copies source into partPath (created afresh), counting the bytes into *counter, and checks the
// result against the entry's size and hash, flushed to the disk. Empty on success; otherwise why
// not (the source is gone, unreadable, or has other bytes than the record says), and the caller
// fetches the file instead.
std::string CopyKnownFile(const KnownFile& source, const ManifestEntry& entry, const std::wstring& partPath,
                          ByteCounter* counter);
