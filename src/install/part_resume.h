#pragma once
// A part file that a run left behind (the window closed, the process killed, the power lost),
// taken up by the next run instead of fetched again from byte 0: a hashed entry's part always, as
// its hash decides at the end; an unhashed one's only with the validator of the answer its bytes
// came from, kept in a sidecar beside it.
#include "install/formats/manifest.h"
#include "install/wire/fetch_types.h"

#include <cstdint>
#include <string>
#include <vector>

// An unhashed file smaller than this starts afresh after a break: its sidecar would cost more
// than the bytes it saves.
inline constexpr int64_t kLeastResumedUnhashedSize = int64_t{1} << 20;

// The sidecar of a part file: "<leaf>.part.orvex-tmp", a reserved name no entry can take.
std::wstring ResumeSidecarPath(const std::wstring& partPath);

// Whether the sidecar is worth keeping for this entry: unhashed and large enough.
bool KeepsResumeSidecar(const ManifestEntry& entry);

// Writes "<listed size> <validator>" into the sidecar (or removes it when there is no validator).
void WriteResumeSidecar(const std::wstring& sidecarPath, int64_t listedSize, const std::wstring& validator);

// The sidecar's text, read back: the validator when it names this listed size, else empty.
std::wstring ParseResumeSidecar(const std::string& text, int64_t listedSize);

// Where this entry's download starts given what an earlier run left: the bytes of its part file
// to keep (shorter than the listed size, and never when the part file's name is a listed entry's
// own file) and the validator for them; keep 0 when there is nothing to take up.
PartStart StalePartStart(const ManifestEntry& entry, const std::wstring& partPath,
                         const std::vector<ManifestEntry>& entries);
