#pragma once
// The one way into GDI+. MinGW-w64's <gdiplus.h> uses PROPID without including the header that
// declares it, so <objidl.h> has to come first; the Windows SDK's header does not need this, and
// keeping the order in one place means no file can get it wrong.
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>
