#pragma once

inline constexpr wchar_t kClientMissing[] = L"Orvex.exe не найден в папке установки.";

// Starts "Orvex.exe" in InstallDir unless "--noexec"; a missing client is reported in a box, and so
// is one the run could not vouch for (mayStart false: a keyed build whose release does not list it
// with a hash), which is never started.
void LaunchClient(bool mayStart);
