// The window's side of a run, on real windows of this test process: what a failed run shows and
// leaves behind, and that a run which cannot start ends as a failed run instead of a stuck window.
#include "install/install_state.h"
#include "install/run_texts.h"
#include "window/install_control.h"
#include "window/window_proc.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cwchar>
#include <string>
#include <thread>

namespace {

// Watches for the next "Orvex" message box of this process, like a user: reads its text and
// presses OK. Gives up after a bounded time, so that a box that never comes fails the test
// instead of hanging it.
class MessageBoxAnswerer {
public:
    MessageBoxAnswerer() : thread_([this] { Run(); }) {}
    ~MessageBoxAnswerer() { Join(); }
    std::wstring Text() {
        Join();
        return text_;
    }

private:
    static BOOL CALLBACK Find(HWND window, LPARAM lParam) {
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        wchar_t className[16] = {};
        wchar_t title[32] = {};
        ::GetClassNameW(window, className, 16);
        ::GetWindowTextW(window, title, 32);
        if (process == ::GetCurrentProcessId() && wcscmp(className, L"#32770") == 0 && wcscmp(title, L"Orvex") == 0 &&
            ::IsWindowVisible(window)) {
            *reinterpret_cast<HWND*>(lParam) = window;
            return FALSE;
        }
        return TRUE;
    }
    void Run() {
        for (int i = 0; i < 200; ++i) {
            HWND box = nullptr;
            ::EnumWindows(Find, reinterpret_cast<LPARAM>(&box));
            if (box) {
                wchar_t text[512] = {};
                ::GetDlgItemTextW(box, 0xFFFF, text, 512);
                text_ = text;
                ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                return;
            }
            ::Sleep(50);
        }
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    std::wstring text_;
    std::thread thread_;
};

HWND CreateMainWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"InstallControlTestWnd";
    ::RegisterClassW(&wc);  // a second registration fails harmlessly
    return ::CreateWindowExW(0, wc.lpszClassName, L"test", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr,
                             wc.hInstance, nullptr);
}

HWND CreateFolderEdit(HWND parent) {
    return ::CreateWindowExW(0, L"EDIT", L"C:\\Games\\Orvex", WS_CHILD | WS_VISIBLE, 0, 0, 100, 20, parent, nullptr,
                             nullptr, nullptr);
}

class InstallControlTest : public testing::Test {
protected:
    void SetUp() override {
        installState.busy = false;
        installState.resultCode = 0;
        installState.workerThread.reset();
        launchOptions.runMode = RunMode::InstallMode;
    }
    void TearDown() override {
        if (uiState.mainWindow && ::IsWindow(uiState.mainWindow)) ::DestroyWindow(uiState.mainWindow);
        uiState.mainWindow = nullptr;
        uiState.folderEdit = nullptr;
    }
    // The state in which a run has ended with Failed and PollInstall has its next tick.
    void FailedRunWith(const std::wstring& errorText, bool withField) {
        uiState.mainWindow = CreateMainWindow();
        uiState.folderEdit = withField ? CreateFolderEdit(uiState.mainWindow) : nullptr;
        BeginRun(kStatusFetchingList);
        if (uiState.folderEdit) ::EnableWindow(uiState.folderEdit, FALSE);
        uiState.hoverZone = HitZone::Install;
        SetErrorText(errorText);
        FinishRun(RunResult::Failed);
    }
};

struct FailureCase {
    const wchar_t* errorText;
    bool withField;  // install mode has the folder field, update mode has none
    const wchar_t* shown;
};

class PollInstallFailureTest : public InstallControlTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(PollInstallFailureTest, ShowsTheErrorThenIsIdleWithTheFieldEnabledAgain) {
    FailedRunWith(GetParam().errorText, GetParam().withField);
    MessageBoxAnswerer user;
    PollInstall();
    EXPECT_EQ(user.Text(), GetParam().shown);
    EXPECT_FALSE(installState.busy);
    EXPECT_EQ(LoadResult(), RunResult::None);
    EXPECT_EQ(CopyStatusText(), L"Ошибка. Попробуйте ещё раз");
    EXPECT_EQ(installState.errorText, GetParam().errorText);  // kept until the next run
    EXPECT_EQ(uiState.hoverZone, HitZone::None);
    EXPECT_TRUE(::IsWindow(uiState.mainWindow));
    if (uiState.folderEdit) {
        EXPECT_TRUE(::IsWindowEnabled(uiState.folderEdit));
        EXPECT_TRUE(::IsWindowVisible(uiState.folderEdit));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PollInstallFailureTest, testing::Values(
    FailureCase{L"", true, L"Не удалось скачать файлы."},
    FailureCase{L"", false, L"Не удалось скачать файлы."},
    FailureCase{L"Ошибка скачивания: data/maps/Город.map", true, L"Ошибка скачивания: data/maps/Город.map"},
    FailureCase{L"Пустой список файлов.", false, L"Пустой список файлов."}));

TEST_F(InstallControlTest, StartWhileBusyChangesNothing) {
    uiState.mainWindow = CreateMainWindow();
    installState.busy = true;
    SetStatusText(L"Скачивание: ui/ui.pak");
    SetErrorText(L"kept");
    StartCounting(10);
    AddDownloadedBytes(4 - installState.downloadedBytes.load());
    StartInstall();
    EXPECT_FALSE(installState.workerThread);
    EXPECT_EQ(CopyStatusText(), L"Скачивание: ui/ui.pak");
    EXPECT_EQ(installState.errorText, L"kept");
    EXPECT_EQ(installState.totalBytes.load(), 10);
    EXPECT_EQ(installState.downloadedBytes.load(), 4);
    // No timer was started for the window: none of its ticks arrive.
    MSG msg{};
    ::Sleep(250);
    EXPECT_FALSE(::PeekMessageW(&msg, uiState.mainWindow, WM_TIMER, WM_TIMER, PM_REMOVE));
}

// A window timer can be set only on a window of the calling process, so a main window that
// belongs to another process (Notepad here) is a real way to have SetTimer fail, as it would when
// the system runs out of timers. The folder field is that process's edit control.
class ForeignWindow {
public:
    ForeignWindow() {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        wchar_t command[] = L"notepad.exe";
        if (!::CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_)) return;
        ::WaitForInputIdle(process_.hProcess, 10000);
        for (int i = 0; i < 200 && !window_; ++i) {
            ::EnumWindows(FindOwn, reinterpret_cast<LPARAM>(this));
            if (!window_) ::Sleep(50);
        }
        if (window_) edit_ = ::FindWindowExW(window_, nullptr, L"Edit", nullptr);
    }
    ~ForeignWindow() {
        if (!process_.hProcess) return;
        ::TerminateProcess(process_.hProcess, 0);
        ::WaitForSingleObject(process_.hProcess, 10000);
        ::CloseHandle(process_.hProcess);
        ::CloseHandle(process_.hThread);
    }
    HWND window() const { return window_; }
    HWND edit() const { return edit_; }

private:
    static BOOL CALLBACK FindOwn(HWND window, LPARAM lParam) {
        auto* self = reinterpret_cast<ForeignWindow*>(lParam);
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        if (process != self->process_.dwProcessId || !::IsWindowVisible(window)) return TRUE;
        self->window_ = window;
        return FALSE;
    }
    PROCESS_INFORMATION process_{};
    HWND window_ = nullptr;
    HWND edit_ = nullptr;
};

TEST_F(InstallControlTest, ARunWhoseTimerCannotStartEndsAsAFailedRunWithAMessage) {
    ForeignWindow foreign;
    ASSERT_TRUE(foreign.window() && foreign.edit());
    ASSERT_FALSE(::SetTimer(foreign.window(), 7, 100, nullptr)) << "SetTimer works across processes here";
    uiState.mainWindow = foreign.window();
    uiState.folderEdit = foreign.edit();

    MessageBoxAnswerer user;
    StartInstall();
    EXPECT_EQ(user.Text(), L"Не удалось запустить установку.");
    EXPECT_FALSE(installState.workerThread);  // no worker was started
    EXPECT_FALSE(installState.busy);
    EXPECT_EQ(LoadResult(), RunResult::None);
    EXPECT_EQ(CopyStatusText(), L"Ошибка. Попробуйте ещё раз");
    EXPECT_TRUE(::IsWindowEnabled(foreign.edit()));
    uiState.mainWindow = nullptr;  // not ours to destroy
    uiState.folderEdit = nullptr;
}

}  // namespace
