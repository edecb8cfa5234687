#include "install/dropped_files.h"

#include "install/install_state.h"
#include "install/run_texts.h"
#include "install/selection.h"
#include "install/wire/body_hash.h"
#include "install/wire/fetch_types.h"
#include "shared/owners.h"
#include "shared/records.h"
#include "shared/text.h"

#include <windows.h>

#include <memory>
#include <string_view>

namespace {

constexpr std::wstring_view kConfigKeySuffix = L".CONFIG";
constexpr std::wstring_view kPartKeySuffix = L".PART";
constexpr wchar_t kOldCopySuffix[] = L".old";

bool EndsWith(std::wstring_view text, std::wstring_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

enum class Examined { Removed, Kept, Gone, Failed };

bool IsGone(const std::wstring& localPath) {
    if (::GetFileAttributesW(localPath.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Opens the file so that nobody may write it until it is closed, judges it through that handle and
// deletes it through the same handle: what was hashed is exactly what goes. A link or junction in
// the file's place is opened as itself, and kept.
Examined RemoveIfUnchanged(const std::wstring& localPath, const RecordedFile& recorded, DWORD& error) {
    const UniqueFile file(::CreateFileW(localPath.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                                        nullptr));
    if (!file) {
        error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Examined::Gone : Examined::Failed;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.get(), &information)) {
        error = ::GetLastError();
        return Examined::Failed;
    }
    LocalFacts local;
    if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        local.size = static_cast<int64_t>((static_cast<uint64_t>(information.nFileSizeHigh) << 32) |
                                          information.nFileSizeLow);
        local.writeTime = (static_cast<uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
                          information.ftLastWriteTime.dwLowDateTime;
    }
    DroppedBytes verdict = JudgeDroppedBytes(recorded, local, nullptr);
    if (verdict == DroppedBytes::HashFirst) {
        // Size and time as recorded still leave room for bytes changed in place (a tool that sets
        // the time back): a file is read once more before it goes, since a wrong removal costs the
        // player more than the read.
        BodyHash hash;
        if (!hash.Open()) return Examined::Failed;
        const auto buffer = std::make_unique<char[]>(kChunkSize);
        for (;;) {
            DWORD read = 0;
            if (!::ReadFile(file.get(), buffer.get(), kChunkSize, &read, nullptr)) {
                error = ::GetLastError();
                return Examined::Failed;
            }
            if (read == 0) break;
            if (!hash.Add(buffer.get(), read)) return Examined::Failed;
        }
        std::array<uint8_t, 32> digest{};
        if (!hash.Finish(digest)) return Examined::Failed;
        verdict = JudgeDroppedBytes(recorded, local, &digest);
    }
    if (verdict != DroppedBytes::Same) return Examined::Kept;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
        error = ::GetLastError();  // a read-only file among them: the player's wish to keep it
        return Examined::Failed;
    }
    return Examined::Removed;
}

// The record's placed file at recordPath, or null.
const RecordedFile* PlacedFile(const InstallRecord& record, const std::wstring& entryPath) {
    std::string recordPath;
    AssignRecordPath(recordPath, entryPath);
    const RecordedFile* found = record.Find(recordPath);
    return found && found->placed ? found : nullptr;
}

bool IsSeparatorChar(wchar_t c) { return c == L'/' || c == L'\\'; }

// Every file below folder (at entry path prefix), depth first, with the folders after their contents;
// false when something there is a link or junction, or cannot be listed.
bool ListTree(const std::wstring& folder, const std::wstring& prefix, std::vector<std::wstring>& files,
              std::vector<std::wstring>& folders) {
    WIN32_FIND_DATAW found{};
    const UniqueFind find(::FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (!find) return false;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
        const std::wstring path = prefix + L'/' + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!ListTree(folder + L'\\' + name, path, files, folders)) return false;
        } else {
            files.push_back(path);
        }
    } while (::FindNextFileW(find.get(), &found));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return false;
    folders.push_back(prefix);
    return true;
}

// A folder at entryPath made of the launcher's own placed, unchanged files only, removed whole.
bool RemoveOwnFolder(const std::wstring& directory, const std::wstring& entryPath, const InstallRecord& record) {
    std::vector<std::wstring> files, folders;
    if (!ListTree(LocalPathFor(directory, entryPath), entryPath, files, folders)) return false;
    // Every file must be one a run placed before any is touched: a player's file among them keeps the whole folder.
    for (const std::wstring& file : files) {
        if (!PlacedFile(record, file)) return false;
    }
    for (const std::wstring& file : files) {
        DWORD error = 0;
        if (RemoveIfUnchanged(LocalPathFor(directory, file), *PlacedFile(record, file), error) != Examined::Removed) {
            return false;
        }
    }
    for (const std::wstring& folder : folders) {
        if (!::RemoveDirectoryW(LocalPathFor(directory, folder).c_str())) return false;
    }
    return true;
}

DWORD AttributesOf(const std::wstring& localPath) { return ::GetFileAttributesW(localPath.c_str()); }

bool IsPlainFolder(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool IsPlainFile(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

}  // namespace

std::vector<std::wstring> ClearWayForPending(const std::wstring& directory, const std::vector<std::wstring>& pendingPaths,
                                             const InstallRecord& record) {
    std::vector<std::wstring> log;
    for (const std::wstring& path : pendingPaths) {
        // Where the entry's file goes: a folder of ours gives way.
        if (IsPlainFolder(AttributesOf(LocalPathFor(directory, path)))) {
            if (RemoveOwnFolder(directory, path, record)) log.push_back(L"folder removed for a file " + path);
            continue;
        }
        // Where it needs a folder: the parent is the usual case, one query; a file of ours there gives way.
        const size_t lastSeparator = path.find_last_of(L"/\\");
        if (lastSeparator == std::wstring::npos) continue;
        if (IsPlainFolder(AttributesOf(LocalPathFor(directory, path.substr(0, lastSeparator))))) continue;
        for (size_t end = 0; end < lastSeparator; ++end) {
            if (!IsSeparatorChar(path[end + 1])) continue;
            const std::wstring ancestor = path.substr(0, end + 1);
            const std::wstring localAncestor = LocalPathFor(directory, ancestor);
            const DWORD attributes = AttributesOf(localAncestor);
            if (attributes == INVALID_FILE_ATTRIBUTES) break;  // missing: the fetch makes the folders
            if (!IsPlainFile(attributes)) continue;
            const RecordedFile* placed = PlacedFile(record, ancestor);
            DWORD error = 0;
            if (placed && RemoveIfUnchanged(localAncestor, *placed, error) == Examined::Removed) {
                log.push_back(L"file removed for a folder " + ancestor);
            }
            break;
        }
    }
    return log;
}

std::vector<std::wstring> ProtectedKeys(const std::wstring& directory, const std::wstring& runningImage) {
    std::vector<std::wstring> keys = {LocalFileKey(kLauncherCopyName),
                                      LocalFileKey(std::wstring(kLauncherCopyName) + kOldCopySuffix)};
    // The running image compared as a whole path, so that the directory's own spelling counts too.
    const std::wstring directoryKey = LocalFileKey(directory) + L'\\';
    const std::wstring imageKey = LocalFileKey(runningImage);
    if (!runningImage.empty() && imageKey.size() > directoryKey.size() &&
        imageKey.compare(0, directoryKey.size(), directoryKey) == 0) {
        const std::wstring inside = imageKey.substr(directoryKey.size());
        keys.push_back(inside);
        keys.push_back(LocalFileKey(inside + kOldCopySuffix));
    }
    return keys;
}

RecordedKind ClassifyRecordedFile(const std::wstring& path, bool placed,
                                  const std::unordered_set<std::wstring>& listedKeys,
                                  const std::vector<std::wstring>& protectedKeys) {
    const std::wstring key = LocalFileKey(path);
    if (listedKeys.count(key) != 0) return RecordedKind::Listed;
    if (!placed) return RecordedKind::NotPlaced;
    if (key.empty() || !IsSafeRelativePath(path) || IsRecordKey(key) || IsReservedTempName(key) ||
        EndsWith(key, kConfigKeySuffix)) {
        return RecordedKind::Protected;
    }
    for (const std::wstring& protectedKey : protectedKeys) {
        if (key == protectedKey) return RecordedKind::Protected;
    }
    // A part file of a listed entry is a download's, whoever placed a file of that name before.
    if (EndsWith(key, kPartKeySuffix) &&
        listedKeys.count(key.substr(0, key.size() - kPartKeySuffix.size())) != 0) {
        return RecordedKind::Protected;
    }
    return RecordedKind::Dropped;
}

DroppedBytes JudgeDroppedBytes(const RecordedFile& recorded, const LocalFacts& local,
                               const std::array<uint8_t, 32>* digest) {
    if (local.size < 0) return DroppedBytes::Changed;
    if (local.size != recorded.size || local.writeTime != recorded.writeTime) return DroppedBytes::Changed;
    if (!digest) return DroppedBytes::HashFirst;
    return *digest == recorded.sha256 ? DroppedBytes::Same : DroppedBytes::Changed;
}

std::vector<std::wstring> SettleDroppedFiles(const std::wstring& directory, const std::vector<ManifestEntry>& entries,
                                             InstallRecord& record, bool removalAllowed) {
    std::vector<std::wstring> log;
    // Most runs drop nothing: the keys below are made only when a placed file is stale.
    bool anyPlacedStale = false;
    record.ForEachStale([&](std::string_view, const RecordedFile& file) { anyPlacedStale |= file.placed; });
    if (!anyPlacedStale) return log;
    std::unordered_set<std::wstring> listedKeys;
    listedKeys.reserve(entries.size());
    for (const ManifestEntry& entry : entries) listedKeys.insert(LocalFileKey(entry.path));
    const std::vector<std::wstring> protectedKeys = ProtectedKeys(directory, RunningModulePath());
    size_t examined = 0;
    size_t left = 0;
    record.ForEachStale([&](std::string_view recordPath, const RecordedFile& file) {
        const std::wstring path = DecodeUtf8(recordPath);
        if (ClassifyRecordedFile(path, file.placed, listedKeys, protectedKeys) != RecordedKind::Dropped) return;
        if (!removalAllowed) {
            record.Confirm(file);  // still the launcher's to remove, by a run that may
            return;
        }
        const std::wstring localPath = LocalPathFor(directory, path);
        if (examined == kMostDroppedPerRun) {
            // A file already gone leaves the record without a word, and counts nothing.
            if (IsGone(localPath)) return;
            record.Confirm(file);
            ++left;
            return;
        }
        ++examined;
        SetStatusText(kStatusCheckingPrefix + path);
        DWORD error = 0;
        switch (RemoveIfUnchanged(localPath, file, error)) {
            case Examined::Removed: log.push_back(L"dropped file removed " + path); break;
            case Examined::Kept: log.push_back(L"dropped file kept " + path); break;
            case Examined::Failed:
                log.push_back(L"dropped file kept " + path + L" err=" + std::to_wstring(error));
                break;
            case Examined::Gone: --examined; break;  // only files that are there count against the bound
        }
    });
    if (left > 0) log.push_back(L"dropped files left for the next run: " + std::to_wstring(left));
    return log;
}
