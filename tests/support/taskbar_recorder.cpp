// Test helper: an in-process COM server for the taskbar's class that shows nothing and writes
// each call it gets, one line each, to "taskbar-calls.txt" beside this DLL:
//   loaded <this DLL's full path>          once, when the class object is first asked for
//   HrInit
//   SetProgressValue <window> <completed> <total>
//   SetProgressState <window> <flags>
//   <method name>                          any other method
// Registered for CLSID_TaskbarList in a test prefix, it stands in for the taskbar that Wine does
// not draw progress on.
#include <windows.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>

namespace {

// COM loads this DLL and asks DllGetClassObject for the class object, the one static Factory,
// which creates a RecordingTaskbar for each request. The taskbar methods pass their name, two of
// them with their arguments, through Note to Record, which appends the line to the log and reports
// success to the caller. The module handle kept by DllMain locates the log, and the counts of live
// objects and server locks decide whether the DLL may be unloaded.
HMODULE self = nullptr;
// Counts living RecordingTaskbar objects, through their constructor and destructor. It is changed
// with interlocked calls, as objects may be released on different threads.
LONG objects = 0;
LONG locks = 0;

// Asks for the path of this DLL by its handle; a null handle would give the path of the program
// that loaded it.
std::wstring ModulePath() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(self, path, MAX_PATH);
    return path;
}

// Opens and closes the log for each line, so that a line is in the file as soon as the call
// returns and stays there if the host program is ended abruptly. If the file cannot be opened, the
// line is dropped silently.
void Record(const std::string& line) {
    std::wstring log = ModulePath();
    // The + 1 keeps the backslash: "C:\t\rec.dll" is cut to "C:\t\" before the file name is added.
    log = log.substr(0, log.find_last_of(L'\\') + 1) + L"taskbar-calls.txt";
    // Append access puts each write at the end of the file, and the sharing flags let another
    // process read or append while it is open.
    const HANDLE file = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\n";
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
}

// Gives the handle as a decimal number, the same form post_message prints, so the two can be
// compared as text. The longest 64-bit value has 20 digits and fits the buffer.
std::string Window(HWND window) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)));
    return text;
}

class RecordingTaskbar final : public ITaskbarList3 {
public:
    RecordingTaskbar() { ::InterlockedIncrement(&objects); }
    ~RecordingTaskbar() { ::InterlockedDecrement(&objects); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        // These four interfaces form one line of inheritance, so a single pointer serves them all.
        // A request for a newer one, such as ITaskbarList4, is refused.
        if (iid == IID_IUnknown || iid == IID_ITaskbarList || iid == IID_ITaskbarList2 || iid == IID_ITaskbarList3) {
            *out = static_cast<ITaskbarList3*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ::InterlockedIncrement(&refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because refs_ is gone once the object has deleted
        // itself.
        const ULONG left = ::InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE HrInit() override { return Note("HrInit"); }
    HRESULT STDMETHODCALLTYPE AddTab(HWND) override { return Note("AddTab"); }
    HRESULT STDMETHODCALLTYPE DeleteTab(HWND) override { return Note("DeleteTab"); }
    HRESULT STDMETHODCALLTYPE ActivateTab(HWND) override { return Note("ActivateTab"); }
    HRESULT STDMETHODCALLTYPE SetActiveAlt(HWND) override { return Note("SetActiveAlt"); }
    HRESULT STDMETHODCALLTYPE MarkFullscreenWindow(HWND, BOOL) override { return Note("MarkFullscreenWindow"); }
    // For window 65632 at 1572864 of 10485760 bytes the line reads "SetProgressValue 65632 1572864
    // 10485760".
    HRESULT STDMETHODCALLTYPE SetProgressValue(HWND window, ULONGLONG completed, ULONGLONG total) override {
        return Note("SetProgressValue " + Window(window) + " " + std::to_string(completed) + " " + std::to_string(total));
    }
    // The flags are written as their number, for example 2 for TBPF_NORMAL and 4 for TBPF_ERROR.
    HRESULT STDMETHODCALLTYPE SetProgressState(HWND window, TBPFLAG flags) override {
        return Note("SetProgressState " + Window(window) + " " + std::to_string(static_cast<int>(flags)));
    }
    HRESULT STDMETHODCALLTYPE RegisterTab(HWND, HWND) override { return Note("RegisterTab"); }
    HRESULT STDMETHODCALLTYPE UnregisterTab(HWND) override { return Note("UnregisterTab"); }
    HRESULT STDMETHODCALLTYPE SetTabOrder(HWND, HWND) override { return Note("SetTabOrder"); }
    HRESULT STDMETHODCALLTYPE SetTabActive(HWND, HWND, DWORD) override { return Note("SetTabActive"); }
    HRESULT STDMETHODCALLTYPE ThumbBarAddButtons(HWND, UINT, LPTHUMBBUTTON) override {
        return Note("ThumbBarAddButtons");
    }
    HRESULT STDMETHODCALLTYPE ThumbBarUpdateButtons(HWND, UINT, LPTHUMBBUTTON) override {
        return Note("ThumbBarUpdateButtons");
    }
    HRESULT STDMETHODCALLTYPE ThumbBarSetImageList(HWND, HIMAGELIST) override { return Note("ThumbBarSetImageList"); }
    HRESULT STDMETHODCALLTYPE SetOverlayIcon(HWND, HICON, LPCWSTR) override { return Note("SetOverlayIcon"); }
    HRESULT STDMETHODCALLTYPE SetThumbnailTooltip(HWND, LPCWSTR) override { return Note("SetThumbnailTooltip"); }
    HRESULT STDMETHODCALLTYPE SetThumbnailClip(HWND, RECT*) override { return Note("SetThumbnailClip"); }

private:
    // Answers S_OK even when the line could not be written, so a log failure never looks like a
    // taskbar failure to the caller.
    static HRESULT Note(const std::string& line) {
        Record(line);
        return S_OK;
    }
    // Starts at 1, the creator's own reference, which CreateInstance gives up.
    LONG refs_ = 1;
};

// Has static lifetime, so its reference counts are fixed numbers and no Release deletes it.
// QueryInterface can therefore hand out the pointer without calling AddRef.
class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }   // one static object
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Aggregation would need an object that forwards its IUnknown calls to the outer one,
        // which RecordingTaskbar does not do.
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* taskbar = new RecordingTaskbar();
        const HRESULT result = taskbar->QueryInterface(iid, out);
        // Drops the creator's reference. After a successful query the count goes from 2 to 1 and
        // the caller owns the object; after a refused one it goes from 1 to 0 and the object is
        // deleted, with out left null.
        taskbar->Release();
        return result;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) ::InterlockedIncrement(&locks); else ::InterlockedDecrement(&locks);
        return S_OK;
    }
};

Factory factory;
// Limits the "loaded" line to one for as long as the DLL stays loaded, however often the class
// object is asked for.
bool announced = false;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // ModulePath, and with it every log line, depends on this handle, so it is stored as soon
        // as the DLL is attached.
        self = instance;
        ::DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (clsid != CLSID_TaskbarList) return CLASS_E_CLASSNOTAVAILABLE;
    if (!announced) {
        announced = true;
        const std::wstring path = ModulePath();
        // With -1 as the input length the result counts the terminating zero too: a path of 10
        // ASCII characters gives 11, and the string below is made 10 long.
        const int length = ::WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<size_t>(length > 0 ? length - 1 : 0), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, utf8.data(), length, nullptr, nullptr);
        Record("loaded " + utf8);
    }
    return factory.QueryInterface(iid, out);
}

// S_OK tells COM that the DLL may be unloaded, which needs both no living taskbar object and no
// lock held through LockServer.
extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return objects == 0 && locks == 0 ? S_OK : S_FALSE; }
