/*
 * Checks the run state shared through the global installState: how BeginRun, FinishRun and
 * ResetAfterFailure carry it from one run to the next, and how its counters and status text behave
 * while one thread writes and another reads. The global outlives each test, so the tests that
 * check counters or results call BeginRun first.
 */
#include "install/install_state.h"
#include "install/run_texts.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

class InstallStateTest : public testing::Test {
protected:
};

TEST_F(InstallStateTest, BeginRunPutsEveryFieldInItsStartOfRunState) {
    // Each field gets a value other than its start value, so a field that BeginRun forgets shows
    // up.
    installState.busy = false;
    installState.resultCode = static_cast<int32_t>(RunResult::Failed);
    installState.downloadedBytes = 5;
    installState.totalBytes = 9;
    installState.errorText = L"old";
    SetStatusText(L"old status");

    BeginRun(kStatusFetchingList);

    EXPECT_TRUE(installState.busy);
    EXPECT_EQ(LoadResult(), RunResult::None);
    EXPECT_EQ(installState.downloadedBytes.load(), 0);
    EXPECT_EQ(installState.totalBytes.load(), 0);
    EXPECT_TRUE(installState.errorText.empty());
    EXPECT_EQ(CopyStatusText(), L"Получение списка файлов\u2026");
}

TEST_F(InstallStateTest, ResetAfterFailureKeepsTheErrorText) {
    BeginRun(kStatusFetchingList);
    StartCounting(100);
    AddDownloadedBytes(40);
    SetErrorText(L"Ошибка скачивания: a.bin");
    FinishRun(RunResult::Failed);
    EXPECT_EQ(LoadResult(), RunResult::Failed);

    // Clears the result and counters but leaves the error text to be shown until the next
    // BeginRun.
    ResetAfterFailure(kStatusRetry);

    EXPECT_FALSE(installState.busy);
    EXPECT_EQ(LoadResult(), RunResult::None);
    EXPECT_EQ(installState.downloadedBytes.load(), 0);
    EXPECT_EQ(installState.totalBytes.load(), 0);
    EXPECT_EQ(installState.errorText, L"Ошибка скачивания: a.bin");
    EXPECT_EQ(CopyStatusText(), L"Ошибка. Попробуйте ещё раз");
    BeginRun(kStatusFetchingList);
    EXPECT_TRUE(installState.errorText.empty());
}

TEST_F(InstallStateTest, CountersHoldSixtyFourBitValuesWhole) {
    BeginRun(kStatusFetchingList);
    StartCounting(3000000000LL);
    EXPECT_EQ(installState.totalBytes.load(), 3000000000LL);
    // 50000 × 65536 is 3,276,800,000, past the signed 32-bit maximum of 2,147,483,647.
    for (int i = 0; i < 50000; ++i) AddDownloadedBytes(65536);
    EXPECT_EQ(installState.downloadedBytes.load(), 50000LL * 65536);
}

TEST_F(InstallStateTest, StatusTextIsNeverSeenHalfWritten) {
    const std::wstring a(4000, L'a');
    // Both length and letter differ from the other text, so a mixture of the two equals neither.
    const std::wstring b(3000, L'б');
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) SetStatusText(i % 2 ? a : b);
    });
    for (int i = 0; i < 20000; ++i) {
        const std::wstring seen = CopyStatusText();
        // The reader may come before the writer's first text, hence the third value.
        ASSERT_TRUE(seen == a || seen == b || seen == kStatusFetchingList) << seen.size();
    }
    writer.join();
}

TEST_F(InstallStateTest, AdditionsFromAnotherThreadAreNotLost) {
    BeginRun(kStatusFetchingList);
    std::thread worker([] {
        for (int i = 0; i < 100000; ++i) AddDownloadedBytes(3);
    });
    int64_t last = 0;
    // 100000 additions of 3 make 300000.
    while (installState.downloadedBytes.load() < 300000) {
        const int64_t now = installState.downloadedBytes.load();
        ASSERT_GE(now, last);  // only grows during a run
        last = now;
    }
    worker.join();
    EXPECT_EQ(installState.downloadedBytes.load(), 300000);
}

}  // namespace
