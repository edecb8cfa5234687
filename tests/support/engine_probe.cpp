// Drives the install engine for the system tests and prints what happened as one JSON line.
//
//   engine_probe fetch URL file PATH     HttpFetch into a file
//   engine_probe fetch URL memory        HttpFetch into memory, with the body's SHA-256 taken as it streams
//   engine_probe fetch URL drop          HttpFetch with neither target
//   engine_probe run BASEURL DIR install|update [--tmp DIR] [--verify]   one whole worker run
//
// --tmp points the run log at a directory of the test's own (through TMP, which GetTempPathW reads).
#include "app/launch_options.h"
#include "app/log.h"
#include "install/install_state.h"
#include "install/install_worker.h"
#include "install/run_texts.h"
#include "install/wire/http_transfer.h"
#include "shared/owners.h"

#include <atomic>
#include <chrono>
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
    const bool ok = HttpFetch(args[2], filePath, mode == L"drop" ? nullptr : &body, {}, &report, memory,
                              &installState.downloadedBytes);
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

// Watches the status line and the counters while a run works: each status text in the order shown,
// with the largest total and count seen under it.
struct StatusWatch {
    struct Seen {
        std::wstring text;
        int64_t total = 0;
        int64_t done = 0;
    };
    std::atomic<bool> stop{false};
    std::vector<Seen> seen;
    std::thread watcher;

    void Start() {
        watcher = std::thread([this] {
            while (!stop.load()) {
                // The text first: counters read after it belong to it or to the text after it.
                std::wstring text = CopyStatusText();
                const int64_t total = installState.totalBytes.load();
                const int64_t done = installState.downloadedBytes.load();
                if (seen.empty() || seen.back().text != text) seen.push_back(Seen{std::move(text), 0, 0});
                if (total > seen.back().total) seen.back().total = total;
                if (done > seen.back().done) seen.back().done = done;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    std::string Finish() {
        stop = true;
        watcher.join();
        std::string json = "[";
        for (size_t i = 0; i < seen.size(); ++i) {
            json += (i ? ", " : "") + std::string("{\"text\": ") + JsonString(seen[i].text) +
                    ", \"total\": " + std::to_string(seen[i].total) + ", \"done\": " + std::to_string(seen[i].done) + "}";
        }
        return json + "]";
    }
};

int Run(const std::vector<std::wstring>& args) {
    if (args.size() < 5) return 2;
    bool verify = false;
    for (size_t i = 5; i < args.size(); ++i) {
        if (args[i] == L"--tmp" && i + 1 < args.size()) ::SetEnvironmentVariableW(L"TMP", args[i + 1].c_str());
        if (args[i] == L"--verify") verify = true;
    }
    installDir = args[3];
    launchOptions.runMode = args[4] == L"update" ? RunMode::UpdateMode : RunMode::InstallMode;
    BeginRun(kStatusFetchingList);
    StatusWatch statuses;
    statuses.Start();
    RunInstall(args[2], installDir, launchOptions.runMode, verify);
    const std::string statusJson = statuses.Finish();
    const RunResult result = LoadResult();
    std::printf("{\"result\": %s, \"errorText\": %s, \"statusText\": %s, \"totalBytes\": %lld, "
                "\"downloadedBytes\": %lld, \"clientMayStart\": %s, \"statuses\": %s}\n",
                result == RunResult::Succeeded ? "\"Succeeded\"" : result == RunResult::Failed ? "\"Failed\"" : "\"None\"",
                JsonString(installState.errorText).c_str(), JsonString(CopyStatusText()).c_str(),
                static_cast<long long>(installState.totalBytes.load()),
                static_cast<long long>(installState.downloadedBytes.load()),
                installState.clientMayStart ? "true" : "false", statusJson.c_str());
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
