/*
 * Compares a local file's size with the manifest, then its size and time with the record, so a
 * file can be settled without reading its bytes.
 */
#include "install/file_check.h"

#include <windows.h>


LocalFacts QueryLocalFacts(const std::wstring& localPath) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(localPath.c_str(), GetFileExInfoStandard, &data)) return LocalFacts{};
    LocalFacts facts;
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined: high 1, low 5 gives
    // 4294967301.
    facts.size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    facts.writeTime = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                      data.ftLastWriteTime.dwLowDateTime;
    return facts;
}

HashedJudgement JudgeHashedEntry(const ManifestEntry& entry, const LocalFacts& local, const RecordedFile* recorded,
                                 bool verifyAll) {
    // The sign test keeps a missing file's -1 from matching an entry size of -1.
    if (local.size < 0 || local.size != entry.size) return HashedJudgement::Pending;
    // An older time counts as a difference too, not just a newer one.
    if (verifyAll || !recorded || recorded->size != local.size || recorded->writeTime != local.writeTime) {
        return HashedJudgement::HashFirst;
    }
    // The record saw these very bytes: their hash decides without reading them again.
    return entry.sha256 && recorded->sha256 == *entry.sha256 ? HashedJudgement::UpToDate : HashedJudgement::Pending;
}
