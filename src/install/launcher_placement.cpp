#include "install/launcher_placement.h"

#include "install/selection.h"
#include "shared/records.h"
#include "shared/owners.h"
#include "shared/text.h"

#include <windows.h>

#include <cstring>

namespace {

// The headers of a program lie in its first page.
constexpr DWORD kHeaderBytes = 4096;
constexpr size_t kPeSignatureOffset = 0x3C;  // where the DOS header keeps the offset of "PE\0\0"
constexpr size_t kFileHeaderBytes = 20;      // the COFF header after the signature
constexpr size_t kSubsystemOffset = 68;      // in the optional header, PE32 and PE32+ alike

uint16_t Read16(std::string_view bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

uint32_t Read32(std::string_view bytes, size_t at) {
    return Read16(bytes, at) | (static_cast<uint32_t>(Read16(bytes, at + 2)) << 16);
}

// The machine of the running launcher's own image, as its headers in memory give it.
uint16_t OwnMachine() {
    const auto* base = reinterpret_cast<const uint8_t*>(::GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return nt->FileHeader.Machine;
}

}  // namespace

bool IsLauncherImageHeader(std::string_view header, uint16_t machine) {
    if (header.size() < kPeSignatureOffset + 4 || header.substr(0, 2) != "MZ") return false;
    const size_t pe = Read32(header, kPeSignatureOffset);
    const size_t optional = pe + 4 + kFileHeaderBytes;
    if (pe >= header.size() || header.size() - pe < 4 + kFileHeaderBytes + kSubsystemOffset + 2) return false;
    if (header.substr(pe, 4) != std::string_view("PE\0\0", 4)) return false;
    return Read16(header, pe + 4) == machine && Read16(header, optional) == IMAGE_NT_OPTIONAL_HDR64_MAGIC &&
           Read16(header, optional + kSubsystemOffset) == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

bool IsLauncherOfOwnKind(const std::wstring& path) {
    const UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    std::string header(kHeaderBytes, '\0');
    DWORD read = 0;
    if (!::ReadFile(file.get(), header.data(), kHeaderBytes, &read, nullptr)) return false;
    header.resize(read);
    return IsLauncherImageHeader(header, OwnMachine());
}


std::wstring LauncherAsidePath(const std::wstring& runningLauncher) {
    return JoinPath(ParentFolder(runningLauncher), kLauncherAsideName);
}

bool NamesRunningLauncher(const std::wstring& localPath, const std::wstring& runningLauncher) {
    // Without the empty test, a path whose key is empty, such as ".", would match an unknown
    // launcher.
    return !runningLauncher.empty() && LocalFileKey(localPath) == LocalFileKey(runningLauncher);
}

LauncherPlacement PlaceOverRunningLauncher(const std::wstring& partPath, const std::wstring& localPath,
                                           const std::wstring& asidePath) {
    LauncherPlacement result;
    if (!::MoveFileExW(localPath.c_str(), asidePath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        result.failedStep = L"set-aside";
        result.error = ::GetLastError();
        return result;
    }
    if (::MoveFileExW(partPath.c_str(), localPath.c_str(), MOVEFILE_REPLACE_EXISTING)) return result;
    result.failedStep = L"place";
    result.error = ::GetLastError();
    // Whatever the failed move may have left at localPath gives way to the launcher that runs.
    if (!::MoveFileExW(asidePath.c_str(), localPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        result.putBack = false;
        result.putBackError = ::GetLastError();
        result.copiedBack = ::CopyFileW(asidePath.c_str(), localPath.c_str(), FALSE) != FALSE;
        if (!result.copiedBack) result.copyBackError = ::GetLastError();
    }
    return result;
}
