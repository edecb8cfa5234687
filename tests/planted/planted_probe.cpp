// The unprotected counterpart of the launcher in the DLL-planting tests: loads each DLL named on
// its command line by name alone, with the loader's standard search order, the executable's folder
// first. Where a planted DLL sits beside it, that one is loaded; exit code 0 when every name loaded.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        if (!::LoadLibraryW(argv[i])) ++failures;
    }
    return failures;
}
