#pragma once

inline constexpr wchar_t kClientMissing[] = L"Orvex.exe не найден в папке установки.";
inline constexpr wchar_t kClientNotListed[] = L"Orvex.exe не указан в списке файлов.";

// Starts "Orvex.exe" in InstallDir unless "--noexec"; a missing client is reported in a box, and so,
// with its own text, is one the run could not vouch for (mayStart false: a keyed build whose release
// does not list it), which is never started, whether a file of that name is there or not.
void LaunchClient(bool mayStart);
