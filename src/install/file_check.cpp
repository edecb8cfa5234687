#include "install/file_check.h"

#include "install/install_state.h"
#include "install/write_stage.h"
#include "shared/owners.h"

#include <windows.h>

#include <memory>

LocalFacts QueryLocalFacts(const std::wstring& localPath) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(localPath.c_str(), GetFileExInfoStandard, &data)) return LocalFacts{};
    LocalFacts facts;
    facts.size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    facts.writeTime = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                      data.ftLastWriteTime.dwLowDateTime;
    return facts;
}

HashedJudgement JudgeHashedEntry(const ManifestEntry& entry, const LocalFacts& local, const RecordedFile* recorded,
                                 bool verifyAll) {
    if (local.size < 0 || local.size != entry.size) return HashedJudgement::Pending;
    if (verifyAll || !recorded || recorded->size != local.size || recorded->writeTime != local.writeTime) {
        return HashedJudgement::HashFirst;
    }
    // The record saw these very bytes: their hash decides without reading them again.
    return entry.sha256 && recorded->sha256 == *entry.sha256 ? HashedJudgement::UpToDate : HashedJudgement::Pending;
}

bool HashLocalFile(const std::wstring& localPath, std::array<uint8_t, 32>& digest, const wchar_t*& failedCall,
                   unsigned long& error) {
    // Shared for reading only: a file that another program is writing is not checked now.
    UniqueFile file(::CreateFileW(localPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        failedCall = L"CreateFileW";
        error = ::GetLastError();
        return false;
    }
    BodyHash hash;
    FetchReport report;
    const auto hashFailed = [&] {
        hash.Report(report);
        failedCall = report.failedCall;
        error = report.error;
        return false;
    };
    if (!hash.Open()) return hashFailed();
    const auto buffer = std::make_unique<char[]>(kHashBufferSize);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), buffer.get(), kHashBufferSize, &read, nullptr)) {
            failedCall = L"ReadFile";
            error = ::GetLastError();
            return false;
        }
        if (read == 0) break;
        if (!hash.Add(buffer.get(), read)) return hashFailed();
        AddDownloadedBytes(read);
    }
    if (!hash.Finish(digest)) return hashFailed();
    return true;
}
