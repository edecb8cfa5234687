#pragma once
#include <windows.h>

// Thread procedure of one install or update run; reports only through InstallState and the log.
DWORD WINAPI InstallWorker(LPVOID parameter);
