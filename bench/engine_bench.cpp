// The launcher's own engine under measurement.
//   engine_bench fetch URL FILE|- [SIZE SHA256]   HttpFetch into a file, or dropping the body;
//                                            with SIZE and SHA256 (hex), checked as a hashed entry
//   engine_bench run BASEURL DIR TMPDIR      one whole worker run (log in TMPDIR)
//   engine_bench select MANIFEST DIR         parse a local manifest file, then time the selection
#include "bench_common.h"

#include "install/http_transfer.h"
#include "install/install_state.h"
#include "install/run_texts.h"
#include "install/install_worker.h"
#include "install/selection.h"
#include "install/manifest.h"

#include <cstdio>
#include <iterator>

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    const std::wstring mode = argv[1];
    unsigned long long workingSet = 0, committed = 0;
    if (mode == L"fetch") {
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
        const bool ok = HttpFetch(argv[2], target, nullptr, expected);
        const double seconds = NowSeconds() - start;
        PeakMemory(workingSet, committed);
        std::printf("{\"ok\": %s, \"seconds\": %.4f, \"bytes\": %lld, \"peakWorkingSet\": %llu, \"peakCommitted\": %llu}\n",
                    ok ? "true" : "false", seconds, static_cast<long long>(installState.downloadedBytes.load()),
                    workingSet, committed);
    } else if (mode == L"run" && argc >= 5) {
        ::SetEnvironmentVariableW(L"TMP", argv[4]);
        BeginRun(kStatusFetchingList);
        const double start = NowSeconds();
        RunInstall(argv[2], argv[3], RunMode::InstallMode);
        const double seconds = NowSeconds() - start;
        PeakMemory(workingSet, committed);
        std::printf("{\"ok\": %s, \"seconds\": %.4f, \"bytes\": %lld, \"peakWorkingSet\": %llu}\n",
                    LoadResult() == RunResult::Succeeded ? "true" : "false", seconds,
                    static_cast<long long>(installState.downloadedBytes.load()), workingSet);
    } else if (mode == L"select") {
        std::ifstream in(std::filesystem::path(argv[2]), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<ManifestEntry> entries;
        const double parseStart = NowSeconds();
        ParseManifest(text, entries);
        const double parseSeconds = NowSeconds() - parseStart;
        int64_t total = 0;
        SkippedEntries skipped;
        const double start = NowSeconds();
        const std::vector<ManifestEntry> pending = SelectPending(entries, argv[3], total, skipped);
        const double seconds = NowSeconds() - start;
        PeakMemory(workingSet, committed);
        std::printf("{\"seconds\": %.4f, \"parseSeconds\": %.4f, \"entries\": %zu, \"pending\": %zu, "
                    "\"peakWorkingSet\": %llu, \"peakCommitted\": %llu}\n",
                    seconds, parseSeconds, entries.size(), pending.size(), workingSet, committed);
    } else {
        return 2;
    }
    return 0;
}
