#include "app/log.h"

#include "shared/owners.h"
#include "shared/text.h"

#include <cwchar>

namespace {

constexpr wchar_t kLogFileName[] = L"Orvex-Launcher.log";
constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

void AppendNumber(std::wstring& out, unsigned long long value, bool negative, size_t minDigits) {
    wchar_t digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    // As printf's width: the sign counts towards the minimum.
    size_t width = count;
    if (negative) {
        out += L'-';
        ++width;
    }
    for (; width < minDigits; ++width) out += L'0';
    while (count > 0) out += digits[--count];
}

void AppendSigned(std::wstring& out, long long value, size_t minDigits) {
    // Negate in unsigned arithmetic so that the smallest value does not overflow.
    const unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                   : static_cast<unsigned long long>(value);
    AppendNumber(out, magnitude, value < 0, minDigits);
}

bool StartsWith(const wchar_t* text, const wchar_t* prefix) {
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

}  // namespace

std::wstring FormatLogMessage(const wchar_t* format, va_list arguments) {
    // Formatted by hand: MinGW's wide printf reads "%s" as a narrow string, MSVC's as a wide one,
    // and the log must hold the same bytes whichever compiler built the launcher.
    std::wstring out;
    for (const wchar_t* p = format; *p != L'\0'; ++p) {
        if (*p != L'%') {
            out += *p;
            continue;
        }
        const wchar_t* conversion = p + 1;
        if (*conversion == L'%') {
            out += L'%';
            p = conversion;
        } else if (*conversion == L's') {
            const wchar_t* text = va_arg(arguments, const wchar_t*);
            out += text ? text : L"(null)";
            p = conversion;
        } else if (StartsWith(conversion, L"zu")) {
            AppendNumber(out, va_arg(arguments, size_t), false, 1);
            p = conversion + 1;
        } else if (StartsWith(conversion, L"lld")) {
            AppendSigned(out, va_arg(arguments, long long), 1);
            p = conversion + 2;
        } else if (StartsWith(conversion, L"lu")) {
            AppendNumber(out, va_arg(arguments, unsigned long), false, 1);
            p = conversion + 1;
        } else if (StartsWith(conversion, L"02d")) {
            AppendSigned(out, va_arg(arguments, int), 2);
            p = conversion + 2;
        } else if (*conversion == L'd') {
            AppendSigned(out, va_arg(arguments, int), 1);
            p = conversion;
        } else {
            out += L'%';  // not a placeholder of ours: kept as written
        }
    }
    return out;
}

std::wstring FormatTimeStamp(const SYSTEMTIME& time) {
    std::wstring out = L"[";
    AppendSigned(out, time.wHour, 2);
    out += L':';
    AppendSigned(out, time.wMinute, 2);
    out += L':';
    AppendSigned(out, time.wSecond, 2);
    out += L"] ";
    return out;
}

std::wstring LogFilePath() {
    wchar_t directory[MAX_PATH] = {};
    // A result of MAX_PATH or more is the size the directory would need, with nothing copied.
    const DWORD length = ::GetTempPathW(MAX_PATH, directory);
    if (length == 0 || length >= MAX_PATH) return {};
    std::wstring path = directory;
    path += kLogFileName;
    if (path.size() >= MAX_PATH) return {};
    return path;
}

void WriteLog(const wchar_t* format, ...) {
    const std::wstring path = LogFilePath();
    if (path.empty()) return;

    // No sharing at all: while another opener (even one sharing fully) holds the file, this open
    // fails and the line is dropped, so two launchers can never interleave inside a line.
    UniqueFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;

    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    va_list arguments;
    va_start(arguments, format);
    const std::wstring message = FormatLogMessage(format, arguments);
    va_end(arguments);

    std::string bytes;
    LARGE_INTEGER size{};
    // The mark goes only into an empty file: a new log, or one the user has emptied.
    if (::GetFileSizeEx(file.get(), &size) && size.QuadPart == 0) bytes = kUtf8Mark;
    bytes += EncodeUtf8(FormatTimeStamp(now) + message);
    bytes += "\r\n";

    DWORD written = 0;
    ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}
