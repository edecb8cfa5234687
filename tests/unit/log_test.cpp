/*
 * Runs WriteLog against a real file and compares the bytes it leaves, and checks LogFilePath and
 * FormatTimeStamp directly. The LogFile fixture points the TMP variable at a folder of its own,
 * since the log's path follows the temporary directory. Tests write lines, read the file back with
 * ReadLog and strip the clock with WithoutStamps, so the expected text holds the byte order mark,
 * the messages and the line ends.
 */
#include "app/log.h"

#include "shared/owners.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Each test gets a temporary directory of its own, so the log lands where the test can read it.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t base[MAX_PATH] = {};
        // This must come before UseTempDirectory changes TMP: the test folder is created under the
        // temporary directory that was set before the test.
        ASSERT_GT(::GetTempPathW(MAX_PATH, base), 0u);
        directory_ = std::wstring(base) + L"orvex-log-test-" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(directory_.c_str(), nullptr);
        UseTempDirectory(directory_ + L"\\");
        logPath_ = directory_ + L"\\Orvex-Launcher.log";
        ::DeleteFileW(logPath_.c_str());
    }
    // The log goes first because RemoveDirectoryW removes only an empty directory.
    void TearDown() override {
        ::DeleteFileW(logPath_.c_str());
        ::RemoveDirectoryW(directory_.c_str());
        ::SetEnvironmentVariableW(L"TMP", savedTmp_.empty() ? nullptr : savedTmp_.c_str());
    }
    void UseTempDirectory(const std::wstring& path) {
        if (savedTmp_.empty()) {
            wchar_t saved[32767] = {};
            if (::GetEnvironmentVariableW(L"TMP", saved, 32767) > 0) savedTmp_ = saved;
        }
        // GetTempPathW takes TMP first.
        ::SetEnvironmentVariableW(L"TMP", path.c_str());
    }
    // The stream closes on return. That matters because WriteLog drops its line while another
    // handle holds the log open.
    std::string ReadLog() const {
        std::ifstream in(std::filesystem::path(logPath_), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The bytes after the "[hh:mm:ss] " stamp of every line, to compare without the clock.
    static std::string WithoutStamps(const std::string& bytes) {
        std::string out;
        size_t pos = 0;
        while (pos < bytes.size()) {
            // Looked for before every line, not just at the start, so a mark written a second time
            // would show up in the middle of the result.
            if (bytes.compare(pos, 3, "\xEF\xBB\xBF") == 0) {
                out += "<BOM>";
                pos += 3;
            }
            EXPECT_EQ(bytes[pos], '[');
            // A stamp takes 11 bytes: '[' at 0, eight for the time, "] " at 9 and 10. "[09:05:03]
            // worker done" followed by CR LF becomes "worker done|".
            EXPECT_EQ(bytes.compare(pos + 9, 2, "] "), 0);
            pos += 11;
            const size_t end = bytes.find("\r\n", pos);
            EXPECT_NE(end, std::string::npos);
            out += bytes.substr(pos, end - pos) + "|";
            pos = end + 2;
        }
        return out;
    }

    std::wstring directory_;
    std::wstring logPath_;
    std::wstring savedTmp_;
};

TEST_F(LogFile, MarkOnlyInAnEmptyFileAndLinesEndWithCrLf) {
    WriteLog(L"worker start dir=%s mode=%s", L"C:\\Games\\Orvex", L"install");
    WriteLog(L"worker done");
    EXPECT_EQ(WithoutStamps(ReadLog()), "<BOM>worker start dir=C:\\Games\\Orvex mode=install|worker done|");

    // The user empties the file: the next line marks it again.
    { std::ofstream truncate(std::filesystem::path(logPath_), std::ios::binary | std::ios::trunc); }
    WriteLog(L"manifest fetch failed");
    EXPECT_EQ(WithoutStamps(ReadLog()), "<BOM>manifest fetch failed|");
}

TEST_F(LogFile, ExistingTextWithoutMarkGetsNoMark) {
    { std::ofstream seed(std::filesystem::path(logPath_), std::ios::binary); seed << "old\r\n"; }
    WriteLog(L"worker done");
    const std::string bytes = ReadLog();
    ASSERT_EQ(bytes.substr(0, 5), "old\r\n");
    EXPECT_EQ(WithoutStamps(bytes.substr(5)), "worker done|");
}

TEST_F(LogFile, EveryLineFormatOfTheWorkerWritesUtf8) {
    WriteLog(L"manifest files=%zu pending=%zu total=%lld", size_t{2}, size_t{1}, 3000000000LL);
    WriteLog(L"[%zu/%zu] %s (%lld)", size_t{1}, size_t{1}, L"maps/\u0413\u043E\u0440\u043E\u0434.map", -1LL);
    // This character lies outside the 16-bit range: it is a surrogate pair in wchar_t and must
    // become one four-byte UTF-8 sequence.
    WriteLog(L"download failed %s", L"\U0001F3AE.bin");
    WriteLog(L"MoveFileEx failed %s err=%lu", L"C:\\x", 4294967295UL);
    WriteLog(L"100%% %d", -7);
    EXPECT_EQ(WithoutStamps(ReadLog()),
              "<BOM>manifest files=2 pending=1 total=3000000000|"
              "[1/1] maps/\xD0\x93\xD0\xBE\xD1\x80\xD0\xBE\xD0\xB4.map (-1)|"
              "download failed \xF0\x9F\x8E\xAE.bin|"
              "MoveFileEx failed C:\\x err=4294967295|"
              "100% -7|");
}

TEST_F(LogFile, LineDroppedWhileAnotherProgramHoldsTheFile) {
    WriteLog(L"first");
    {
        // Even an opener that shares everything keeps the launcher out.
        UniqueFile other(::CreateFileW(logPath_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                       FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(other);
        WriteLog(L"dropped");
    }
    // The other handle closed with the block, so writing works again; the dropped line is not kept
    // for later.
    WriteLog(L"third");
    EXPECT_EQ(WithoutStamps(ReadLog()), "<BOM>first|third|");
}

TEST_F(LogFile, TooLongTemporaryPathDropsTheLineWithoutOverflow) {
    // 242 characters fit GetTempPathW's buffer, but not with "Orvex-Launcher.log" appended (260).
    const std::wstring nearlyFull = L"C:\\" + std::wstring(238, L'd') + L"\\";
    UseTempDirectory(nearlyFull);
    EXPECT_EQ(LogFilePath(), L"");
    UseTempDirectory(L"C:\\" + std::wstring(237, L'd') + L"\\");  // one shorter: 259 characters fit
    // 3 + 237 + 1 is 241 characters, and 18 more for the file name give 259, which leaves one of
    // MAX_PATH's 260 for the null.
    EXPECT_EQ(LogFilePath().size(), 259u);
    // The path is short enough here, but the test does not create its folder, so there is no place
    // to write.
    WriteLog(L"dropped");
    UseTempDirectory(L"C:\\" + std::wstring(400, L'e') + L"\\");
    EXPECT_EQ(LogFilePath(), L"");
    WriteLog(L"dropped too");
    UseTempDirectory(directory_ + L"\\");
    EXPECT_EQ(LogFilePath(), logPath_);
    // A missing file also reads as empty, so this holds whether or not a log was created.
    EXPECT_EQ(ReadLog(), "");
}

TEST(FormatTimeStamp, TwoDigitsEach) {
    struct Case { WORD hour, minute, second; const wchar_t* expected; };
    const Case cases[] = {{9, 5, 3, L"[09:05:03] "}, {0, 0, 0, L"[00:00:00] "}, {23, 59, 59, L"[23:59:59] "}};
    for (const Case& c : cases) {
        SYSTEMTIME t{};
        t.wHour = c.hour;
        t.wMinute = c.minute;
        t.wSecond = c.second;
        EXPECT_EQ(FormatTimeStamp(t), c.expected);
    }
}

}  // namespace
