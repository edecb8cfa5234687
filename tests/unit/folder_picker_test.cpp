#include "window/folder_picker.h"

#include <gtest/gtest.h>

namespace {

struct ProposalCase {
    const wchar_t* chosen;
    const wchar_t* proposed;
};

class ProposeInstallDirTest : public testing::TestWithParam<ProposalCase> {};

TEST_P(ProposeInstallDirTest, AppendsAnOrvexFolderUnlessTheChosenOneIsCalledSo) {
    EXPECT_EQ(ProposeInstallDir(GetParam().chosen), GetParam().proposed);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProposeInstallDirTest, testing::Values(
    ProposalCase{L"D:\\Games", L"D:\\Games\\Orvex"},
    ProposalCase{L"D:\\Games\\Orvex", L"D:\\Games\\Orvex"},
    ProposalCase{L"D:\\Games\\orvex", L"D:\\Games\\orvex"},
    ProposalCase{L"D:\\Games\\ORVEX", L"D:\\Games\\ORVEX"},
    ProposalCase{L"D:\\Orvex Old", L"D:\\Orvex Old\\Orvex"},
    ProposalCase{L"D:\\Orvex\\bin", L"D:\\Orvex\\bin\\Orvex"},
    ProposalCase{L"D:\\Orvexx", L"D:\\Orvexx\\Orvex"},
    // A Cyrillic "О" is another letter, not a case of the Latin one.
    ProposalCase{L"D:\\Игры\\\u041Ervex", L"D:\\Игры\\\u041Ervex\\Orvex"},
    ProposalCase{L"\\\\server\\share", L"\\\\server\\share\\Orvex"},
    // A drive root comes back with its separator; the proposal keeps one, not two.
    ProposalCase{L"C:\\", L"C:\\Orvex"},
    ProposalCase{L"Z:\\", L"Z:\\Orvex"},
    // Without any backslash there is no last component to look at: the text stays.
    ProposalCase{L"Games", L"Games"},
    ProposalCase{L"", L""}));

}  // namespace
