#include "render/drawing_kit.h"

// Placeholder until the drawing kit lands.
void CreateUiFonts() {}
void LoadUiImages() {}
