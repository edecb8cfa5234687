#pragma once

inline constexpr wchar_t kClientMissing[] = L"Orvex.exe не найден в папке установки.";

// Starts "Orvex.exe" in InstallDir unless "--noexec"; a missing client is reported in a box.
void LaunchClient();
