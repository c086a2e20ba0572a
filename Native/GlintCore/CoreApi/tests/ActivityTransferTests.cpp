// The activity-log transfer file: entries written through the activity log
// library reach the file in order, once, with their texts; an incremental
// transfer with nothing pending leaves the file as it is; failures never hand
// over a half-filled file.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "CoreApiActivityTransfer.h"
#include "CoreApiMain.h"
#include "DataRoot.h"
#include "Files.h"
#include "Module.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

using PFN_JobLogActivity = DWORD (*)(const wchar_t*, DWORD, DWORD, DWORD, ...);

class ActivityTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, log_.Load(coreapi::ModuleFolder() + L"/libLog.so"));
        write_ = reinterpret_cast<PFN_JobLogActivity>(log_.GetProc("JobLogActivity"));
        ASSERT_NE(nullptr, write_);
        // Each case starts from an empty log and no transfer.
        const std::string logs = plat::DataRootFolder("Logs");
        for (const char* f : {"Activity.log", "ActivitySync.pos", "ActivitySync.inc", "ActivitySync.full"})
            std::remove((logs + "/" + f).c_str());
        EXPECT_EQ(0u, DelNoxActiveLogTransFileXML());
    }
    void Entries(int first, int count) {
        for (int i = first; i < first + count; ++i) ASSERT_EQ(0u, write_(L"job", i % 3, 1000 + i, 4352));
    }
    // The Sequence values of the file's <Log> elements, in file order.
    static std::vector<int> Sequences(const std::wstring& path) {
        std::string text;
        EXPECT_EQ(0u, plat::ReadWholeFile(path, &text));
        std::vector<int> out;
        const std::regex seq("<Log Sequence=\"([0-9]+)\"");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), seq); it != std::sregex_iterator(); ++it)
            out.push_back(std::stoi((*it)[1]));
        return out;
    }
    static std::vector<int> Range(int from, int to) {
        std::vector<int> v;
        for (int i = from; i <= to; ++i) v.push_back(i);
        return v;
    }
    static bool WellFormed(const std::wstring& path) {
        return std::system(("xmllint --noout '" + plat::ToUtf8(path) + "'").c_str()) == 0;
    }
    plat::Library log_;
    PFN_JobLogActivity write_ = nullptr;
};

TEST_F(ActivityTransfer, EntriesReachTheFileOnceInOrderWithTheirTexts) {
    std::wstring path;
    ASSERT_EQ(0u, GetNoxActiveLogTransFileXML(path)) << "nothing pending: a new empty file";
    EXPECT_TRUE(Sequences(path).empty());
    EXPECT_TRUE(WellFormed(path));

    Entries(1, 449);  // three batches: 200, 200, 49 (and one more below)
    ASSERT_EQ(0u, write_(L"job <&>", 2, 7, 4113, L"C:\\a\"b\"&<c>\x01\u00e9"));
    ASSERT_EQ(0u, GetNoxActiveLogTransFileXML(path));
    EXPECT_EQ(Range(1, 450), Sequences(path));
    EXPECT_TRUE(WellFormed(path));
    std::string text;
    ASSERT_EQ(0u, plat::ReadWholeFile(path, &text));
    EXPECT_NE(std::string::npos, text.find("Severity=\"2\" JobNo=\"7\" MessageID=\"4113\" Job=\"job &lt;&amp;&gt;\" "
                                           "Message=\"The file C:\\a&quot;b&quot;&amp;&lt;c&gt;\xEF\xBF\xBD\xC3\xA9 is "
                                           "used by another process.\""))
        << text.substr(text.size() - 400);
    EXPECT_FALSE(plat::PathExists(plat::FromUtf8(plat::DataRootFolder("Logs") + "/ActivitySync.inc")));

    // Nothing pending: the file is handed over as it is.
    std::string again;
    ASSERT_EQ(0u, GetNoxActiveLogTransFileXML(path));
    ASSERT_EQ(0u, plat::ReadWholeFile(path, &again));
    EXPECT_EQ(text, again);

    // After the service took the file, only newer entries follow.
    Entries(451, 5);
    EXPECT_EQ(0u, DelNoxActiveLogTransFileXML());
    EXPECT_FALSE(plat::PathExists(path));
    ASSERT_EQ(0u, GetNoxActiveLogTransFileXML(path));
    EXPECT_EQ(Range(451, 455), Sequences(path));

    // The full transfer makes the file anew with every entry.
    ASSERT_EQ(0u, GetFullNoxActiveLogTransFileXML(path));
    EXPECT_EQ(Range(1, 455), Sequences(path));
    EXPECT_TRUE(WellFormed(path));
}

TEST_F(ActivityTransfer, FailuresRemoveTheFileAndFetchedEntriesCountAsTransferred) {
    std::wstring path;
    ASSERT_EQ(0u, GetNoxActiveLogTransFileXML(path));
    // A transfer file that is not one: the first append fails.
    nox_test::WriteHostFile(plat::ToUtf8(path), "<ActivityLogTransfer>\n<Log/>");
    Entries(1, 250);
    std::wstring untouched = L"unchanged";
    EXPECT_EQ(1u, GetNoxActiveLogTransFileXML(untouched));
    EXPECT_EQ(L"unchanged", untouched);
    EXPECT_FALSE(plat::PathExists(path));
    // The first batch was fetched before the append failed.
    ASSERT_EQ(0u, GetNoxActiveLogTransFileXML(path));
    EXPECT_EQ(Range(201, 250), Sequences(path));

    // An entry longer than a transfer hands on fails the fetch.
    EXPECT_EQ(0u, DelNoxActiveLogTransFileXML());
    Entries(251, 2);
    ASSERT_EQ(0u, write_(L"job", 2, 9, 4113, std::wstring(40000, L'x').c_str()));
    EXPECT_EQ(1u, GetNoxActiveLogTransFileXML(path));
    EXPECT_FALSE(plat::PathExists(path));
    EXPECT_EQ(1u, GetFullNoxActiveLogTransFileXML(path));
    EXPECT_FALSE(plat::PathExists(path));
}

}  // namespace
