// The application writers of a protected virtual machine, read from its
// writer metadata configuration file below the installation's
// "Configuration\VMConfiguration" folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CoreApiTestSupport.h"
#include "CoreApiVmAppInfo.h"
#include "Files.h"
#include "Module.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "Writers/VmAppInfo.h"
#include "Writers/WMConfigParser.h"

namespace {

// Registered while statics are initialised; GoogleTest owns the object from then on.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

using nsWriterMetadataManager::WriterMetadataConfig;
using nsWriterMetadataManager::WriterMetadataItem;

// E_INVALIDARG as a signed value, to match the int that QxGetVMAppInfo returns.
constexpr int kInvalidArg = static_cast<int>(0x80070057u);

// Sets the registered installation path for one test; the old one comes back after.
class InstallPathOverride {
public:
    // A null pointer removes the value, which is a different case from storing some path. The
    // removal is expected to succeed, so a value must exist when the override is made.
    explicit InstallPathOverride(const std::wstring* path) {
        EXPECT_EQ(ERROR_SUCCESS, key_.Create(HKEY_LOCAL_MACHINE, coreapi_test::kProductKey + L"\\InstallPath"));
        if (path)
            EXPECT_EQ(ERROR_SUCCESS, plat::RegSetString(key_.get(), L"Path", *path));
        else
            EXPECT_EQ(ERROR_SUCCESS, ::RegDeleteValueW(key_.get(), L"Path"));
    }
    // Writes the environment's path rather than a remembered value, so overrides must not be
    // nested: the inner one would also end the outer one.
    ~InstallPathOverride() {
        EXPECT_EQ(ERROR_SUCCESS,
                  plat::RegSetString(key_.get(), L"Path", plat::FromUtf8(coreapi_test::InstallEnvironment::install)));
    }

private:
    plat::RegKey key_;
};

// Gives each test an empty machine folder, since a file left from another test would count as a
// configured machine.
class VmAppInfo : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = coreapi_test::InstallEnvironment::install + "/Configuration/VMConfiguration";
        // Cleared here too, in case an earlier run stopped before its TearDown.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Writes the machine's file in the cache format.
    void WriteFile(const std::string& vmId, const WriterMetadataConfig& config) {
        // The name must match the one that GetConfigFilePath builds, or the reader finds no file.
        const std::wstring path = plat::FromUtf8(folder_ + "/WMConfig." + vmId + ".xml");
        nsWriterMetadataManager::CWMConfigParser writer(path.c_str(), 0x1010);
        ASSERT_EQ(0, writer.Write(config));
    }

    std::string folder_;
};

// Both items carry a document, so that a test can tell whether the reader drops it.
const WriterMetadataConfig kTwoWriters = {
    L"2013/04/05 09:07:03:045",
    {{L"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}", L"SqlServerWriter", L"SQL Server",
      L"<WRITER_METADATA><IDENTIFICATION writerId=\"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}\"/></WRITER_METADATA>"},
     {L"{76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}", L"Microsoft Exchange Writer", L"Exchange Information Store",
      L"<WRITER_METADATA><IDENTIFICATION writerId=\"{76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}\"/></WRITER_METADATA>"}}};

// One reader serves all the paths, so it has to look up the installation path on every call and
// not keep it from construction.
TEST_F(VmAppInfo, TheFileNameFollowsTheInstallationFolder) {
    coreapi::CQxGetAppInfo reader;
    std::wstring path;
    // With one separator, none, or several of both kinds at the end, the folder must come out the
    // same.
    for (const std::wstring install : {L"C:\\Product\\", L"C:\\Product", L"C:\\Product\\\\/"}) {
        InstallPathOverride set(&install);
        reader.GetConfigFilePath(path, L"vm1");
        EXPECT_EQ(L"C:\\Product\\Configuration\\VMConfiguration\\WMConfig.vm1.xml", path) << install;
    }
    {
        // Without an installation path: the folder above the program's.
        InstallPathOverride none(nullptr);
        reader.GetConfigFilePath(path, L"vm1");
        // The first ParentPath strips the program's file name, the second goes up one folder.
        EXPECT_EQ(plat::ParentPath(plat::ParentPath(plat::GetExecutablePath())) +
                      L"\\Configuration\\VMConfiguration\\WMConfig.vm1.xml",
                  path);
    }
}

TEST_F(VmAppInfo, TheWritersOfTheMachineInFileOrderWithoutTheirDocuments) {
    WriteFile("vm-17", kTwoWriters);
    WriteFile("vm-18", {L"2014/01/01 00:00:00:000", {kTwoWriters.items[1]}});
    std::wstring stamp = L"old";
    // Five stale entries show that the result replaces the vector's content: two writers must
    // remain, not seven.
    std::vector<WriterMetadataItem> writers(5, WriterMetadataItem{L"x", L"x", L"x", L""});
    // The reader prints to standard output. The capture has to be closed by GetCapturedStdout
    // before another one can begin.
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, QxGetVMAppInfo(&stamp, &writers, L"vm-17"));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(L"2013/04/05 09:07:03:045", stamp);
    ASSERT_EQ(2u, writers.size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(kTwoWriters.items[i].wsWriterID, writers[i].wsWriterID);
        EXPECT_EQ(kTwoWriters.items[i].wsWrtierName, writers[i].wsWrtierName);
        EXPECT_EQ(kTwoWriters.items[i].wsInstanceName, writers[i].wsInstanceName);
        // The file holds the documents, but the reader leaves this member empty.
        EXPECT_TRUE(writers[i].wsMetadataContent.empty());
    }
    EXPECT_NE(std::string::npos, printed.find("CQxGetAppInfo::ParseConfigXMLFile::Saving Config File ")) << printed;
    // The printed line ends with a carriage return and a line feed, also on this host.
    EXPECT_NE(std::string::npos, printed.find("WMConfig.vm-17.xml [0]\r\n")) << printed;

    // Another machine, its own file.
    ASSERT_EQ(0, QxGetVMAppInfo(&stamp, &writers, L"vm-18"));
    EXPECT_EQ(L"2014/01/01 00:00:00:000", stamp);
    // The two writers of the previous call are gone, so reusing the same outputs does not mix
    // machines.
    ASSERT_EQ(1u, writers.size());
    EXPECT_EQ(L"Microsoft Exchange Writer", writers[0].wsWrtierName);
}

// A missing or unreadable file is not an error to the caller: the call returns 0 and clears both
// outputs.
TEST_F(VmAppInfo, AMachineWithoutAUsableFileHasNoWriters) {
    // The text stops inside an element, so it is not well-formed.
    nox_test::WriteHostFile(folder_ + "/WMConfig.broken.xml", "<WriterMetadataConfig><wsUpdateTimeStamp>2013");
    // Were the entity expanded, the time stamp would hold the content of another file. The
    // expected stamp is empty.
    nox_test::WriteHostFile(folder_ + "/WMConfig.dtd.xml",
                            "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"/etc/passwd\">]>"
                            "<WriterMetadataConfig><wsUpdateTimeStamp>&e;</wsUpdateTimeStamp></WriterMetadataConfig>");
    // Without writers the time stamp is not written either, so the reader returns an empty one and
    // not the 2013 value.
    WriteFile("empty", {L"2013/04/05 09:07:03:045", {}});  // the declaration alone
    for (const wchar_t* vm : {L"absent", L"broken", L"dtd", L"empty"}) {
        std::wstring stamp = L"old";
        std::vector<WriterMetadataItem> writers(1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(0, QxGetVMAppInfo(&stamp, &writers, vm)) << vm;
        (void)testing::internal::GetCapturedStdout();
        EXPECT_EQ(L"", stamp) << vm;
        EXPECT_TRUE(writers.empty()) << vm;
    }
}

// Unlike an unusable file, a refused identifier leaves the outputs as they were, which "old" and
// "keep" show.
TEST_F(VmAppInfo, IdentifiersThatNameAnotherFolderAreRefused) {
    // A file the identifier would reach outside the folder.
    nox_test::WriteHostFile(coreapi_test::InstallEnvironment::install + "/Configuration/WMConfig.x.xml", "");
    // Either separator, a colon or a bare ".." is enough for a refusal, whether or not the path
    // leads to an existing file.
    for (const wchar_t* vm : {L"..\\WMConfig.x", L"../x", L"a\\b", L"a/b", L"C:x", L".."}) {
        std::wstring stamp = L"old";
        std::vector<WriterMetadataItem> writers(1, WriterMetadataItem{L"keep", L"", L"", L""});
        EXPECT_EQ(kInvalidArg, QxGetVMAppInfo(&stamp, &writers, vm)) << vm;
        EXPECT_EQ(L"old", stamp);
        ASSERT_EQ(1u, writers.size());
        EXPECT_EQ(L"keep", writers[0].wsWriterID);
    }
    std::wstring stamp;
    std::vector<WriterMetadataItem> writers;
    // Each pointer is passed as null in turn, with the others valid.
    EXPECT_EQ(kInvalidArg, QxGetVMAppInfo(nullptr, &writers, L"vm1"));
    EXPECT_EQ(kInvalidArg, QxGetVMAppInfo(&stamp, nullptr, L"vm1"));
    EXPECT_EQ(kInvalidArg, QxGetVMAppInfo(&stamp, &writers, nullptr));
    // This file lies above folder_, so TearDown would not remove it.
    std::filesystem::remove(coreapi_test::InstallEnvironment::install + "/Configuration/WMConfig.x.xml");
}

}  // namespace
