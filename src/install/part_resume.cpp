#include "install/part_resume.h"

#include "install/selection.h"
#include "shared/records.h"
#include "shared/owners.h"
#include "shared/text.h"

#include <windows.h>

#include <cwchar>

namespace {

// The sidecar is a line of a few dozen bytes; anything larger is not one of ours.
constexpr DWORD kLargestSidecar = 4096;

std::string ReadSidecar(const std::wstring& path) {
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::string();
    std::string text(kLargestSidecar, '\0');
    DWORD got = 0;
    if (!::ReadFile(file.get(), text.data(), kLargestSidecar, &got, nullptr)) return std::string();
    text.resize(got);
    return text;
}

}  // namespace

std::wstring ResumeSidecarPath(const std::wstring& partPath) { return partPath + kReservedTempSuffix; }

bool KeepsResumeSidecar(const ManifestEntry& entry) {
    return !entry.sha256 && entry.size >= kLeastResumedUnhashedSize;
}

void WriteResumeSidecar(const std::wstring& sidecarPath, int64_t listedSize, const std::wstring& validator) {
    if (validator.empty()) {
        ::DeleteFileW(sidecarPath.c_str());
        return;
    }
    const std::string text = std::to_string(listedSize) + " " + EncodeUtf8(validator) + "\n";
    UniqueFile file(::CreateFileW(sidecarPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    if (!file) return;  // without it the next run starts this file afresh, nothing worse
    DWORD written = 0;
    ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::wstring ParseResumeSidecar(const std::string& text, int64_t listedSize) {
    const std::string prefix = std::to_string(listedSize) + " ";
    if (text.size() <= prefix.size() + 1 || text.compare(0, prefix.size(), prefix) != 0 || text.back() != '\n') {
        return std::wstring();
    }
    const std::string validator = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    // One line of visible text: a header value, and nothing that could end the request's headers.
    for (const unsigned char c : validator) {
        if (c < 0x20 || c == 0x7F) return std::wstring();
    }
    return DecodeUtf8(validator);
}

PartStart StalePartStart(const ManifestEntry& entry, const std::wstring& partPath,
                         const std::vector<ManifestEntry>& entries) {
    PartStart start;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(partPath.c_str(), GetFileExInfoStandard, &data)) return start;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return start;
    const int64_t size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    if (size <= 0 || size >= entry.size) return start;
    // That name is another entry's own file, not a part file of ours.
    if (IsPartFileListed(entries, entry.path)) return start;
    if (!entry.sha256) {
        if (!KeepsResumeSidecar(entry)) return start;
        start.ifRange = ParseResumeSidecar(ReadSidecar(ResumeSidecarPath(partPath)), entry.size);
        if (start.ifRange.empty()) return start;
    }
    start.keep = static_cast<unsigned long long>(size);
    return start;
}
