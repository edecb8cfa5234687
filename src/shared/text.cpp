#include "shared/text.h"

#include <windows.h>

#include <array>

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

// Through a table: a large install record decodes one hash per line, and the branches of a
// digit-by-digit decoder cost it a tenth of its reading time.
bool DecodeHex(std::string_view hex, std::span<uint8_t> out) {
    static const auto kValues = [] {
        std::array<int8_t, 256> values{};
        values.fill(-1);
        for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<int8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<int8_t>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c) values[c] = static_cast<int8_t>(c - 'A' + 10);
        return values;
    }();
    if (hex.size() != 2 * out.size()) return false;
    int bad = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const int high = kValues[static_cast<uint8_t>(hex[2 * i])];
        const int low = kValues[static_cast<uint8_t>(hex[2 * i + 1])];
        bad |= high | low;
        out[i] = static_cast<uint8_t>((high << 4) | (low & 0x0F));
    }
    return bad >= 0;
}

bool ParseDecimal(std::string_view digits, uint64_t& value) {
    if (digits.empty() || digits.size() > 20) return false;
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

std::wstring CutAtMost(std::wstring text, size_t most) {
    if (text.size() <= most) return text;
    text.resize(most);
    if (!text.empty() && IS_HIGH_SURROGATE(text.back())) text.pop_back();
    return text;
}

std::wstring ParentFolder(const std::wstring& path) {
    const size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? L"." : path.substr(0, separator);
}

std::wstring RunningModulePath() {
    // A path longer than MAX_PATH would come back cut short: grow the buffer until it fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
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
