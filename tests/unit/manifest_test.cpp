#include "install/formats/manifest.h"

#include <gtest/gtest.h>

#include <vector>

// Every line rule is a case of tests/cases/manifest.json (manifest_cases_test.cpp); this is what
// a case table cannot say.

namespace {

TEST(ParseManifest, AppendsToWhatTheListHolds) {
    std::vector<ManifestEntry> entries = {{L"old", 1}};
    EXPECT_TRUE(ParseManifest("# nothing usable\n", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, L"old");
}

}  // namespace
