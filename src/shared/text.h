#pragma once
// Text and path helpers every room uses: path joining, the file probe, UTF-8 both ways and the
// ASCII-only case compare.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// A file name joined to a directory with a separator of its own, even when the directory ends
// with one (stored shortcuts and the worker rely on exactly this form).
std::wstring JoinPath(const std::wstring& directory, const std::wstring& name);

// True when the path exists and is not a directory.
bool IsExistingFile(const std::wstring& path);

// UTF-8 to UTF-16; each malformed sequence becomes U+FFFD.
std::wstring DecodeUtf8(std::string_view bytes);
// UTF-16 to UTF-8.
std::string EncodeUtf8(std::wstring_view text);

// Character by character, A-Z matching a-z and nothing else folded (Cyrillic case counts).
bool EqualIgnoringAsciiCase(std::wstring_view a, std::wstring_view b);

// Exactly out.size() bytes written as 2 * out.size() hex digits of either case, nothing else.
bool DecodeHex(std::string_view hex, std::span<uint8_t> out);
// Whether a path names its own drive or share and root ("C:\x", "C:/x", "\\server\share\x"):
// every other form ("Games\Orvex", "\Games", "C:Games") depends on the current directory.
bool IsFullyQualifiedPath(const std::wstring& path);
// A folder the user or the command line gave, made absolute against the current directory
// (GetFullPathNameW) unless it is fully qualified already. Empty text, text of spaces only and a
// path the call cannot resolve come back unchanged.
std::wstring FullyQualifiedFolder(const std::wstring& path);
