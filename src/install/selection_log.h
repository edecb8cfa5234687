#pragma once
// What the log says of the entries a selection skipped and of how the install record was read.
#include "install/formats/install_record.h"
#include "install/selection.h"

#include <string>
#include <vector>

// One line per skipped entry, up to the bound the selection keeps (kMostLinesPerKind).
void LogSkipped(const SkippedEntries& skipped);
// One line per skipped entry of one kind ("reserved name", ...), up to the same bound.
void LogSkipped(const wchar_t* what, const std::vector<std::wstring>& paths);
// A line for a record that could not be used; none for one read or missing.
void LogRecordLoad(RecordLoad load);
