// The order of a run's work when files are made from other pending files' old bytes: every reader
// before the file it reads is replaced, manifest order otherwise, and files that read each other
// (a cycle) fetched without their local source.
#include "install/entry_placement.h"
#include "install/known_bases.h"
#include "install/selection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <utility>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::vector<std::wstring> paths;            // the pending entries, in manifest order
    std::vector<std::pair<int, int>> sources;   // (entry, the pending entry whose old file it reads)
    std::vector<std::wstring> order;            // what the run places, in that order
    size_t lost;                                // entries that lose their source
};

class OrderBySourcesCases : public testing::TestWithParam<Case> {};

TEST_P(OrderBySourcesCases, ReadEveryFileBeforeItIsReplaced) {
    const Case& c = GetParam();
    std::vector<ManifestEntry> entries;
    for (const std::wstring& path : c.paths) entries.push_back(ManifestEntry{path, 10, std::nullopt});
    std::vector<PendingFile> pending;
    for (const ManifestEntry& entry : entries) pending.push_back(PendingFile{&entry, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    for (const auto& [reader, read] : c.sources) {
        KnownFile source{c.paths[read], L"", LocalFileKey(c.paths[read]), 10, true};
        // Odd readers copy, even ones patch: both kinds of source order the work alike.
        if (reader % 2) {
            pending[reader].copyFrom = source;
        } else {
            pending[reader].deltaBase = source;
            pending[reader].delta = DeltaIndexEntry{};
        }
    }
    EXPECT_EQ(OrderBySources(pending), c.lost);
    std::vector<std::wstring> order;
    for (const PendingFile& file : pending) order.push_back(file.entry->path);
    EXPECT_EQ(order, c.order);
    for (const PendingFile& file : pending) {
        // What still reads another file comes before that file in the new order.
        const KnownFile* source = file.copyFrom ? &*file.copyFrom : file.deltaBase ? &*file.deltaBase : nullptr;
        if (!source) continue;
        const auto self = std::find(order.begin(), order.end(), file.entry->path);
        const auto read = std::find(order.begin(), order.end(), source->path);
        EXPECT_LT(self, read) << std::string(file.entry->path.begin(), file.entry->path.end());
        EXPECT_TRUE(!file.deltaBase || file.delta);
    }
}

const Case kCases[] = {
    {"NoSourcesKeepManifestOrder", {L"a", L"b", L"c"}, {}, {L"a", L"b", L"c"}, 0},
    {"ASourceWaitsForItsReader", {L"a", L"b", L"z"}, {{2, 0}}, {L"b", L"z", L"a"}, 0},
    {"AChainGoesInReverse", {L"a", L"b", L"c"}, {{1, 0}, {2, 1}}, {L"c", L"b", L"a"}, 0},
    {"ASourceInAnotherSpellingIsTheSameFile", {L"Data/A.pak", L"z"}, {{1, 0}}, {L"z", L"Data/A.pak"}, 0},
    {"FilesThatTradePlacesLoseTheirSources", {L"a", L"b", L"c"}, {{0, 1}, {1, 0}}, {L"c", L"a", L"b"}, 2},
    {"AReaderOfACyclesFileKeepsItsSourceAndGoesFirst", {L"a", L"b", L"c", L"d"}, {{0, 1}, {1, 0}, {3, 0}},
     {L"c", L"d", L"a", L"b"}, 2},
};

INSTANTIATE_TEST_SUITE_P(Orders, OrderBySourcesCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
