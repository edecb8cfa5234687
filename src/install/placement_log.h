#pragma once
// What the log says of an entry whose placement failed, and the text the player is shown for it.
#include "install/entry_placement.h"
#include "install/formats/manifest.h"
#include "install/wire/fetch_types.h"

#include <string>

// The log lines of a failed move; a failed placement over the running launcher names its step.
void LogMoveFailure(const std::wstring& localPath, const MoveReport& move);

// Logs why a download failed and gives the user's text for it. The server's and the network's faults
// are download errors; a part file that cannot be made or written is the player's disk.
std::wstring LogDownloadFailure(const ManifestEntry& entry, const std::wstring& partPath, const FetchReport& report);
