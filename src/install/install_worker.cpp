#include "install/install_worker.h"

#include "app/log.h"
#include "build_config.h"
#include "install/delta_choice.h"
#include "install/dropped_files.h"
#include "install/entry_placement.h"
#include "install/file_check.h"
#include "install/formats/install_record.h"
#include "install/formats/manifest_keys.h"
#include "install/install_state.h"
#include "install/known_bases.h"
#include "install/manifest_fetch.h"
#include "install/memory_reserve.h"
#include "install/placement_log.h"
#include "install/run_texts.h"
#include "install/selection.h"
#include "install/selection_log.h"
#include "install/wire/body_hash.h"
#include "shared/text.h"

#include <shlobj.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// What every step of one run reads and writes.
struct Run {
    Run(const std::wstring& url, const std::wstring& folder, bool all) : baseUrl(url), directory(folder), verifyAll(all) {}

    const std::wstring& baseUrl;
    const std::wstring& directory;
    bool verifyAll = false;
    std::vector<ManifestEntry> entries;
    InstallRecord record;
    RecordLoad load = RecordLoad::Missing;
    std::vector<PendingFile> pending;
    std::optional<size_t> client;    // the entry that places Orvex.exe, as the selection found it
    std::optional<size_t> launcher;  // the entry that places Orvex-Launcher.exe, likewise
    bool launcherPlaced = false;     // this run moved that entry's file into place
    bool removalAllowed = false;     // the manifest proves what it dropped (AcceptVersion)
};

// A hashed file just moved into place, as the record keeps it: the hash of the bytes written (the
// listed one, or the fetch would have failed), and the size and time it has now.
void RecordPlaced(InstallRecord& record, const ManifestEntry& entry, const std::wstring& localPath) {
    if (!entry.sha256 || IsConfigEntry(entry.path)) return;
    const LocalFacts local = QueryLocalFacts(localPath);
    if (local.size != entry.size) return;
    std::string recordPath;
    AssignRecordPath(recordPath, entry.path);
    record.Put(recordPath, RecordedFile{local.size, local.writeTime, *entry.sha256, true});
}

// What the pending files cost on the wire: a delta's size where one was chosen, the file's otherwise.
int64_t WireTotal(const std::vector<PendingFile>& pending) {
    int64_t total = 0;
    for (const PendingFile& file : pending) {
        total = AddSizes(total, file.delta ? static_cast<int64_t>(file.delta->size) : file.entry->size);
    }
    return total;
}

// Files whose bytes lie in the folder already (moved, renamed, a second copy) are copied locally.
// The index is worth a request only when some other pending file may be patched; then each such
// file gets the delta from its own bytes to the entry's, if one is listed, or else from a file the
// run knows elsewhere. The work is then ordered so that every file is read before it is replaced.
void ChooseSources(Run& run) {
    std::vector<PendingFile>& pending = run.pending;
    ChooseCopies(run.directory, run.record, pending);
    const bool anyKnown = run.record.size() > 0;
    const bool worthAsking = std::any_of(pending.begin(), pending.end(), [anyKnown](const PendingFile& file) {
        return !file.copyFrom && (MayBePatched(*file.entry, file.localSha256) ||
                                  (anyKnown && MayUseKnownFile(*file.entry)));
    });
    if (worthAsking) {
        std::wstring problem;
        const DeltaIndex index = FetchDeltaIndex(run.baseUrl, problem);
        if (!problem.empty()) WriteLog(L"%s", problem.c_str());
        if (!index.empty()) {
            for (PendingFile& file : pending) {
                if (file.copyFrom || !MayBePatched(*file.entry, file.localSha256)) continue;
                // The compressed version 2 delta first, the version 1 one when it fails or is not listed.
                DeltaPreference preference = PreferredDeltas(index, *file.entry, *file.localSha256);
                file.delta = std::move(preference.first);
                file.fallbackDelta = std::move(preference.fallback);
            }
            ChooseOtherBases(run.directory, run.record, index, pending);
        }
    }
    if (const size_t lost = OrderBySources(pending)) {
        WriteLog(L"local sources given up: %zu files trade places", lost);
    }
}

// Hashes the candidates whose bytes decide, in manifest order, and records what it finds; the
// pending entries are those that remain. The status line names the file being checked, and the
// counters count the bytes checked of the bytes to check.
std::vector<PendingFile> CheckCandidates(Run& run, const Selection& selection) {
    const std::vector<ManifestEntry>& entries = run.entries;
    const std::wstring& directory = run.directory;
    InstallRecord& record = run.record;
    std::vector<PendingFile> pending;
    pending.reserve(selection.candidates.size());
    size_t checked = 0;
    size_t differing = 0;
    if (selection.hashTotal > 0) StartCounting(selection.hashTotal);
    std::string recordPath;
    for (const Candidate& candidate : selection.candidates) {
        const ManifestEntry& entry = entries[candidate.entry];
        std::optional<std::array<uint8_t, 32>> localSha256 = candidate.localSha256;
        if (candidate.hashFirst) {
            SetStatusText(kStatusCheckingPrefix + entry.path);
            const std::wstring localPath = LocalPathFor(directory, entry.path);
            std::array<uint8_t, 32> digest{};
            ++checked;
            // Only bytes that were hashed count, as only bytes on disk count for a download.
            if (HashFile(localPath, digest, [](unsigned long size) { AddDownloadedBytes(size); })) {
                // The time is the one seen before reading: a write meanwhile gives the file a later one.
                AssignRecordPath(recordPath, entry.path);
                record.Put(recordPath, RecordedFile{candidate.local.size, candidate.local.writeTime, digest});
                if (digest == *entry.sha256) continue;
                localSha256 = digest;
            } else {
                WriteLog(L"check failed %s err=%lu", localPath.c_str(), static_cast<unsigned long>(::GetLastError()));
            }
            ++differing;
        }
        pending.push_back(PendingFile{&entry, localSha256, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    }
    if (checked > 0) {
        WriteLog(L"checked files=%zu bytes=%lld differ=%zu", checked, static_cast<long long>(selection.hashTotal),
                 differing);
    }
    return pending;
}

// The record goes back to disk when the run changed it, or when what stood in its place was not a
// record of ours.
void SaveRecordIfChanged(const Run& run) {
    if (!run.record.changed() && (run.load == RecordLoad::Read || run.load == RecordLoad::Missing)) return;
    const wchar_t* failedCall = L"";
    unsigned long error = 0;
    if (!SaveInstallRecord(run.directory, run.record, failedCall, error)) {
        WriteLog(L"install record not saved: %s failed err=%lu", failedCall, error);
    }
}


// Fetches and accepts the manifest, reads the record, selects and checks: what the run will place,
// in run.pending.
RunError Prepare(Run& run) {
    // Read once, from the start of the run, on a thread of its own while the manifest arrives.
    RecordReader reader(run.directory);
    ManifestFacts facts;
    if (RunError error = FetchManifest(run.baseUrl, run.entries, facts)) return error;
    run.load = reader.Take(run.record);
    LogRecordLoad(run.load);
    if (RunError error = AcceptVersion(facts, run.record, run.removalAllowed)) return error;
    run.record.MarkAllStale();
    const Selection selection = SelectCandidates(run.entries, run.directory, run.record, run.verifyAll);
    run.client = selection.client;
    run.launcher = selection.launcher;
    LogSkipped(selection.skipped);
    LogSkipped(L"reserved name", selection.reserved);
    run.pending = CheckCandidates(run, selection);
    ChooseSources(run);
    const int64_t pendingTotal = WireTotal(run.pending);
    StartCounting(pendingTotal);
    WriteLog(L"manifest files=%zu pending=%zu total=%lld", run.entries.size(), run.pending.size(),
             static_cast<long long>(pendingTotal));
    return std::nullopt;
}

void LogLauncherRefused(const std::wstring& path) {
    WriteLog(L"launcher refused %s: not a Windows program of this launcher's kind", path.c_str());
}

bool LauncherNotSetAside(const MoveReport& move) {
    return move.launcher && move.launcher->failedStep && std::wstring_view(move.launcher->failedStep) == L"set-aside";
}

using DeltaPair = std::tuple<std::array<uint8_t, 32>, std::array<uint8_t, 32>, uint32_t>;

DeltaPair PairOf(const DeltaIndexEntry& delta) { return DeltaPair{delta.baseSha256, delta.targetSha256, delta.version}; }

// Brings pending file number (of count) into place, by its delta where one was chosen and has not
// failed already in this run (a delta refused once is never tried again), else whole; logs what
// happened and records what was placed. The run's error when it fails.
RunError PlacePendingFile(Run& run, const PlacementSite& site, const PendingFile& file, size_t number, size_t count,
                          std::set<DeltaPair>& failedDeltas) {
    const ManifestEntry& entry = *file.entry;
    SetStatusText(kStatusDownloadingPrefix + entry.path);
    const DeltaIndexEntry* delta = file.delta && !failedDeltas.count(PairOf(*file.delta)) ? &*file.delta : nullptr;
    const DeltaIndexEntry* fallback =
        file.fallbackDelta && !failedDeltas.count(PairOf(*file.fallbackDelta)) ? &*file.fallbackDelta : nullptr;
    if (file.delta && !delta) {
        // That delta failed already for another path: this file costs its fallback's size or its
        // whole size instead.
        delta = std::exchange(fallback, nullptr);
        AddToTotalBytes((delta ? static_cast<int64_t>(delta->size) : entry.size) - static_cast<int64_t>(file.delta->size));
    }
    if (delta && file.deltaBase) {
        WriteLog(L"[%zu/%zu] %s (%lld) delta %lld base %s", number, count, entry.path.c_str(),
                 static_cast<long long>(entry.size), static_cast<long long>(delta->size), file.deltaBase->path.c_str());
    } else if (delta) {
        WriteLog(L"[%zu/%zu] %s (%lld) delta %lld", number, count, entry.path.c_str(),
                 static_cast<long long>(entry.size), static_cast<long long>(delta->size));
    } else {
        WriteLog(L"[%zu/%zu] %s (%lld)", number, count, entry.path.c_str(), static_cast<long long>(entry.size));
    }
    const EntryPlacement placement =
        PlaceEntry(site, entry, delta, fallback, file.deltaBase ? &*file.deltaBase : nullptr, file.copyFrom ? &*file.copyFrom : nullptr);
    if (placement.copyRefused) {
        WriteLog(L"copy failed %s from %s %s", entry.path.c_str(), file.copyFrom->path.c_str(),
                 DecodeUtf8(*placement.copyRefused).c_str());
    } else if (file.copyFrom && placement.outcome == Outcome::Placed) {
        WriteLog(L"copied %s from %s", entry.path.c_str(), file.copyFrom->path.c_str());
    }
    if (placement.deltaRefused) {
        WriteLog(L"delta failed %s %s", entry.path.c_str(), DecodeUtf8(*placement.deltaRefused).c_str());
        failedDeltas.insert(PairOf(*delta));
    }
    if (placement.fallbackRefused) {
        WriteLog(L"delta failed %s %s", entry.path.c_str(), DecodeUtf8(*placement.fallbackRefused).c_str());
        failedDeltas.insert(PairOf(*fallback));
    }
    switch (placement.outcome) {
        case Outcome::DownloadFailed: return LogDownloadFailure(entry, placement.partPath, placement.fetch);
        case Outcome::MoveFailed:
            // The running launcher stays when the release's cannot take over: the rest of the run
            // and the client's start need no new launcher, and a later start tries again.
            if (placement.move.launcherRefused) {
                LogLauncherRefused(placement.localPath);
                return std::nullopt;
            }
            if (LauncherNotSetAside(placement.move)) {
                WriteLog(L"launcher left for a later start %s: the running copy cannot be set aside as %s err=%lu",
                         kLauncherCopyName, kLauncherAsideName, placement.move.launcher->error);
                return std::nullopt;
            }
            LogMoveFailure(placement.localPath, placement.move);
            return kErrorMovePrefix + entry.path;
        case Outcome::Placed: break;
    }
    RecordPlaced(run.record, entry, placement.localPath);
    if (placement.move.launcher) {
        // The run goes on: the release's launcher takes over at the next start.
        WriteLog(L"launcher placed %s, running copy set aside as %s", placement.localPath.c_str(),
                 placement.move.asidePath.c_str());
    }
    if (run.launcher && &entry == &run.entries[*run.launcher]) run.launcherPlaced = true;
    return std::nullopt;
}

// Downloads the pending entries in manifest order; the first one that fails ends the run.
RunError PlacePending(Run& run) {
    ::SHCreateDirectoryExW(nullptr, run.directory.c_str(), nullptr);  // a failure shows in the first download
    const std::wstring runningLauncher = RunningModulePath();
    const PlacementSite site{run.baseUrl, run.directory, run.entries, runningLauncher};
    std::set<DeltaPair> failedDeltas;
    if (run.removalAllowed) {
        // A release that made a file of a folder, or a folder of a file, would otherwise fail every
        // run: removal of what it dropped waits for a run that succeeds.
        std::vector<std::wstring> paths;
        paths.reserve(run.pending.size());
        for (const PendingFile& file : run.pending) paths.push_back(file.entry->path);
        for (const std::wstring& line : ClearWayForPending(run.directory, paths, run.record)) {
            WriteLog(L"%s", line.c_str());
        }
    }
    for (size_t i = 0; i < run.pending.size(); ++i) {
        RunError error;
        // A download that cannot get the memory it needs fails as a download, not the process.
        try {
            error = PlacePendingFile(run, site, run.pending[i], i + 1, run.pending.size(), failedDeltas);
        } catch (const std::bad_alloc&) {
            WriteLog(L"out of memory %s", run.pending[i].entry->path.c_str());
            return DownloadErrorText(run.pending[i].entry->path);
        }
        if (error) return error;
    }
    WriteLog(L"worker done");
    return std::nullopt;
}

// What the window may do once the run is over. A keyed build starts only a client its release lists
// (a signed manifest lists every file with its hash), and in place once the run has succeeded (found as the record holds it,
// hashed, or placed). Likewise the self-copy leaves alone a launcher the release lists with a hash
// (once the run has succeeded it is the release's own: as recorded, hashed, or placed); one listed
// by its size alone counts only when this run placed it.
void SettleClientAndLauncher(const Run& run) {
    const bool keyed = !BuiltInManifestKeys().empty();
    installState.clientMayStart = !keyed || (run.client && run.entries[*run.client].sha256);
    installState.launcherFromRelease = run.launcherPlaced || (run.launcher && run.entries[*run.launcher].sha256);
    if (installState.launcherFromRelease) {
        // Only a launcher that can run may take the setup file's place; else the setup file is copied.
        const std::wstring launcherPath = JoinPath(run.directory, kLauncherCopyName);
        if (!IsLauncherOfOwnKind(launcherPath)) {
            installState.launcherFromRelease = false;
            LogLauncherRefused(launcherPath);
        }
    }
}

// The run's ending, whether the placing failed or not.
void EndRun(Run& run, const RunError& error) {
    SettleClientAndLauncher(run);
    // Files this release no longer lists go only once it is wholly in place.
    for (const std::wstring& line : SettleDroppedFiles(run.directory, run.entries, run.record, !error && run.removalAllowed)) {
        WriteLog(L"%s", line.c_str());
    }
    SaveRecordIfChanged(run);
    if (!error && !installState.clientMayStart) WriteLog(L"client not listed %s", kClientExeName);
}

RunError FetchSelectAndPlace(const std::wstring& baseUrl, const std::wstring& directory, bool verifyAll) {
    Run run(baseUrl, directory, verifyAll);
    // A manifest the process cannot hold fails the run as one that could not be read, instead of
    // ending the process.
    try {
        if (RunError error = Prepare(run)) return error;
    } catch (const std::bad_alloc&) {
        // What the manifest took is given back first, so that the log line can be written.
        std::vector<ManifestEntry>().swap(run.entries);
        std::vector<PendingFile>().swap(run.pending);
        WriteLog(L"manifest out of memory");
        return kErrorManifest;
    }
    const RunError error = run.pending.empty() ? std::nullopt : PlacePending(run);
    EndRun(run, error);
    return error;
}

}  // namespace

void RunInstall(const std::wstring& baseUrl, const std::wstring& directory, RunMode mode, bool verifyAll) {
    WriteLog(L"worker start dir=%s mode=%s", directory.c_str(),
             mode == RunMode::UpdateMode ? L"update" : L"install");
    RunError error;
    try {
        const MemoryReserve reserve;
        error = FetchSelectAndPlace(baseUrl, directory, verifyAll);
    } catch (const std::bad_alloc&) {
        // Past the steps that say which text fits (saving the record, say): the manifest's.
        WriteLog(L"out of memory");
        error = kErrorManifest;
    }
    // The error text is written before the result that makes the window read it.
    if (error) SetErrorText(*error);
    FinishRun(error ? RunResult::Failed : RunResult::Succeeded);
}

DWORD WINAPI InstallWorker(LPVOID) {
    // installDir and launchOptions are never-destroyed heap records: they stay valid even when
    // the window closes and the process ends while this thread is still in a transfer.
    RunInstall(kBaseUrl, installDir, launchOptions.runMode, launchOptions.verify);
    return 0;
}
