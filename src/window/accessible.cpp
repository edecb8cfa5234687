#include "window/accessible.h"

#include "install/install_state.h"
#include "render/panel_paint.h"
#include "render/scene_geometry.h"
#include "window/keyboard.h"

#include <oleacc.h>

#include <string>

namespace {

constexpr wchar_t kCloseName[] = L"Закрыть";
constexpr wchar_t kPressAction[] = L"Нажать";

enum class Element { Field, Browse, Install, Close, Progress, Status };

constexpr Element kInstallElements[] = {Element::Field, Element::Browse, Element::Install,
                                        Element::Close, Element::Progress, Element::Status};
constexpr Element kUpdateElements[] = {Element::Close, Element::Progress, Element::Status};

long ElementCount() {
    return launchOptions.runMode == RunMode::InstallMode ? long(std::size(kInstallElements))
                                                         : long(std::size(kUpdateElements));
}

// Child ids count from 1 in the order above; 0 (CHILDID_SELF) is the client area itself.
bool ElementOf(long childId, Element& element) {
    if (childId < 1 || childId > ElementCount()) return false;
    element = launchOptions.runMode == RunMode::InstallMode ? kInstallElements[childId - 1]
                                                            : kUpdateElements[childId - 1];
    return true;
}

long ChildIdOf(Element element) {
    for (long id = 1; id <= ElementCount(); ++id) {
        Element e{};
        if (ElementOf(id, e) && e == element) return id;
    }
    return CHILDID_SELF;
}

HitZone ZoneOf(Element element) {
    switch (element) {
        case Element::Browse: return HitZone::Browse;
        case Element::Install: return HitZone::Install;
        case Element::Close: return HitZone::Close;
        default: return HitZone::None;
    }
}

bool IsButton(Element element) { return ZoneOf(element) != HitZone::None; }

bool ButtonIsLive(HitZone zone) {
    return zone == HitZone::Close || (launchOptions.runMode == RunMode::InstallMode && !installState.busy);
}

FocusStop StopOf(HitZone zone) {
    switch (zone) {
        case HitZone::Browse: return FocusStop::Browse;
        case HitZone::Install: return FocusStop::Install;
        case HitZone::Close: return FocusStop::Close;
        default: return FocusStop::None;
    }
}

RECT ClientRectOf(Element element) {
    const LayoutMetrics& m = layoutMetrics;
    switch (element) {
        case Element::Field: return m.FolderFieldRect;
        case Element::Browse: return m.BrowseButtonRect;
        case Element::Install: return m.InstallButtonRect;
        case Element::Close: return m.CloseButtonRect;
        case Element::Progress: return m.ProgressBarRect;
        case Element::Status: return m.StatusLineRect;
    }
    return RECT{};
}

// What the progress bar shows as a number: the percentage of the status line, once a total is known.
std::wstring ProgressValue() {
    const int64_t downloaded = installState.downloadedBytes.load();
    const int64_t total = installState.totalBytes.load();
    if (total <= 0) return std::wstring();
    return std::to_wstring(ProgressPercent(downloaded, total)) + L"%";
}

std::wstring StatusLine() { return CurrentProgressPicture().statusLine; }

HRESULT ReturnText(const std::wstring& text, BSTR* out) {
    *out = nullptr;
    if (text.empty()) return S_FALSE;
    *out = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

void SetLong(VARIANT* out, long value) {
    out->vt = VT_I4;
    out->lVal = value;
}

// The folder field: the EDIT's standard object, with the name of the caption drawn above it (a
// standard EDIT takes its name from a label control before it, and the window has none).
class FieldAccessible final : public IAccessible {
public:
    explicit FieldAccessible(IAccessible* standard) : standard_(standard) {}

    // The field is going: the standard object, which reads the control, is let go of.
    void Disconnect() {
        if (standard_) standard_->Release();
        standard_ = nullptr;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == __uuidof(IAccessible)) {
            *out = static_cast<IAccessible*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ::InterlockedIncrement(&references_); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG left = ::InterlockedDecrement(&references_);
        if (left == 0) {
            Disconnect();
            delete this;
        }
        return left;
    }

    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    STDMETHODIMP get_accName(VARIANT child, BSTR* name) override {
        if (!standard_) return RPC_E_DISCONNECTED;
        if (child.vt == VT_I4 && child.lVal == CHILDID_SELF) return ReturnText(FolderCaption(), name);
        return standard_->get_accName(child, name);
    }
    STDMETHODIMP get_accParent(IDispatch** p) override { return Call(&IAccessible::get_accParent, p); }
    STDMETHODIMP get_accChildCount(long* p) override { return Call(&IAccessible::get_accChildCount, p); }
    STDMETHODIMP get_accChild(VARIANT c, IDispatch** p) override { return Call(&IAccessible::get_accChild, c, p); }
    STDMETHODIMP get_accValue(VARIANT c, BSTR* p) override { return Call(&IAccessible::get_accValue, c, p); }
    STDMETHODIMP get_accDescription(VARIANT c, BSTR* p) override {
        return Call(&IAccessible::get_accDescription, c, p);
    }
    STDMETHODIMP get_accRole(VARIANT c, VARIANT* p) override { return Call(&IAccessible::get_accRole, c, p); }
    STDMETHODIMP get_accState(VARIANT c, VARIANT* p) override { return Call(&IAccessible::get_accState, c, p); }
    STDMETHODIMP get_accHelp(VARIANT c, BSTR* p) override { return Call(&IAccessible::get_accHelp, c, p); }
    STDMETHODIMP get_accHelpTopic(BSTR* f, VARIANT c, long* t) override {
        return Call(&IAccessible::get_accHelpTopic, f, c, t);
    }
    STDMETHODIMP get_accKeyboardShortcut(VARIANT c, BSTR* p) override {
        return Call(&IAccessible::get_accKeyboardShortcut, c, p);
    }
    STDMETHODIMP get_accFocus(VARIANT* p) override { return Call(&IAccessible::get_accFocus, p); }
    STDMETHODIMP get_accSelection(VARIANT* p) override { return Call(&IAccessible::get_accSelection, p); }
    STDMETHODIMP get_accDefaultAction(VARIANT c, BSTR* p) override {
        return Call(&IAccessible::get_accDefaultAction, c, p);
    }
    STDMETHODIMP accSelect(long f, VARIANT c) override { return Call(&IAccessible::accSelect, f, c); }
    STDMETHODIMP accLocation(long* x, long* y, long* w, long* h, VARIANT c) override {
        return Call(&IAccessible::accLocation, x, y, w, h, c);
    }
    STDMETHODIMP accNavigate(long d, VARIANT s, VARIANT* p) override {
        return Call(&IAccessible::accNavigate, d, s, p);
    }
    STDMETHODIMP accHitTest(long x, long y, VARIANT* p) override { return Call(&IAccessible::accHitTest, x, y, p); }
    STDMETHODIMP accDoDefaultAction(VARIANT c) override { return Call(&IAccessible::accDoDefaultAction, c); }
    STDMETHODIMP put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP put_accValue(VARIANT c, BSTR v) override { return Call(&IAccessible::put_accValue, c, v); }

private:
    template <typename Method, typename... Args>
    HRESULT Call(Method method, Args... args) {
        if (!standard_) return RPC_E_DISCONNECTED;
        return (standard_->*method)(args...);
    }

    IAccessible* standard_;
    LONG references_ = 1;
};

FieldAccessible* fieldObject = nullptr;
bool fieldObjectReleased = false;

// The field's object for the window's tree, with a reference for the caller; none before the
// control exists.
FieldAccessible* FieldObject() {
    const HWND field = uiState.folderEdit;
    if (!field || fieldObjectReleased) return nullptr;
    if (!fieldObject) {
        IAccessible* standard = nullptr;
        if (FAILED(::CreateStdAccessibleObject(field, OBJID_CLIENT, __uuidof(IAccessible),
                                               reinterpret_cast<void**>(&standard))) ||
            !standard) {
            return nullptr;
        }
        fieldObject = new FieldAccessible(standard);
    }
    fieldObject->AddRef();
    return fieldObject;
}

// The main window's client area and its elements.
class WindowAccessible final : public IAccessible {
public:
    explicit WindowAccessible(HWND window) : window_(window) {}

    // The window is going: from here on nothing touches it.
    void Disconnect() { window_ = nullptr; }

    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == __uuidof(IAccessible)) {
            *out = static_cast<IAccessible*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ::InterlockedIncrement(&references_); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG left = ::InterlockedDecrement(&references_);
        if (left == 0) delete this;
        return left;
    }

    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    STDMETHODIMP get_accParent(IDispatch** parent) override {
        if (!parent) return E_POINTER;
        *parent = nullptr;
        if (!window_) return RPC_E_DISCONNECTED;
        return ::AccessibleObjectFromWindow(window_, static_cast<DWORD>(OBJID_WINDOW), IID_IDispatch,
                                            reinterpret_cast<void**>(parent));
    }

    STDMETHODIMP get_accChildCount(long* count) override {
        if (!count) return E_POINTER;
        if (!window_) return RPC_E_DISCONNECTED;
        *count = ElementCount();
        return S_OK;
    }

    STDMETHODIMP get_accChild(VARIANT child, IDispatch** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!window_) return RPC_E_DISCONNECTED;
        Element element{};
        if (child.vt != VT_I4 || !ElementOf(child.lVal, element)) return E_INVALIDARG;
        if (element == Element::Field) {
            if (FieldAccessible* field = FieldObject()) {
                *out = static_cast<IDispatch*>(field);
                return S_OK;
            }
        }
        return S_FALSE;  // a simple element, answered by this object
    }

    STDMETHODIMP get_accName(VARIANT child, BSTR* name) override {
        if (!name) return E_POINTER;
        *name = nullptr;
        Element element{};
        const HRESULT check = Resolve(child, element);
        if (check == S_FALSE) return ReturnText(kWindowTitle, name);
        if (check != S_OK) return check;
        switch (element) {
            case Element::Field: return ReturnText(FolderCaption(), name);
            case Element::Browse: return ReturnText(BrowseButtonLabel(), name);
            case Element::Install: return ReturnText(InstallButtonLabel(installState.busy), name);
            case Element::Close: return ReturnText(kCloseName, name);
            case Element::Progress: return S_FALSE;
            case Element::Status: return ReturnText(StatusLine(), name);
        }
        return S_FALSE;
    }

    STDMETHODIMP get_accValue(VARIANT child, BSTR* value) override {
        if (!value) return E_POINTER;
        *value = nullptr;
        Element element{};
        const HRESULT check = Resolve(child, element);
        if (check == S_FALSE) return DISP_E_MEMBERNOTFOUND;
        if (check != S_OK) return check;
        if (element == Element::Progress) return ReturnText(ProgressValue(), value);
        if (element == Element::Field) return ReturnText(installDir, value);  // before the control exists
        return DISP_E_MEMBERNOTFOUND;
    }

    STDMETHODIMP get_accDescription(VARIANT, BSTR* out) override { return NoText(out); }
    STDMETHODIMP get_accHelp(VARIANT, BSTR* out) override { return NoText(out); }
    STDMETHODIMP get_accHelpTopic(BSTR* file, VARIANT, long* topic) override {
        if (file) *file = nullptr;
        if (topic) *topic = 0;
        return window_ ? DISP_E_MEMBERNOTFOUND : RPC_E_DISCONNECTED;
    }
    STDMETHODIMP get_accKeyboardShortcut(VARIANT, BSTR* out) override { return NoText(out); }

    STDMETHODIMP get_accRole(VARIANT child, VARIANT* role) override {
        if (!role) return E_POINTER;
        ::VariantInit(role);
        Element element{};
        const HRESULT check = Resolve(child, element);
        if (check == S_FALSE) {
            SetLong(role, ROLE_SYSTEM_CLIENT);
            return S_OK;
        }
        if (check != S_OK) return check;
        switch (element) {
            case Element::Field: SetLong(role, ROLE_SYSTEM_TEXT); break;
            case Element::Browse:
            case Element::Install:
            case Element::Close: SetLong(role, ROLE_SYSTEM_PUSHBUTTON); break;
            case Element::Progress: SetLong(role, ROLE_SYSTEM_PROGRESSBAR); break;
            case Element::Status: SetLong(role, ROLE_SYSTEM_STATICTEXT); break;
        }
        return S_OK;
    }

    STDMETHODIMP get_accState(VARIANT child, VARIANT* state) override {
        if (!state) return E_POINTER;
        ::VariantInit(state);
        Element element{};
        const HRESULT check = Resolve(child, element);
        if (check == S_FALSE) {
            long self = STATE_SYSTEM_FOCUSABLE;
            if (::GetFocus() == window_ && FocusedButton() == HitZone::None) self |= STATE_SYSTEM_FOCUSED;
            SetLong(state, self);
            return S_OK;
        }
        if (check != S_OK) return check;
        long bits = 0;
        if (IsButton(element)) {
            const HitZone zone = ZoneOf(element);
            if (!ButtonIsLive(zone)) {
                bits |= STATE_SYSTEM_UNAVAILABLE;
            } else {
                bits |= STATE_SYSTEM_FOCUSABLE;
                if (FocusedButton() == zone) bits |= STATE_SYSTEM_FOCUSED;
                if (uiState.hoverZone == zone) bits |= STATE_SYSTEM_HOTTRACKED;
            }
        } else {
            bits |= STATE_SYSTEM_READONLY;
        }
        if (::IsIconic(window_)) bits |= STATE_SYSTEM_INVISIBLE | STATE_SYSTEM_OFFSCREEN;
        SetLong(state, bits);
        return S_OK;
    }

    STDMETHODIMP get_accFocus(VARIANT* focus) override {
        if (!focus) return E_POINTER;
        ::VariantInit(focus);
        if (!window_) return RPC_E_DISCONNECTED;
        const HWND now = ::GetFocus();
        if (now && now == uiState.folderEdit) {
            if (FieldAccessible* field = FieldObject()) {
                focus->vt = VT_DISPATCH;
                focus->pdispVal = static_cast<IDispatch*>(field);
                return S_OK;
            }
            SetLong(focus, ChildIdOf(Element::Field));
            return S_OK;
        }
        if (now != window_) return S_FALSE;
        const HitZone button = FocusedButton();
        SetLong(focus, button == HitZone::None ? CHILDID_SELF : ChildIdOf(ElementOfZone(button)));
        return S_OK;
    }

    STDMETHODIMP get_accSelection(VARIANT* selection) override {
        if (!selection) return E_POINTER;
        ::VariantInit(selection);
        return window_ ? DISP_E_MEMBERNOTFOUND : RPC_E_DISCONNECTED;
    }

    STDMETHODIMP get_accDefaultAction(VARIANT child, BSTR* action) override {
        if (!action) return E_POINTER;
        *action = nullptr;
        Element element{};
        const HRESULT check = Resolve(child, element);
        if (check == S_FALSE) return DISP_E_MEMBERNOTFOUND;
        if (check != S_OK) return check;
        if (!IsButton(element)) return DISP_E_MEMBERNOTFOUND;
        return ReturnText(kPressAction, action);
    }

    STDMETHODIMP accSelect(long flags, VARIANT child) override {
        Element element{};
        const HRESULT check = Resolve(child, element);
        if (FAILED(check)) return check;
        if (flags != SELFLAG_TAKEFOCUS) return DISP_E_MEMBERNOTFOUND;
        if (check == S_FALSE) return DISP_E_MEMBERNOTFOUND;
        const FocusStop stop = element == Element::Field ? FocusStop::Field : StopOf(ZoneOf(element));
        if (!StopIsLive(stop, launchOptions.runMode, installState.busy,
                        uiState.folderEdit && ::IsWindowEnabled(uiState.folderEdit))) {
            return E_FAIL;
        }
        MoveFocusTo(stop);
        return S_OK;
    }

    STDMETHODIMP accLocation(long* left, long* top, long* width, long* height, VARIANT child) override {
        if (!left || !top || !width || !height) return E_POINTER;
        *left = *top = *width = *height = 0;
        Element element{};
        const HRESULT check = Resolve(child, element);
        if (FAILED(check)) return check;
        RECT r{};
        if (check == S_FALSE) {
            ::GetClientRect(window_, &r);
        } else if (element == Element::Field && uiState.folderEdit) {
            ::GetWindowRect(uiState.folderEdit, &r);
            ::MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&r), 2);
        } else {
            r = ClientRectOf(element);
        }
        ::MapWindowPoints(window_, nullptr, reinterpret_cast<POINT*>(&r), 2);
        *left = r.left;
        *top = r.top;
        *width = r.right - r.left;
        *height = r.bottom - r.top;
        return S_OK;
    }

    STDMETHODIMP accNavigate(long direction, VARIANT start, VARIANT* end) override {
        if (!end) return E_POINTER;
        ::VariantInit(end);
        Element element{};
        const HRESULT check = Resolve(start, element);
        if (FAILED(check)) return check;
        long target = 0;
        if (check == S_FALSE) {
            if (direction == NAVDIR_FIRSTCHILD) target = 1;
            else if (direction == NAVDIR_LASTCHILD) target = ElementCount();
            else return DISP_E_MEMBERNOTFOUND;  // the window object beside it answers for siblings
        } else {
            const long at = start.lVal;
            if (direction == NAVDIR_NEXT || direction == NAVDIR_DOWN || direction == NAVDIR_RIGHT) target = at + 1;
            else if (direction == NAVDIR_PREVIOUS || direction == NAVDIR_UP || direction == NAVDIR_LEFT) target = at - 1;
            else return E_INVALIDARG;
        }
        if (target < 1 || target > ElementCount()) return S_FALSE;
        return ChildVariant(target, end);
    }

    STDMETHODIMP accHitTest(long x, long y, VARIANT* out) override {
        if (!out) return E_POINTER;
        ::VariantInit(out);
        if (!window_) return RPC_E_DISCONNECTED;
        POINT p{x, y};
        ::ScreenToClient(window_, &p);
        RECT client{};
        ::GetClientRect(window_, &client);
        if (!::PtInRect(&client, p)) return S_FALSE;
        for (long id = 1; id <= ElementCount(); ++id) {
            Element element{};
            ElementOf(id, element);
            const RECT r = ClientRectOf(element);
            bool inside = ::PtInRect(&r, p) != FALSE;
            if (!inside && element == Element::Status && launchOptions.runMode == RunMode::UpdateMode) {
                inside = ::PtInRect(&layoutMetrics.StatusHeadlineRect, p) != FALSE;  // the headline shows it too
            }
            if (inside) return ChildVariant(id, out);
        }
        SetLong(out, CHILDID_SELF);
        return S_OK;
    }

    STDMETHODIMP accDoDefaultAction(VARIANT child) override {
        Element element{};
        const HRESULT check = Resolve(child, element);
        if (FAILED(check)) return check;
        if (check == S_FALSE || !IsButton(element)) return DISP_E_MEMBERNOTFOUND;
        const HitZone zone = ZoneOf(element);
        if (!ButtonIsLive(zone)) return E_FAIL;
        return ::PostMessageW(window_, kAccessiblePressMessage, static_cast<WPARAM>(zone), 0) ? S_OK : E_FAIL;
    }

    STDMETHODIMP put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

private:
    // S_OK: a child element; S_FALSE: the client area itself; an error for a bad id or a gone window.
    HRESULT Resolve(const VARIANT& child, Element& element) const {
        if (!window_) return RPC_E_DISCONNECTED;
        if (child.vt != VT_I4) return E_INVALIDARG;
        if (child.lVal == CHILDID_SELF) return S_FALSE;
        return ElementOf(child.lVal, element) ? S_OK : E_INVALIDARG;
    }

    HRESULT NoText(BSTR* out) const {
        if (!out) return E_POINTER;
        *out = nullptr;
        return window_ ? DISP_E_MEMBERNOTFOUND : RPC_E_DISCONNECTED;
    }

    static Element ElementOfZone(HitZone zone) {
        switch (zone) {
            case HitZone::Browse: return Element::Browse;
            case HitZone::Install: return Element::Install;
            default: return Element::Close;
        }
    }

    // A child as a VARIANT: the field's own object, or the id of a simple element.
    static HRESULT ChildVariant(long id, VARIANT* out) {
        Element element{};
        if (ElementOf(id, element) && element == Element::Field) {
            if (FieldAccessible* field = FieldObject()) {
                out->vt = VT_DISPATCH;
                out->pdispVal = static_cast<IDispatch*>(field);
                return S_OK;
            }
        }
        SetLong(out, id);
        return S_OK;
    }

    HWND window_;
    LONG references_ = 1;
};

WindowAccessible* windowObject = nullptr;
bool windowObjectReleased = false;  // the window is going: no object is made for it again

// What listeners were last told of.
struct Announced {
    bool known = false;
    bool busy = false;
    std::wstring progress;
    std::wstring status;
};
Announced& announced = *new Announced();

void Notify(DWORD event, Element element) {
    if (uiState.mainWindow) ::NotifyWinEvent(event, uiState.mainWindow, OBJID_CLIENT, ChildIdOf(element));
}

bool AsksForClient(LPARAM lParam) { return static_cast<DWORD>(lParam) == static_cast<DWORD>(OBJID_CLIENT); }

}  // namespace

LRESULT AnswerWindowObject(HWND window, WPARAM wParam, LPARAM lParam) {
    if (!AsksForClient(lParam) || windowObjectReleased) return 0;
    if (!windowObject) windowObject = new WindowAccessible(window);
    const LRESULT answer = ::LresultFromObject(__uuidof(IAccessible), wParam, static_cast<IAccessible*>(windowObject));
    return answer > 0 ? answer : 0;
}

LRESULT AnswerFieldObject(HWND field, WPARAM wParam, LPARAM lParam) {
    if (!AsksForClient(lParam) || field != uiState.folderEdit) return 0;
    FieldAccessible* object = FieldObject();
    if (!object) return 0;
    const LRESULT answer = ::LresultFromObject(__uuidof(IAccessible), wParam, static_cast<IAccessible*>(object));
    object->Release();
    return answer > 0 ? answer : 0;
}

void ReleaseWindowObject() {
    windowObjectReleased = true;
    if (!windowObject) return;
    windowObject->Disconnect();
    // Readers in other processes lose their connection now instead of keeping the object alive.
    ::CoDisconnectObject(static_cast<IAccessible*>(windowObject), 0);
    windowObject->Release();
    windowObject = nullptr;
}

void ReleaseFieldObject() {
    fieldObjectReleased = true;
    if (!fieldObject) return;
    fieldObject->Disconnect();
    ::CoDisconnectObject(static_cast<IAccessible*>(fieldObject), 0);
    fieldObject->Release();
    fieldObject = nullptr;
}

void AnnounceFocus(HitZone button) {
    if (button == HitZone::Browse) Notify(EVENT_OBJECT_FOCUS, Element::Browse);
    if (button == HitZone::Install) Notify(EVENT_OBJECT_FOCUS, Element::Install);
    if (button == HitZone::Close) Notify(EVENT_OBJECT_FOCUS, Element::Close);
}

void AnnounceRunChanges() {
    const bool busy = installState.busy;
    std::wstring progress = ProgressValue();
    std::wstring status = StatusLine();
    if (announced.known && busy != announced.busy && launchOptions.runMode == RunMode::InstallMode) {
        Notify(EVENT_OBJECT_STATECHANGE, Element::Browse);
        Notify(EVENT_OBJECT_STATECHANGE, Element::Install);
        Notify(EVENT_OBJECT_NAMECHANGE, Element::Install);
    }
    if (announced.known && progress != announced.progress) Notify(EVENT_OBJECT_VALUECHANGE, Element::Progress);
    if (announced.known && status != announced.status) Notify(EVENT_OBJECT_NAMECHANGE, Element::Status);
    announced = Announced{true, busy, std::move(progress), std::move(status)};
}
