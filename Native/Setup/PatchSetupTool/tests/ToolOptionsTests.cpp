// The utility's command line and start-up: the switches as a table, the
// resource library (its language, texts and icon), a missing library and a
// run without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Registry.h"
#include "ResourceModule.h"
#include "SignedImages.h"
#include "TestSupport.h"
#include "Text.h"
#include "ToolOptions.h"
#include "ToolStartup.h"
#include "UpdateToolsBase.h"

namespace {

using namespace patchsetup;

TEST(ToolOptions, SwitchesAsATable) {
    const struct {
        std::vector<std::wstring> words;
        bool continuous, reboot;
        const wchar_t* language;
    } rows[] = {
        {{}, false, false, L"1033"},
        {{L"/c"}, true, false, L"1033"},
        {{L"c"}, true, false, L"1033"},
        {{L"=c"}, true, false, L"1033"},
        {{L"/C"}, false, false, L"1033"},
        {{L"-c"}, false, false, L"1033"},
        {{L"/Reboot"}, false, true, L"1033"},
        {{L"/Reboot=1"}, false, true, L"1033"},
        {{L"/Reboot=0"}, false, false, L"1033"},
        {{L"/reboot"}, false, false, L"1033"},
        {{L"/LanguageID=1036"}, false, false, L"1036"},
        {{L"/c", L"/Reboot", L"/x=y"}, true, true, L"1033"},
        {{L"//="}, false, false, L"1033"},
    };
    for (const auto& row : rows) {
        std::vector<std::wstring> names, values;
        ParseArguments(row.words, &names, &values);
        ASSERT_EQ(names.size(), values.size());
        const ToolOptions o = OptionsFromArguments(names, values);
        const std::string trace = row.words.empty() ? "none" : plat::ToUtf8(row.words[0]);
        EXPECT_EQ(row.continuous, o.continuous) << trace;
        EXPECT_EQ(row.reboot, o.rebootRequested) << trace;
        EXPECT_EQ(row.language, o.languageId) << trace;
    }
}

TEST(ToolOptions, NamesAndValuesOfOneCommandLine) {
    std::vector<std::wstring> names, values;
    ASSERT_EQ(0, ParseCommandLine(L"/a=b=c \"/Reboot=0\" //x// == /LanguageID=", &names, &values));
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"Reboot", L"x", L"==", L"LanguageID"}), names);
    EXPECT_EQ((std::vector<std::wstring>{L"b=c", L"0", L"/", L"", L""}), values);
}

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, updt::kSuiteKey);
        host_ = nox_test::MakeTempFolder("startup");
        plat::RegKey suite;
        ASSERT_EQ(suite.Create(HKEY_LOCAL_MACHINE, updt::kSuiteKey), 0);
        ASSERT_EQ(plat::RegSetString(suite.get(), L"Path", plat::FromUtf8(host_) + L"\\"), 0);
        std::filesystem::create_directories(host_ + "/Logs");
    }
    void TearDown() override {
        plat::SetCurrentResourceModule(nullptr);
        updt::SetLogPath(L"");
    }
    std::string Log() const {
        const std::string bytes = nox_test::ReadHostFile(host_ + "/Logs/SetupKROUtility.log");
        return bytes.size() < 2 ? "" : plat::ToUtf8(plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2));
    }
    std::string host_;
};

TEST_F(Startup, TheResourceLibraryBesideTheProgramIsTheResourceModule) {
    std::unique_ptr<plat::ResourceModule> module;
    const std::wstring folder = plat::FromUtf8(nox_test::ProgramFolder() + "/");
    ASSERT_TRUE(StartUtility({L"/c", L"/LanguageID=1036"}, folder, &module));
    EXPECT_EQ(plat::CurrentResourceModule(), module.get());
    EXPECT_EQ(1036, module->Language());
    EXPECT_EQ(L"1036", plat::GetFileLanguageId(folder + L"libPatchSetupStrings.so"));
    EXPECT_EQ(L"ZQ Lumeno Corvane", plat::LoadResourceString(153));
    EXPECT_EQ(L"Echec de la communication avec UpdateService.exe", plat::LoadResourceString(137));
    for (UINT id : {132u, 133u, 134u, 135u, 136u, 138u, 139u, 140u, 142u, 144u, 145u, 147u, 157u, 158u, 159u})
        EXPECT_FALSE(plat::LoadResourceString(id).empty()) << id;
    std::string icon;
    EXPECT_TRUE(module->Icon(128, &icon));
    EXPECT_EQ(0u, icon.find("\x89PNG"));
    EXPECT_TRUE(Options().continuous);
    EXPECT_EQ(L"1036", Options().languageId);
    EXPECT_NE(std::string::npos, Log().find("  [1]:  utility begin------------------------\r\n"));
}

TEST_F(Startup, WithoutItsResourceLibraryTheProgramEndsSilently) {
    const std::string lonely = nox_test::MakeTempFolder("lonely");
    std::filesystem::copy_file(NOX_PATCHSETUPTOOL, lonely + "/PatchSetupTool");
    // The copy finds its libraries where they were built, but not its resource library.
    ::setenv("LD_LIBRARY_PATH", std::filesystem::path(NOX_PATCHSETUPTOOL).parent_path().c_str(), 1);
    std::string out;
    EXPECT_EQ(0, nox_test::RunProgram({lonely + "/PatchSetupTool"}, &out));
    ::unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ("", out);
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("utility begin")) << log;
    EXPECT_EQ(log.find("\r\n") + 2, log.size()) << "only the start line: " << log;
}

TEST_F(Startup, AskedForItsUsageTheProgramPrintsItAndShowsNoWindow) {
    for (const char* help : {"--help", "/?"}) {
        std::string out;
        EXPECT_EQ(0, nox_test::RunProgram({NOX_PATCHSETUPTOOL, help}, &out));
        EXPECT_EQ(0u, out.find("usage: PatchSetupTool [/c] [/Reboot[=0]] [/LanguageID=id]\n")) << out;
    }
    EXPECT_EQ("", Log());
}

TEST_F(Startup, WithoutADisplayTheProgramLogsAndEnds) {
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(kExitNoDisplay, nox_test::RunProgram({NOX_PATCHSETUPTOOL}));
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EXPECT_NE(std::string::npos, Log().find("[1]:  The settings dialog cannot be shown: no display is named"));
}

}  // namespace
