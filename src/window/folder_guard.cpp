#include "window/folder_guard.h"

#include "shared/owners.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iterator>

namespace {

constexpr wchar_t kGuardPrefix[] = L"Local\\Orvex-Launcher folder ";
constexpr wchar_t kWindowSuffix[] = L" window";
constexpr wchar_t kComeForwardName[] = L"Orvex-Launcher come forward";
// How long a second start waits for the holder's window to exist (the holder of an update
// takes the guard before it makes its window).
constexpr DWORD kHolderWindowWaitMs = 10000;

// What a guard's shared memory holds: the holder's window and process.
struct HolderRecord {
    uint64_t window;
    uint32_t processId;
};

struct HeldGuard {
    std::wstring name;
    UniqueHandle mutex;     // owned by the main thread
    UniqueHandle mapping;   // the HolderRecord
    HolderRecord* record = nullptr;
    HWND window = nullptr;
};
HeldGuard& held = *new HeldGuard();

std::wstring FullPath(const std::wstring& path) {
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return path;
    full.resize(length);
    return full;
}

// The long name of the longest leading part of path that exists, followed by the rest unchanged
// (a first install's folder need not exist yet).
std::wstring LongNames(const std::wstring& path) {
    std::wstring head = path, tail;
    for (;;) {
        const DWORD needed = ::GetLongPathNameW(head.c_str(), nullptr, 0);
        if (needed != 0) {
            std::wstring longName(needed, L'\0');
            const DWORD length = ::GetLongPathNameW(head.c_str(), longName.data(), needed);
            if (length != 0 && length < needed) {
                longName.resize(length);
                return longName + tail;
            }
        }
        const size_t separator = head.find_last_of(L'\\');
        if (separator == std::wstring::npos || separator == 0) return path;
        tail = head.substr(separator) + tail;
        head.resize(separator);
        if (!head.empty() && head.back() == L':') head += L'\\';  // "C:" alone is the drive's current folder
        if (head.size() <= 3) return path;
    }
}

std::wstring UpperCase(const std::wstring& text) {
    if (text.empty()) return text;
    std::wstring upper(text.size(), L'\0');
    const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(), static_cast<int>(text.size()),
                                       upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
    if (length <= 0) return text;
    upper.resize(length);
    return upper;
}

void WriteHolder() {
    if (!held.record) return;
    held.record->window = reinterpret_cast<uintptr_t>(held.window);
    held.record->processId = ::GetCurrentProcessId();
}

void LetGo() {
    if (held.record) ::UnmapViewOfFile(held.record);
    held.record = nullptr;
    held.mapping.reset();
    if (held.mutex) ::ReleaseMutex(held.mutex.get());
    held.mutex.reset();
    held.name.clear();
}

void Hold(const std::wstring& name, UniqueHandle mutex) {
    LetGo();
    held.name = name;
    held.mutex = std::move(mutex);
    const std::wstring mappingName = name + kWindowSuffix;
    held.mapping.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(HolderRecord),
                                            mappingName.c_str()));
    if (held.mapping) {
        held.record = static_cast<HolderRecord*>(::MapViewOfFile(held.mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
    }
    WriteHolder();
}

// The holder's window as its shared memory names it, once it has one.
bool ReadHolder(const std::wstring& name, HolderRecord& out) {
    const std::wstring mappingName = name + kWindowSuffix;
    UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, mappingName.c_str()));
    if (!mapping) return false;
    const void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, sizeof(HolderRecord));
    if (!view) return false;
    std::memcpy(&out, view, sizeof out);
    ::UnmapViewOfFile(view);
    return out.window != 0;
}

UINT ComeForwardMessage() {
    static const UINT message = ::RegisterWindowMessageW(kComeForwardName);
    return message;
}

}  // namespace

std::wstring NormalisedFolder(const std::wstring& folder) {
    std::wstring path = LongNames(FullPath(folder));
    while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return UpperCase(path);
}

std::wstring FolderGuardName(const std::wstring& normalisedFolder) {
    // A kernel object's name may hold any character but the backslash, and at most MAX_PATH of them.
    std::wstring key = normalisedFolder;
    for (wchar_t& c : key) {
        if (c == L'\\') c = L'/';
    }
    const size_t room = MAX_PATH - 1 - (std::size(kGuardPrefix) - 1) - (std::size(kWindowSuffix) - 1);
    if (key.size() > room) {
        // FNV-1a over the UTF-16 units, with the length: a long folder by a fixed-size name.
        uint64_t hash = 14695981039346656037ull;
        for (wchar_t c : normalisedFolder) {
            hash ^= static_cast<uint16_t>(c);
            hash *= 1099511628211ull;
        }
        wchar_t digest[48];
        std::swprintf(digest, std::size(digest), L"#%016llx-%zu", static_cast<unsigned long long>(hash),
                      normalisedFolder.size());
        key = digest;
    }
    return kGuardPrefix + key;
}

bool GuardFolder(const std::wstring& folder) {
    const std::wstring name = FolderGuardName(NormalisedFolder(folder));
    if (held.mutex && name == held.name) return true;
    UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, name.c_str()));
    if (!mutex) return true;  // nothing to guard with: run as before
    const DWORD start = ::GetTickCount();
    for (;;) {
        // Abandoned: its holder ended without letting go, and the folder is free.
        const DWORD wait = ::WaitForSingleObject(mutex.get(), 0);
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
            Hold(name, std::move(mutex));
            return true;
        }
        if (wait != WAIT_TIMEOUT) return true;
        HolderRecord holder{};
        if (ReadHolder(name, holder)) {
            const HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(holder.window));
            DWORD owner = 0;
            if (::IsWindow(window) && ::GetWindowThreadProcessId(window, &owner) && owner == holder.processId) {
                // This start is the player's latest act, so it may hand the foreground on.
                ::AllowSetForegroundWindow(holder.processId);
                ::PostMessageW(window, ComeForwardMessage(), 0, 0);
                return false;
            }
        }
        if (::GetTickCount() - start > kHolderWindowWaitMs) return false;
        ::Sleep(50);
    }
}

void PublishGuardedWindow(HWND window) {
    held.window = window;
    WriteHolder();
}

bool IsComeForwardMessage(UINT message) { return message != 0 && message == ComeForwardMessage(); }

void OnComeForward(HWND window) {
    if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
    ::SetForegroundWindow(window);
}
