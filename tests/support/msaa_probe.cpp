// Reads the launcher's window as a screen reader does, through MSAA from another process
// (AccessibleObjectFromWindow), and prints what it finds as JSON (UTF-8):
//   msaa_probe tree                 the client object and each child: id, name, role, state,
//                                   value, default action, screen rectangle, own object or not
//   msaa_probe hit X Y              the element at a client point of the window (accHitTest)
//   msaa_probe focus                the element with the keyboard focus (accFocus)
//   msaa_probe do NAME              the default action of the child named NAME (accDoDefaultAction)
//   msaa_probe events COUNT MS      prints "ready", then one line per focus, state, value or name
//                                   event of the window's process (with the element's name then),
//                                   until COUNT have come or MS milliseconds have passed
// exit 0 done, 3 no window, 4 no accessible object, 5 no such child, 6 the call failed.
#include "tool_support.h"

#include <oleacc.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

HWND launcherWindow = nullptr;

std::string HresultJson(HRESULT hr) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\"%08lx\"", static_cast<unsigned long>(hr));
    return buffer;
}

std::string TextOrNull(HRESULT hr, BSTR text) {
    std::string out = hr == S_OK && text ? JsonString(std::wstring(text, SysStringLen(text))) : "null";
    SysFreeString(text);
    return out;
}

VARIANT ChildVariant(long id) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = id;
    return v;
}

// One element: a child id of object (CHILDID_SELF for the object itself).
std::string Describe(IAccessible* object, long id, bool ownObject) {
    const VARIANT child = ChildVariant(id);
    BSTR text = nullptr;
    std::string out = "{\"id\": " + std::to_string(id) + ", \"object\": " + (ownObject ? "true" : "false");
    HRESULT hr = object->get_accName(child, &text);
    out += ", \"name\": " + TextOrNull(hr, text);
    text = nullptr;
    hr = object->get_accValue(child, &text);
    out += ", \"value\": " + TextOrNull(hr, text);
    text = nullptr;
    hr = object->get_accDefaultAction(child, &text);
    out += ", \"action\": " + TextOrNull(hr, text);
    VARIANT role, state;
    VariantInit(&role);
    VariantInit(&state);
    object->get_accRole(child, &role);
    object->get_accState(child, &state);
    out += ", \"role\": " + std::to_string(role.vt == VT_I4 ? role.lVal : -1);
    out += ", \"state\": " + std::to_string(state.vt == VT_I4 ? state.lVal : -1);
    VariantClear(&role);
    VariantClear(&state);
    long x = 0, y = 0, w = 0, h = 0;
    object->accLocation(&x, &y, &w, &h, child);
    char rect[96];
    std::snprintf(rect, sizeof rect, "[%ld, %ld, %ld, %ld]", x, y, w, h);
    return out + ", \"rect\": " + rect + "}";
}

// What a VARIANT answer names: a child id of parent, or an object of its own.
std::string DescribeAnswer(IAccessible* parent, VARIANT& answer) {
    if (answer.vt == VT_I4) return Describe(parent, answer.lVal, false);
    if (answer.vt == VT_DISPATCH && answer.pdispVal) {
        IAccessible* object = nullptr;
        std::string out = "null";
        if (SUCCEEDED(answer.pdispVal->QueryInterface(__uuidof(IAccessible), reinterpret_cast<void**>(&object)))) {
            out = Describe(object, CHILDID_SELF, true);
            object->Release();
        }
        return out;
    }
    return "null";
}

struct Child {
    long id = 0;
    IAccessible* object = nullptr;  // its own object, or none for a simple element
};

std::vector<Child> ChildrenOf(IAccessible* parent) {
    long count = 0;
    parent->get_accChildCount(&count);
    std::vector<VARIANT> answers(static_cast<size_t>(count > 0 ? count : 0));
    long obtained = 0;
    std::vector<Child> children;
    if (count <= 0 || FAILED(AccessibleChildren(parent, 0, count, answers.data(), &obtained))) return children;
    for (long i = 0; i < obtained; ++i) {
        Child child;
        child.id = i + 1;
        if (answers[i].vt == VT_I4) {
            child.id = answers[i].lVal;
        } else if (answers[i].vt == VT_DISPATCH && answers[i].pdispVal) {
            answers[i].pdispVal->QueryInterface(__uuidof(IAccessible), reinterpret_cast<void**>(&child.object));
        }
        VariantClear(&answers[i]);
        children.push_back(child);
    }
    return children;
}

void CALLBACK OnEvent(HWINEVENTHOOK, DWORD event, HWND window, LONG objectId, LONG childId, DWORD, DWORD);

int eventsWanted = 0;
int eventsSeen = 0;

void CALLBACK OnEvent(HWINEVENTHOOK, DWORD event, HWND window, LONG objectId, LONG childId, DWORD, DWORD) {
    const char* kind = event == EVENT_OBJECT_FOCUS         ? "focus"
                       : event == EVENT_OBJECT_STATECHANGE ? "state"
                       : event == EVENT_OBJECT_VALUECHANGE ? "value"
                       : event == EVENT_OBJECT_NAMECHANGE  ? "name"
                                                           : nullptr;
    if (!kind || objectId != OBJID_CLIENT) return;
    IAccessible* object = nullptr;
    VARIANT child;
    VariantInit(&child);
    std::string element = "null";
    if (SUCCEEDED(AccessibleObjectFromEvent(window, objectId, childId, &object, &child)) && object) {
        element = Describe(object, child.vt == VT_I4 ? child.lVal : CHILDID_SELF, child.lVal == CHILDID_SELF);
        object->Release();
    }
    VariantClear(&child);
    wchar_t className[64] = {};
    GetClassNameW(window, className, 64);
    WriteStdout(std::string("{\"event\": \"") + kind + "\", \"class\": " + JsonString(className) +
                ", \"child\": " + std::to_string(childId) + ", \"element\": " + element + "}\n");
    ++eventsSeen;
}

int Events(int count, DWORD timeoutMs) {
    DWORD process = 0;
    GetWindowThreadProcessId(launcherWindow, &process);
    eventsWanted = count;
    const HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_FOCUS, EVENT_OBJECT_VALUECHANGE, nullptr, OnEvent, process,
                                               0, WINEVENT_OUTOFCONTEXT);
    if (!hook) return 6;
    WriteStdout("\"ready\"\n");
    const DWORD start = GetTickCount();
    while (eventsSeen < eventsWanted && GetTickCount() - start < timeoutMs) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    UnhookWinEvent(hook);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const std::wstring command = argv[1];
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    launcherWindow = PollForWindow([] { return FindWindowW(L"OrvexLauncherWnd", nullptr); }, 20000);
    if (!launcherWindow) return 3;
    if (command == L"events" && argc == 4) return Events(_wtoi(argv[2]), static_cast<DWORD>(_wtoi(argv[3])));

    IAccessible* client = nullptr;
    if (FAILED(AccessibleObjectFromWindow(launcherWindow, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
                                          reinterpret_cast<void**>(&client))) ||
        !client) {
        return 4;
    }
    int code = 0;
    if (command == L"tree") {
        std::string out = "{\"self\": " + Describe(client, CHILDID_SELF, true) + ", \"children\": [";
        bool first = true;
        for (Child& child : ChildrenOf(client)) {
            out += first ? "" : ", ";
            first = false;
            if (child.object) {
                std::string own = Describe(child.object, CHILDID_SELF, true);
                out += "{\"index\": " + std::to_string(child.id) + ", " + own.substr(1);
                child.object->Release();
            } else {
                std::string simple = Describe(client, child.id, false);
                out += "{\"index\": " + std::to_string(child.id) + ", " + simple.substr(1);
            }
        }
        WriteStdout(out + "]}\n");
    } else if (command == L"hit" && argc == 4) {
        POINT p{_wtoi(argv[2]), _wtoi(argv[3])};
        ClientToScreen(launcherWindow, &p);
        VARIANT answer;
        VariantInit(&answer);
        const HRESULT hr = client->accHitTest(p.x, p.y, &answer);
        WriteStdout("{\"hr\": " + HresultJson(hr) + ", \"element\": " + DescribeAnswer(client, answer) + "}\n");
        VariantClear(&answer);
    } else if (command == L"focus") {
        VARIANT answer;
        VariantInit(&answer);
        const HRESULT hr = client->get_accFocus(&answer);
        WriteStdout("{\"hr\": " + HresultJson(hr) + ", \"element\": " + DescribeAnswer(client, answer) + "}\n");
        VariantClear(&answer);
    } else if (command == L"do" && argc == 3) {
        code = 5;
        for (Child& child : ChildrenOf(client)) {
            const VARIANT id = ChildVariant(child.id);
            BSTR name = nullptr;
            const bool named = !child.object && client->get_accName(id, &name) == S_OK && name &&
                               std::wstring(name) == argv[2];
            SysFreeString(name);
            if (named) {
                const HRESULT hr = client->accDoDefaultAction(id);
                WriteStdout("{\"hr\": " + HresultJson(hr) + "}\n");
                code = SUCCEEDED(hr) ? 0 : 6;
            }
            if (child.object) child.object->Release();
        }
    } else {
        code = 2;
    }
    client->Release();
    CoUninitialize();
    return code;
}
