#pragma once
// The manifest a run works from: fetched, and with keys built in accepted only when one of them
// signed it, it has not expired and it is not older than the release this folder accepted last.
#include "install/formats/install_record.h"
#include "install/formats/manifest.h"
#include "install/run_texts.h"

#include <cstdint>
#include <string>
#include <vector>

// A refused manifest is reported to the player exactly as one that could not be fetched: logs
// logLine and gives that text.
std::wstring RefuseManifest(const std::wstring& logLine);

// The manifest's entries, and for a keyed build its version (0 for a release without one); the
// run's error, with its log line written, when it cannot be had or is refused.
RunError FetchManifest(const std::wstring& baseUrl, std::vector<ManifestEntry>& entries, uint64_t& version);

// For a keyed build, the newest release accepted here binds: an older version is refused (a server
// broken into could serve any older signed release), an equal or newer one becomes the record's.
RunError AcceptVersion(uint64_t version, InstallRecord& record);
