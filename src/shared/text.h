#pragma once
// Text and path helpers every room uses: path joining, the parent folder, the running module's
// path, the file probe, UTF-8 both ways, the ASCII-only case compare, a cut that keeps surrogate
// pairs whole, and the small readers of every format: hex both ways, decimal numbers, lines.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// A file name joined to a directory with a separator of its own, even when the directory ends
// with one (stored shortcuts and the worker rely on exactly this form).
std::wstring JoinPath(const std::wstring& directory, const std::wstring& name);

// What precedes the path's last '\\' or '/', or "." when it has none.
std::wstring ParentFolder(const std::wstring& path);

// The running module's full path (GetModuleFileNameW), however long; empty when the call fails.
std::wstring RunningModulePath();

// True when the path exists and is not a directory.
bool IsExistingFile(const std::wstring& path);

// UTF-8 to UTF-16; each malformed sequence becomes U+FFFD.
std::wstring DecodeUtf8(std::string_view bytes);
// UTF-16 to UTF-8.
std::string EncodeUtf8(std::wstring_view text);

// Character by character, A-Z matching a-z and nothing else folded (Cyrillic case counts).
bool EqualIgnoringAsciiCase(std::wstring_view a, std::wstring_view b);

// At most most units of text; a cut never leaves half of a surrogate pair at its end.
std::wstring CutAtMost(std::wstring text, size_t most);

// Exactly out.size() bytes written as 2 * out.size() hex digits of either case, nothing else.
bool DecodeHex(std::string_view hex, std::span<uint8_t> out);
// Appends bytes as lower-case hex digits, two per byte, to a narrow or a wide text.
template <typename Text>
void AppendHex(Text& out, std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const uint8_t byte : bytes) {
        out += static_cast<typename Text::value_type>(kDigits[byte >> 4]);
        out += static_cast<typename Text::value_type>(kDigits[byte & 0x0F]);
    }
}

// 1 to 20 decimal digits and nothing else (no sign, no space), within the 64-bit unsigned range.
bool ParseDecimal(std::string_view digits, uint64_t& value);

// Calls onLine with every line of text ('\n' ends one; the text's end ends the last), without its
// trailing CRs and spaces: CR makes CR LF files work, and publishers' tools leave trailing
// spaces. Every reader of a text the publisher writes (the manifest, the delta index) cuts it
// here, so that a line means the same to all.
template <typename F>
void ForEachLine(std::string_view text, F onLine) {
    size_t position = 0;
    for (;;) {
        const size_t lineFeed = text.find('\n', position);
        std::string_view line =
            text.substr(position, lineFeed == std::string_view::npos ? std::string_view::npos : lineFeed - position);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        onLine(line);
        if (lineFeed == std::string_view::npos) return;
        position = lineFeed + 1;
    }
}
// Whether a path names its own drive or share and root ("C:\x", "C:/x", "\\server\share\x"):
// every other form ("Games\Orvex", "\Games", "C:Games") depends on the current directory.
bool IsFullyQualifiedPath(const std::wstring& path);
// A folder the user or the command line gave, made absolute against the current directory
// (GetFullPathNameW) unless it is fully qualified already. Empty text, text of spaces only and a
// path the call cannot resolve come back unchanged.
std::wstring FullyQualifiedFolder(const std::wstring& path);
