#pragma once
// Scope-bound owners for every platform object a function creates. Each handle type is one line
// naming its close function; nothing below releases a handle by hand beside an owner.
#include "shared/gdiplus_include.h"

#include <windows.h>
#include <winhttp.h>
#include <bcrypt.h>
#include <objbase.h>

#include <memory>
#include <utility>

// Traits give the invalid value and the close function of one handle type.
template <typename T, auto Close>
struct NullIsInvalid {
    static T Invalid() { return T{}; }
    static void Release(T value) { Close(value); }
};
template <auto Close>
struct MinusOneIsInvalid {
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static void Release(HANDLE value) { Close(value); }
};

template <typename T, typename Traits>
class UniqueResource {
public:
    UniqueResource() = default;
    explicit UniqueResource(T value) : value_(value) {}
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    UniqueResource(UniqueResource&& other) noexcept : value_(std::exchange(other.value_, Traits::Invalid())) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, Traits::Invalid()));
        return *this;
    }
    ~UniqueResource() { reset(); }

    T get() const { return value_; }
    explicit operator bool() const { return value_ != Traits::Invalid(); }
    T release() { return std::exchange(value_, Traits::Invalid()); }
    void reset(T value = Traits::Invalid()) {
        if (value_ != Traits::Invalid()) Traits::Release(value_);
        value_ = value;
    }

private:
    T value_ = Traits::Invalid();
};

namespace owners_detail {
inline void CloseKernelHandle(HANDLE h) { ::CloseHandle(h); }
inline void CloseFind(HANDLE h) { ::FindClose(h); }
inline void CloseInternet(HINTERNET h) { ::WinHttpCloseHandle(h); }
inline void DeleteBitmap(HBITMAP h) { ::DeleteObject(h); }
inline void DeleteMemoryDc(HDC h) { ::DeleteDC(h); }
inline void FreeLocal(HLOCAL h) { ::LocalFree(h); }
inline void FreeGlobal(HGLOBAL h) { ::GlobalFree(h); }
inline void FreeTaskMem(void* p) { ::CoTaskMemFree(p); }
inline void CloseAlgorithm(BCRYPT_ALG_HANDLE h) { ::BCryptCloseAlgorithmProvider(h, 0); }
inline void DestroyCryptKey(BCRYPT_KEY_HANDLE h) { ::BCryptDestroyKey(h); }
inline void DestroyCryptHash(BCRYPT_HASH_HANDLE h) { ::BCryptDestroyHash(h); }
}  // namespace owners_detail

using UniqueHandle = UniqueResource<HANDLE, NullIsInvalid<HANDLE, owners_detail::CloseKernelHandle>>;  // threads, events
using UniqueFile = UniqueResource<HANDLE, MinusOneIsInvalid<owners_detail::CloseKernelHandle>>;  // CreateFileW
using UniqueFind = UniqueResource<HANDLE, MinusOneIsInvalid<owners_detail::CloseFind>>;  // FindFirstFileW
using UniqueHInternet = UniqueResource<HINTERNET, NullIsInvalid<HINTERNET, owners_detail::CloseInternet>>;
using UniqueBitmap = UniqueResource<HBITMAP, NullIsInvalid<HBITMAP, owners_detail::DeleteBitmap>>;
using UniqueMemoryDc = UniqueResource<HDC, NullIsInvalid<HDC, owners_detail::DeleteMemoryDc>>;
using UniqueLocal = UniqueResource<HLOCAL, NullIsInvalid<HLOCAL, owners_detail::FreeLocal>>;
using UniqueGlobal = UniqueResource<HGLOBAL, NullIsInvalid<HGLOBAL, owners_detail::FreeGlobal>>;
using UniqueTaskMem = UniqueResource<void*, NullIsInvalid<void*, owners_detail::FreeTaskMem>>;
using UniqueAlgorithm = UniqueResource<BCRYPT_ALG_HANDLE, NullIsInvalid<BCRYPT_ALG_HANDLE, owners_detail::CloseAlgorithm>>;
using UniqueCryptKey = UniqueResource<BCRYPT_KEY_HANDLE, NullIsInvalid<BCRYPT_KEY_HANDLE, owners_detail::DestroyCryptKey>>;
using UniqueCryptHash = UniqueResource<BCRYPT_HASH_HANDLE, NullIsInvalid<BCRYPT_HASH_HANDLE, owners_detail::DestroyCryptHash>>;

// A thread of ours that is waited for before its owner goes: started with its procedure and
// parameter, joined by Join() or at the end of the owner's life, whichever comes first. Whatever
// the thread touches must outlive the owner; an owner declared after it is gone first.
class JoinedThread {
public:
    JoinedThread() = default;
    JoinedThread(LPTHREAD_START_ROUTINE main, void* parameter) { Start(main, parameter); }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    ~JoinedThread() { Join(); }

    // Starts the thread, unless one runs already; false when it could not start (GetLastError).
    bool Start(LPTHREAD_START_ROUTINE main, void* parameter) {
        if (!thread_) thread_.reset(::CreateThread(nullptr, 0, main, parameter, 0, nullptr));
        return static_cast<bool>(thread_);
    }
    void Join() {
        if (!thread_) return;
        ::WaitForSingleObject(thread_.get(), INFINITE);
        thread_.reset();
    }
    explicit operator bool() const { return static_cast<bool>(thread_); }

private:
    UniqueHandle thread_;
};

// GetDC / ReleaseDC for one window (or the screen when the window is null).
class WindowDc {
public:
    explicit WindowDc(HWND window) : window_(window), dc_(::GetDC(window)) {}
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;
    ~WindowDc() { if (dc_) ::ReleaseDC(window_, dc_); }
    HDC get() const { return dc_; }
    explicit operator bool() const { return dc_ != nullptr; }

private:
    HWND window_;
    HDC dc_;
};

// BeginPaint / EndPaint for one WM_PAINT: the window's update region is validated whatever way
// the paint ends.
class ScopedPaint {
public:
    explicit ScopedPaint(HWND window) : window_(window) { ::BeginPaint(window_, &paint_); }
    ScopedPaint(const ScopedPaint&) = delete;
    ScopedPaint& operator=(const ScopedPaint&) = delete;
    ~ScopedPaint() { ::EndPaint(window_, &paint_); }
    const RECT& area() const { return paint_.rcPaint; }  // the rectangle the paint was asked for

private:
    HWND window_;
    PAINTSTRUCT paint_{};
};

// SelectObject with the previous selection put back at the end of the scope.
class ScopedSelect {
public:
    ScopedSelect(HDC dc, HGDIOBJ object) : dc_(dc), previous_(::SelectObject(dc, object)) {}
    ScopedSelect(const ScopedSelect&) = delete;
    ScopedSelect& operator=(const ScopedSelect&) = delete;
    ~ScopedSelect() { if (previous_) ::SelectObject(dc_, previous_); }

private:
    HDC dc_;
    HGDIOBJ previous_;
};

// A COM interface pointer that is released at the end of its scope.
template <typename I>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() { reset(); }
    I* get() const { return p_; }
    I* operator->() const { return p_; }
    I** put() { reset(); return &p_; }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { if (p_) { p_->Release(); p_ = nullptr; } }

private:
    I* p_ = nullptr;
};

// Undo-unless-done: runs the undo step at the end of the scope unless Commit() was called,
// for example "delete the part file unless the move succeeded".
template <typename F>
class UndoUnlessCommitted {
public:
    explicit UndoUnlessCommitted(F undo) : undo_(std::move(undo)) {}
    UndoUnlessCommitted(const UndoUnlessCommitted&) = delete;
    UndoUnlessCommitted& operator=(const UndoUnlessCommitted&) = delete;
    ~UndoUnlessCommitted() { if (!committed_) undo_(); }
    void Commit() { committed_ = true; }

private:
    F undo_;
    bool committed_ = false;
};

// GDI+ for the lifetime of the scope. Every GDI+ object of the program must be gone before the
// session ends, so the session belongs to the outermost scope that draws.
class GdiplusSession {
public:
    GdiplusSession() {
        const Gdiplus::GdiplusStartupInput input;
        started_ = Gdiplus::GdiplusStartup(&token_, &input, nullptr) == Gdiplus::Ok;
    }
    GdiplusSession(const GdiplusSession&) = delete;
    GdiplusSession& operator=(const GdiplusSession&) = delete;
    ~GdiplusSession() { if (started_) Gdiplus::GdiplusShutdown(token_); }
    explicit operator bool() const { return started_; }

private:
    ULONG_PTR token_ = 0;
    bool started_ = false;
};

// A single-threaded COM apartment on this thread for the lifetime of the scope.
class ComApartment {
public:
    ComApartment() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    // Every successful call, S_FALSE included, needs its own CoUninitialize.
    ~ComApartment() { if (SUCCEEDED(result_)) ::CoUninitialize(); }

private:
    HRESULT result_;
};

// A critical section that is ready from its construction on, so that no program has to remember
// to initialise it before the first thread uses it.
class CriticalSection {
public:
    CriticalSection() { ::InitializeCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    ~CriticalSection() { ::DeleteCriticalSection(&section_); }
    void Enter() { ::EnterCriticalSection(&section_); }
    void Leave() { ::LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

// Holds an SRW lock in exclusive mode for the rest of the scope. A condition variable may sleep
// on the lock meanwhile (SleepConditionVariableSRW gives it back and takes it again).
class ExclusiveSrwLock {
public:
    explicit ExclusiveSrwLock(SRWLOCK& lock) : lock_(lock) { ::AcquireSRWLockExclusive(&lock_); }
    ExclusiveSrwLock(const ExclusiveSrwLock&) = delete;
    ExclusiveSrwLock& operator=(const ExclusiveSrwLock&) = delete;
    ~ExclusiveSrwLock() { ::ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK& lock_;
};

// Holds a critical section for the rest of the scope.
class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& section) : section_(section) { section_.Enter(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    ~ScopedLock() { section_.Leave(); }

private:
    CriticalSection& section_;
};
