// The launcher's own engine under measurement.
//   engine_bench fetch URL FILE|- [SIZE SHA256]   HttpFetch into a file, or dropping the body;
//                                            with SIZE and SHA256 (hex), checked as a hashed entry
//   engine_bench run BASEURL DIR TMPDIR      one whole worker run (log in TMPDIR)
//   engine_bench record FILE                 parse a record held in memory
//   engine_bench select MANIFEST DIR         parse a local manifest file, then time the record load (when
//                                            DIR holds one) and the selection
#include "bench_common.h"

#include "install/formats/manifest.h"
#include "install/install_state.h"
#include "install/install_worker.h"
#include "install/run_texts.h"
#include "install/selection.h"
#include "install/wire/http_transfer.h"

#include <cstdio>
#include <iterator>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const std::wstring mode = argv[1];
    unsigned long long workingSet = 0, committed = 0;
    if (mode == L"fetch" && argc >= 4) {
        const double start = NowSeconds();
        // "-" drops the body: the transfer without the disk, to tell the two costs apart.
        const std::wstring target = std::wstring(argv[3]) == L"-" ? L"" : argv[3];
        ExpectedBody expected;
        if (argc >= 6) {
            std::vector<ManifestEntry> entry;
            const std::wstring line = std::wstring(L"x|") + argv[4] + L" sha256=" + argv[5];
            ParseManifest(std::string(line.begin(), line.end()), entry);
            expected = ExpectedBody{entry.at(0).size, entry.at(0).sha256};
        }
        const bool ok = HttpFetch(argv[2], target, nullptr, expected, nullptr, {}, &installState.downloadedBytes);
        const double seconds = NowSeconds() - start;
        PeakMemory(workingSet, committed);
        std::printf("{\"ok\": %s, \"seconds\": %.4f, \"bytes\": %lld, \"peakWorkingSet\": %llu, \"peakCommitted\": %llu}\n",
                    ok ? "true" : "false", seconds, static_cast<long long>(installState.downloadedBytes.load()),
                    workingSet, committed);
    } else if (mode == L"run" && argc >= 5) {
        ::SetEnvironmentVariableW(L"TMP", argv[4]);
        BeginRun(kStatusFetchingList);
        const double start = NowSeconds();
        RunInstall(argv[2], argv[3], RunMode::InstallMode, false);
        const double seconds = NowSeconds() - start;
        PeakMemory(workingSet, committed);
        std::printf("{\"ok\": %s, \"seconds\": %.4f, \"bytes\": %lld, \"peakWorkingSet\": %llu}\n",
                    LoadResult() == RunResult::Succeeded ? "true" : "false", seconds,
                    static_cast<long long>(installState.downloadedBytes.load()), workingSet);
    } else if (mode == L"select" && argc >= 4) {
        std::ifstream in(std::filesystem::path(argv[2]), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<ManifestEntry> entries;
        const double parseStart = NowSeconds();
        ParseManifest(text, entries);
        const double parseSeconds = NowSeconds() - parseStart;
        InstallRecord record;
        const double loadStart = NowSeconds();
        const RecordLoad load = LoadInstallRecord(argv[3], record);
        const double loadSeconds = NowSeconds() - loadStart;
        record.MarkAllStale();
        const double start = NowSeconds();
        const Selection selection = SelectCandidates(entries, argv[3], record, false);
        const double seconds = NowSeconds() - start;
        const std::vector<Candidate>& pending = selection.candidates;
        PeakMemory(workingSet, committed);
        std::printf("{\"seconds\": %.4f, \"parseSeconds\": %.4f, \"recordSeconds\": %.4f, \"recordRead\": %s, "
                    "\"recorded\": %zu, \"entries\": %zu, \"pending\": %zu, \"peakWorkingSet\": %llu, "
                    "\"peakCommitted\": %llu}\n",
                    seconds, parseSeconds, loadSeconds, load == RecordLoad::Read ? "true" : "false", record.size(),
                    entries.size(), pending.size(), workingSet, committed);
    } else if (mode == L"record" && argc >= 3) {
        std::ifstream in(std::filesystem::path(argv[2]), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const double start = NowSeconds();
        const std::optional<InstallRecord> record = ParseInstallRecord(text);
        const double seconds = NowSeconds() - start;
        std::printf("{\"seconds\": %.4f, \"files\": %zu}\n", seconds, record ? record->size() : 0);
    } else {
        return 2;
    }
    return 0;
}
