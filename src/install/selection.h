#pragma once
// Which manifest entries a run downloads, and where each one goes: the rules, apart from the
// thread that applies them.
#include "install/manifest.h"

#include <cstdint>
#include <string>
#include <vector>

// An entry path that cannot lead outside the install directory: no leading separator, no ':'
// (drive, device, stream) and no ".." segment, also none that becomes ".." once the trailing
// dots and spaces Windows drops from a name are dropped.
bool IsSafeRelativePath(const std::wstring& path);
// Ends with ".config", case-sensitive: such a file is only downloaded while it is missing.
bool IsConfigEntry(const std::wstring& path);
// Whether an entry must be downloaded, given its local size (-1 when the attributes could not be read).
bool IsPending(const ManifestEntry& entry, int64_t localSize);

// The pending total: a plain sum that stops at the ends of the 64-bit range.
int64_t AddSizes(int64_t total, int64_t size);
// The selection: the safe entries whose local files are missing or of another size (".config"
// files only while missing), in manifest order, with the sum of their sizes.
std::vector<ManifestEntry> SelectPending(const std::vector<ManifestEntry>& entries, const std::wstring& directory,
                                         int64_t& pendingTotal);

std::wstring LocalPathFor(const std::wstring& directory, const std::wstring& entryPath);
std::wstring PartPathFor(const std::wstring& localPath);
std::wstring FileUrlFor(const std::wstring& baseUrl, const std::wstring& entryPath);
// "Ошибка скачивания: " and the path, cut to fit 511 characters (a 512-character buffer).
std::wstring DownloadErrorText(const std::wstring& entryPath);
