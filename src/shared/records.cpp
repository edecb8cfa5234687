#include "shared/records.h"

// Never destroyed: the install worker may still read them while the process ends.
LaunchOptions& launchOptions = *new LaunchOptions();
std::wstring& installDir = *new std::wstring();
UiState& uiState = *new UiState();
LayoutMetrics& layoutMetrics = *new LayoutMetrics();
double uiScale = 1.0;

int ScaleBy(double v, double scale) { return static_cast<int>(v * scale + 0.5); }

int Scaled(double v) { return ScaleBy(v, uiScale); }
