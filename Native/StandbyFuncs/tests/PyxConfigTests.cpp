// The conversion configuration file: its bytes, the two modes, the default
// index folder and the mapping of session folders in manual mode.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "Config/PyxConfig.h"
#include "Errors.h"
#include "Files.h"
#include "Ini.h"
#include "InstallEnvironment.h"
#include "Module/ModuleBase.h"
#include "StandbyFuncsConfig.h"
#include "TestSupport.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own install folder with an empty Configuration folder, and drops the
// override afterwards so that it doesn't reach later tests.
class PyxConfig : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = nox_test::MakeTempFolder("install");
        fs::create_directories(install_ + "/Configuration");
        nox_test::UseInstallFolder((install_ + "/").c_str());
        file_ = install_ + "/Configuration/pyx.ini";
    }
    void TearDown() override { nox_test::ForgetInstallFolder(); }
    std::wstring IniPath() const { return plat::FromUtf8(file_); }

    // file_ is the host path used for raw bytes and existence checks; IniPath gives the same path
    // in wide form for the profile functions.
    std::string install_, file_;
};

TEST_F(PyxConfig, FileStartsWithMarkerAndKeepsModes) {
    std::wstring path;
    ASSERT_EQ(GetPYXConfigFilePath(path), 0u);
    // The install folder was set with a trailing slash, yet the path has a single separator before
    // Configuration.
    EXPECT_EQ(path, plat::FromUtf8(install_) + L"\\Configuration\\pyx.ini");

    PyxConfigure manual{true, L"D:\\Local\\temp\\MPYX"};
    ASSERT_EQ(WritePYXConfigure(&manual), 0u);
    std::string bytes = nox_test::ReadHostFile(file_);
    // The expected head is 20 bytes: the byte order mark (2), the eight characters of [PYXSIG] in
    // UTF-16 (16) and one zero character (2). The lengths are explicit because zero bytes would
    // end a plain C string.
    std::string head("\xFF\xFE", 2);
    head += plat::ToUtf16LeBytes(L"[PYXSIG]");
    head.append(2, '\0');
    EXPECT_EQ(bytes.substr(0, head.size()), head);
    EXPECT_EQ(plat::GetPrivateProfileString(L"Configuration", L"ManualPYX", L"", IniPath()), L"1");

    // Each read starts from values opposite to the expected ones, so a field left unset fails the
    // test.
    PyxConfigure read{false, L"stale"};
    ASSERT_EQ(ReadPYXConfigure(&read), 0u);
    EXPECT_TRUE(read.bManual);
    EXPECT_EQ(read.IdxFolder, L"D:\\Local\\temp\\MPYX");

    // The normal mode removes the folder written before.
    PyxConfigure normal{false, L"D:\\ignored"};
    ASSERT_EQ(WritePYXConfigure(&normal), 0u);
    EXPECT_EQ(plat::GetPrivateProfileString(L"Configuration", L"IdxFolder", L"<none>", IniPath()), L"<none>");
    read = PyxConfigure{true, L"stale"};
    ASSERT_EQ(ReadPYXConfigure(&read), 0u);
    EXPECT_FALSE(read.bManual);
    EXPECT_EQ(read.IdxFolder, L"");
    EXPECT_EQ(nox_test::ReadHostFile(file_).substr(0, head.size()), head);
}

TEST_F(PyxConfig, MissingFileAndDefaultFolder) {
    PyxConfigure read{true, L"x"};
    // A missing file isn't an error: it reads as the normal mode and overwrites the true set
    // before.
    ASSERT_EQ(ReadPYXConfigure(&read), 0u);
    EXPECT_FALSE(read.bManual);

    ASSERT_EQ(CreatePyxIniFile(IniPath().c_str()), 0u);
    // Only the mode is written, so the read has to fall back to temp\MPYX under the module's
    // folder.
    ASSERT_EQ(plat::WritePrivateProfileString(L"Configuration", L"ManualPYX", L"1", IniPath()), 0u);
    ASSERT_EQ(ReadPYXConfigure(&read), 0u);
    EXPECT_TRUE(read.bManual);
    std::wstring folder;
    GetThisModuleFolder(folder);
    EXPECT_EQ(read.IdxFolder, folder + L"\\temp\\MPYX");
    EXPECT_EQ(WritePYXConfigure(nullptr), 0x80070057u);
    EXPECT_EQ(ReadPYXConfigure(nullptr), 0x80070057u);
}

TEST_F(PyxConfig, SessionFolderMapping) {
    const std::wstring session = L"\\\\server\\share\\backups\\host1\\VStore\\S0000000005";
    std::wstring out;
    // With no configuration file the session folder comes back unchanged.
    ASSERT_EQ(MPYX_GetSessionRWFolder(session, &out), 0u);
    EXPECT_EQ(out, session);

    PyxConfigure manual{true, L"D:\\Local\\temp\\MPYX"};
    ASSERT_EQ(WritePYXConfigure(&manual), 0u);
    ASSERT_EQ(MPYX_GetSessionRWFolder(session, &out), 0u);
    // Manual mode keeps the last three parts of the session path, host1\VStore\S0000000005, and
    // puts them under IdxFolder; the server and share parts are dropped.
    EXPECT_EQ(out, L"D:\\Local\\temp\\MPYX\\host1\\VStore\\S0000000005");
    // Without the VStore level the path can't be mapped and is refused.
    EXPECT_EQ(MPYX_GetSessionRWFolder(L"\\\\server\\share\\backups\\host1\\S0000000005", &out), 0x80070057u);
}

TEST_F(PyxConfig, UnwritableFolderReportsCreation) {
    // Writing doesn't recreate a missing Configuration folder; the caller gets the path error and
    // no file appears.
    fs::remove_all(install_ + "/Configuration");
    PyxConfigure manual{true, L"D:\\x"};
    EXPECT_EQ(WritePYXConfigure(&manual), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
