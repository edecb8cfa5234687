#pragma once
#include <windows.h>

// Creates the six UI fonts for the current uiScale and run mode (deleting an older set first).
void CreateUiFonts();
// Loads "BRANDLOGO" and "HEROIMG" where not loaded yet; a picture that fails stays none.
void LoadUiImages();
