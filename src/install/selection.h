#pragma once
// Which manifest entries a run downloads, and where each one goes: the rules, apart from the
// thread that applies them.
#include "install/manifest.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// An entry path that can only name a file inside the install directory: no leading separator,
// no ':' (drive, device, stream), no ".." segment (also none that becomes ".." once the trailing
// dots and spaces Windows drops from a name are dropped), no character below U+0020, at most
// 32767 units, and no segment that Windows opens as a device (CON, NUL, COM1.dll, "con .txt").
bool IsSafeRelativePath(const std::wstring& path);
// The name under which Windows knows an entry's local file: '/' as '\\', trailing dots and
// spaces of every segment dropped, segments left empty dropped, letters upper-cased one unit at
// a time. Two entries with equal keys name one file.
std::wstring LocalFileKey(const std::wstring& entryPath);
// Whether a key of LocalFileKey names the reserved "Orvex-Launcher.exe.old" beside the launcher:
// an entry there would be deleted by the next start, or overwrite the image a self-update set aside.
bool IsLauncherAsideKey(std::wstring_view key);
// Ends with ".config", case-sensitive: such a file is only downloaded while it is missing.
bool IsConfigEntry(const std::wstring& path);
// Whether an entry must be downloaded, given its local size (-1 when the attributes could not be
// read): always when missing, otherwise when the size differs (never for an existing ".config").
bool IsPending(const ManifestEntry& entry, int64_t localSize);

// The pending total: a plain sum that stops at the ends of the 64-bit range.
int64_t AddSizes(int64_t total, int64_t size);
// The selection: the safe entries whose local files are missing or of another size (".config"
// files only while missing), in manifest order, with the sum of their sizes. A later entry that
// names the same local file as an earlier safe one is skipped; its path is added to duplicates.
std::vector<ManifestEntry> SelectPending(const std::vector<ManifestEntry>& entries, const std::wstring& directory,
                                         int64_t& pendingTotal, std::vector<std::wstring>& duplicates);

std::wstring LocalPathFor(const std::wstring& directory, const std::wstring& entryPath);
std::wstring PartPathFor(const std::wstring& localPath);
std::wstring FileUrlFor(const std::wstring& baseUrl, const std::wstring& entryPath);
// "Ошибка скачивания: " and the path, cut to fit 511 characters (a 512-character buffer).
std::wstring DownloadErrorText(const std::wstring& entryPath);
