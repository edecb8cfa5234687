#include "install/selection_log.h"

#include "app/log.h"

// One line per skipped entry, up to the bound the selection keeps (kMostLinesPerKind).
void LogSkipped(const SkippedEntries& skipped) {
    for (const SkippedEntries::Entry& entry : skipped.first) {
        const wchar_t* why = entry.reason == SkipReason::Duplicate       ? L"duplicate"
                             : entry.reason == SkipReason::PartFileClash ? L"part file clash"
                                                                         : L"negative size";
        WriteLog(L"%s skipped %s", why, entry.path.c_str());
    }
    if (skipped.count > skipped.first.size()) WriteLog(L"skipped: %zu more", skipped.count - skipped.first.size());
}

// One line per skipped entry of one kind, up to the same bound.
void LogSkipped(const wchar_t* what, const std::vector<std::wstring>& paths) {
    for (size_t i = 0; i < paths.size() && i < kMostLinesPerKind; ++i) WriteLog(L"%s skipped %s", what, paths[i].c_str());
    if (paths.size() > kMostLinesPerKind) WriteLog(L"%s skipped: %zu more", what, paths.size() - kMostLinesPerKind);
}

void LogRecordLoad(RecordLoad load) {
    switch (load) {
        case RecordLoad::Unreadable: WriteLog(L"install record unreadable"); break;
        case RecordLoad::Oversized: WriteLog(L"install record oversized"); break;
        case RecordLoad::Malformed: WriteLog(L"install record malformed"); break;
        case RecordLoad::Read:
        case RecordLoad::Missing: break;
    }
}
