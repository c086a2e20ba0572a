// The product's update history file and the UpdateHistory operation that adds
// to it: records as written, duplicates by exact patch code, refused forms,
// and what faults during the save leave on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FaultSteps.h"
#include "InstallerTest.h"
#include "Operations/HistoryOperation.h"
#include "Operations/PatchCommonInfo.h"
#include "Operations/PatchHistory.h"
#include "Utility/ResultCodes.h"
#include "WindowsInstaller.h"
#include "XmlFragment.h"

#ifndef SUITEINSTALLER_GOLDEN
#error "SUITEINSTALLER_GOLDEN names the folder of the expected files"
#endif

namespace {

namespace fs = std::filesystem;
using installer_test::LogText;
using plat::FromUtf8;

const std::string kCode = "{6A9B3C1E-1F2D-4E5F-8A9B-0C1D2E3F4A5B}";

std::string HistoryText(const std::string& current, const std::string& records = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Component><Updates current=\"" + current + "\">" + records +
           "</Updates></Component>\n";
}

class History : public installer_test::Fixture {
protected:
    void SetUp() override {
        installer_test::Fixture::SetUp();
        info_.name = L"Update 8";
        info_.date = L"2026-12-29";
        info_.version = L"8";
        info_.description = L"Fixes <&> \"quotes\"";
        history_ = folder_ + "/UpdateHistory.xml";
        package_ = folder_ + "/Product/Setup/patch.msp";
        fs::create_directories(folder_ + "/Product/Setup");
        installer_test::WritePatchPackage(FromUtf8(package_), plat::msi::kPatchClassId, kCode);
        ASSERT_EQ(0u, SetPathMacro(L"<installdir>", FromUtf8(folder_ + "/Product")));
    }
    int Run(const CPatchCommonInfo* info, const std::string& package = "&lt;installdir&gt;Setup\\patch.msp") {
        XmlFragment f("<Operation family='UpdateHistory' sequence='9'><MspFile>" + package + "</MspFile><HistoryFile>" +
                      history_ + "</HistoryFile></Operation>");
        OperationPtr op;
        EXPECT_EQ(0u, COperationFactory::CreateOperation(f.root(), info, true, &op));
        EXPECT_EQ(0u, op->Read(f.root()));
        return op->Run();
    }
    std::string Read() const { return fs::exists(history_) ? nox_test::ReadHostFile(history_) : "<missing>"; }
    CPatchCommonInfo info_;
    std::string history_, package_;
};

TEST_F(History, ARecordIsAddedOncePerPatchCode) {
    nox_test::WriteHostFile(history_, HistoryText("7", "<Msp index=\"7\" patchcode=\"" +
                                                           std::string("{6a9b3c1e-1f2d-4e5f-8a9b-0c1d2e3f4a5b}") +
                                                           "\"><Name>Update 7</Name></Msp>"));
    ASSERT_TRUE(::SetFileAttributesW(FromUtf8(history_), FILE_ATTRIBUTE_READONLY));
    // A code that differs only in case is another update.
    EXPECT_EQ(0, Run(&info_));
    EXPECT_EQ(nox_test::ReadHostFile(std::string(SUITEINSTALLER_GOLDEN) + "/history-added.xml"), Read());
    EXPECT_EQ(0u, ::GetFileAttributesW(FromUtf8(history_)) & FILE_ATTRIBUTE_READONLY) << "writable again";
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(history_));
    // The same code again: nothing written.
    const std::string once = Read();
    EXPECT_EQ(0, Run(&info_));
    EXPECT_EQ(once, Read());
}

TEST_F(History, RefusedFormsLeaveTheFileAlone) {
    struct Case {
        std::string file;
        int rc;
        const wchar_t* logged;
    } cases[] = {
        {HistoryText(""), static_cast<int>(SI_E_HISTORY_FILE), L"Fail to increase current update index."},
        {HistoryText("x"), static_cast<int>(SI_E_HISTORY_FILE), L"Fail to increase current update index."},
        {HistoryText("2147483647"), static_cast<int>(SI_E_HISTORY_FILE), L"Fail to increase current update index."},
        {"<Component><Other/></Component>", static_cast<int>(SI_E_HISTORY_FILE), L"Old history file format error."},
        {"<Component><Updates/></Component>", static_cast<int>(SI_E_HISTORY_FILE), L"Old history file format error."},
        {"<Component><Updates current='1'>", 1, nullptr},
    };
    for (const Case& c : cases) {
        nox_test::WriteHostFile(history_, c.file);
        EXPECT_EQ(c.rc, Run(&info_)) << c.file;
        EXPECT_EQ(c.file, Read()) << c.file;
        if (c.logged) {
            EXPECT_NE(std::wstring::npos, LogText().find(c.logged)) << c.file;
        }
    }
    // No file: not created. No Information: no record. No package: its own code.
    fs::remove(history_);
    EXPECT_EQ(1, Run(&info_));
    EXPECT_FALSE(fs::exists(history_));
    nox_test::WriteHostFile(history_, HistoryText("1"));
    EXPECT_EQ(1, Run(nullptr));
    EXPECT_EQ(static_cast<int>(SI_E_PATCH_CODE), Run(&info_, folder_ + "/none.msp"));
    EXPECT_NE(std::wstring::npos, LogText().find(L"Fail to get patchcode from msp."));
    EXPECT_EQ(HistoryText("1"), Read());
}

// Adding finds Updates at any depth; the duplicate check looks only directly
// below Component.
TEST_F(History, ANestedListIsAddedToButNotSearched) {
    nox_test::WriteHostFile(history_, "<Component><Group><Updates current='3'><Msp index='3' patchcode='" + kCode +
                                          "'/></Updates></Group></Component>");
    EXPECT_EQ(0, Run(&info_));
    XmlFragment f(Read());
    ASSERT_NE(nullptr, f.root());
    CXmlNodeList records;
    ASSERT_EQ(0, CXmlUtil::SelectNodes(f.root(), L"Group/Updates/Msp", &records));
    ASSERT_EQ(2u, records.size());
    std::wstring index;
    EXPECT_EQ(0, CXmlUtil::GetAttribute(records[1], L"index", &index));
    EXPECT_EQ(L"4", index);
}

TEST_F(History, FaultsDuringTheSaveLeaveTheOldOrTheNewFile) {
    const std::string before = HistoryText("7");
    std::string after;
    ForEveryFaultStep(
        "history", [&] { nox_test::WriteHostFile(history_, before); },
        [&](bool counting) {
            CPatchHistoryCreator creator(FromUtf8(history_));
            creator.m_pCommonInfo = &info_;
            creator.m_strPatchCode = FromUtf8(kCode);
            const DWORD rc = creator.AddPatchRecord();
            if (counting) {
                EXPECT_EQ(0u, rc);
                after = Read();
            }
        },
        [&](const std::string& where) {
            const std::string now = Read();
            EXPECT_TRUE(now == before || now == after) << where << ": " << now;
        });
    EXPECT_NE(before, after);
}

}  // namespace
