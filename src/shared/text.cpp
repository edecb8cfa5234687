/*
 * Converts text between UTF-8 and UTF-16, decodes hex, compares names and settles paths. The
 * functions keep no state between calls, and a failure comes back as a value: empty text, false,
 * or the path as it was given. Both conversions and the path resolution call the platform twice,
 * first for the length and then to fill a string of that size.
 */
#include "shared/text.h"

#include <windows.h>

namespace {
wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }
}  // namespace

std::wstring JoinPath(const std::wstring& directory, const std::wstring& name) {
    return directory + L"\\" + name;
}

bool IsExistingFile(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // A failed query, whatever its reason, counts as no file.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring DecodeUtf8(std::string_view bytes) {
    // An empty range makes the platform call report failure; its length 0 is what we want anyway.
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (length <= 0) return {};
    std::wstring text(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), length);
    return text;
}

std::string EncodeUtf8(std::wstring_view text) {
    if (text.empty()) return {};
    // The source length is passed explicitly, so the count includes no terminating null and the
    // string gets exactly the encoded bytes.
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                             nullptr, nullptr);
    if (length <= 0) return {};
    std::string bytes(static_cast<size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length, nullptr,
                          nullptr);
    return bytes;
}

bool EqualIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

namespace {

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool DecodeHex(std::string_view hex, std::span<uint8_t> out) {
    // This keeps 2 * i + 1 inside hex below; empty text for an empty out succeeds.
    if (hex.size() != out.size() * 2) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        const int high = HexDigitValue(hex[2 * i]);
        const int low = HexDigitValue(hex[2 * i + 1]);
        // Bytes decoded before a bad digit stay in out, so its content counts only when the result
        // is true. "3F" gives 3 * 16 + 15 = 63.
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

bool IsFullyQualifiedPath(const std::wstring& path) {
    const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    // The size test comes first so that the indexing stays in range. "C:Games" fails at its third
    // character, which is no separator.
    const bool driveLetter = path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                             path[1] == L':' && separator(path[2]);
    const bool share = path.size() >= 2 && separator(path[0]) && separator(path[1]);
    return driveLetter || share;
}

std::wstring FullyQualifiedFolder(const std::wstring& path) {
    if (IsFullyQualifiedPath(path) || path.find_first_not_of(L' ') == std::wstring::npos) return path;
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    const DWORD written = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (written == 0 || written >= needed) return path;
    full.resize(written);
    return full;
}
