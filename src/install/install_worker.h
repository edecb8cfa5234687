#pragma once
// The install worker: the thread that brings the install directory up to date.
#include "shared/records.h"

#include <windows.h>

#include <string>

// Thread procedure of one install or update run; reports only through InstallState and the log.
// Runs RunInstall against the built-in distribution server, InstallDir and the run mode.
DWORD WINAPI InstallWorker(LPVOID parameter);

// The whole run against the server at baseUrl (ending with '/'): fetch the manifest, select, check
// the files only their bytes can judge (every hashed one with verifyAll), download through part
// files, move into place, save the install record; ends with FinishRun.
void RunInstall(const std::wstring& baseUrl, const std::wstring& directory, RunMode mode, bool verifyAll);
