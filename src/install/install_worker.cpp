#include "install/install_worker.h"

#include "install/install_state.h"

// Placeholder until the install engine lands: every run fails honestly.
DWORD WINAPI InstallWorker(LPVOID) {
    SetErrorText(L"Не удалось получить список файлов (manifest.txt).");
    FinishRun(RunResult::Failed);
    return 0;
}
