// Drives the install engine for the system tests and prints what happened as one JSON line.
//
//   engine_probe fetch URL file PATH     HttpFetch into a file
//   engine_probe fetch URL memory        HttpFetch into memory, with the body's SHA-256 taken as it streams
//   engine_probe fetch URL drop          HttpFetch with neither target
//   engine_probe run BASEURL DIR install|update [--tmp DIR]   one whole worker run
//
// --tmp points the run log at a directory of the test's own (through TMP, which GetTempPathW reads).
#include "app/launch_options.h"
#include "app/log.h"
#include "install/http_transfer.h"
#include "install/install_state.h"
#include "install/run_texts.h"
#include "install/install_worker.h"
#include "shared/owners.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tool_support.h"

namespace {

// Watches downloadedBytes from another thread while the transfer runs, to show that progress
// arrives during the transfer and never in steps larger than one read buffer could give.
struct ProgressWatch {
    std::atomic<bool> stop{false};
    int64_t distinctValues = 0;
    int64_t largestStep = 0;
    std::thread watcher;

    void Start() {
        watcher = std::thread([this] {
            int64_t last = installState.downloadedBytes.load();
            while (!stop.load()) {
                const int64_t now = installState.downloadedBytes.load();
                if (now != last) {
                    ++distinctValues;
                    if (now - last > largestStep) largestStep = now - last;
                    last = now;
                }
            }
        });
    }
    void Finish() {
        stop = true;
        watcher.join();
    }
};

int Fetch(const std::vector<std::wstring>& args) {
    if (args.size() < 4) return 2;
    const std::wstring& mode = args[3];
    const std::wstring filePath = mode == L"file" && args.size() > 4 ? args[4] : L"";
    std::string body = "sentinel";
    ProgressWatch watch;
    watch.Start();
    MemoryBodyOptions memory;
    memory.digest = mode == L"memory";
    FetchReport report;
    const bool ok = HttpFetch(args[2], filePath, mode == L"drop" ? nullptr : &body, {}, &report, memory);
    watch.Finish();
    char digest[65] = {};
    for (size_t i = 0; i < report.bodySha256.size(); ++i) {
        std::snprintf(digest + 2 * i, 3, "%02x", report.bodySha256[i]);
    }
    std::printf("{\"ok\": %s, \"downloaded\": %lld, \"bodySize\": %zu, \"bodyIsSentinel\": %s, "
                "\"distinctProgress\": %lld, \"largestStep\": %lld, \"bodySha256\": \"%s\"}\n",
                ok ? "true" : "false", static_cast<long long>(installState.downloadedBytes.load()), body.size(),
                body == "sentinel" ? "true" : "false", static_cast<long long>(watch.distinctValues),
                static_cast<long long>(watch.largestStep), digest);
    return 0;
}

int Run(const std::vector<std::wstring>& args) {
    if (args.size() < 5) return 2;
    for (size_t i = 5; i + 1 < args.size(); ++i) {
        if (args[i] == L"--tmp") ::SetEnvironmentVariableW(L"TMP", args[i + 1].c_str());
    }
    installDir = args[3];
    launchOptions.runMode = args[4] == L"update" ? RunMode::UpdateMode : RunMode::InstallMode;
    BeginRun(kStatusFetchingList);
    RunInstall(args[2], installDir, launchOptions.runMode);
    const RunResult result = LoadResult();
    std::printf("{\"result\": %s, \"errorText\": %s, \"statusText\": %s, \"totalBytes\": %lld, "
                "\"downloadedBytes\": %lld}\n",
                result == RunResult::Succeeded ? "\"Succeeded\"" : result == RunResult::Failed ? "\"Failed\"" : "\"None\"",
                JsonString(installState.errorText).c_str(), JsonString(CopyStatusText()).c_str(),
                static_cast<long long>(installState.totalBytes.load()),
                static_cast<long long>(installState.downloadedBytes.load()));
    return 0;
}

}  // namespace

int wmain() {
    const std::vector<std::wstring> args = ProcessArguments();
    int code = 2;
    if (args.size() >= 2 && args[1] == L"fetch") code = Fetch(args);
    if (args.size() >= 2 && args[1] == L"run") code = Run(args);
    std::fflush(stdout);
    return code;
}
