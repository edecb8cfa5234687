#pragma once
// The run log: "Orvex-Launcher.log" in the user's temporary directory, UTF-8, one time-stamped
// line per call, shared by every launcher process of the user.
#include <windows.h>

#include <cstdarg>
#include <string>

// Appends one line: the time stamp, format applied to the arguments, CR LF. The line is dropped
// silently when the file cannot be opened (another program holds it open, the path is too long).
//
// Placeholders: "%s" a wide string (on every compiler, unlike the CRT's wide printf family),
// "%zu" size_t, "%lld" long long, "%lu" unsigned long, "%d" / "%02d" int, "%%".
void WriteLog(const wchar_t* format, ...);

// "[hh:mm:ss] " for the local time of day.
std::wstring FormatTimeStamp(const SYSTEMTIME& time);
// format applied to the arguments, with the placeholders listed at WriteLog.
std::wstring FormatLogMessage(const wchar_t* format, va_list arguments);
// The log's path, or empty when the temporary directory is unknown or the path would not fit
// in MAX_PATH characters.
std::wstring LogFilePath();
