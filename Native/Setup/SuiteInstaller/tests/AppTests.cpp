// The application object in this process: a run's own log folder, the boxes
// of a run that is not silent, the refresh of the update utility.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "App/MessageBox.h"
#include "App/PatchInstApp.h"
#include "InstallerTest.h"
#include "SetupFolder.h"
#include "Utility/InstallerPaths.h"
#include "Utility/Localization.h"

namespace {

using installer_test::Has;

// Asks three times for the same name, so the second and third folders must take the suffixes _1
// and _2 instead of reusing the first.
TEST(RunFolder, EachRunGetsANewFolder) {
    const std::wstring parent = plat::FromUtf8(nox_test::MakeTempFolder("runs") + "/Temp");
    std::vector<std::wstring> made;
    for (int i = 0; i < 3; ++i) {
        std::wstring folder;
        ASSERT_EQ(0u, CreateRunFolder(parent, L"ZQ_20260101_101010", &folder));
        made.push_back(folder);
    }
    EXPECT_EQ(parent + L"\\ZQ_20260101_101010", made[0]);
    EXPECT_EQ(parent + L"\\ZQ_20260101_101010_1", made[1]);
    EXPECT_EQ(parent + L"\\ZQ_20260101_101010_2", made[2]);
    for (std::wstring f : made) {
        // The returned paths use backslashes, while the host's file system needs forward slashes.
        std::replace(f.begin(), f.end(), L'\\', L'/');
        EXPECT_TRUE(std::filesystem::is_directory(plat::ToUtf8(f)));
    }
    const std::wstring name = MakeTimeStampName(1767262210);
    // Eighteen characters: three for ZQ_, eight date digits, an underscore and six time digits.
    EXPECT_EQ(18u, name.size());
    EXPECT_EQ(0u, name.rfind(L"ZQ_2026", 0));
}

// A run in this process whose running flag another instance holds: the box
// appears only when the run is not silent, and the code is the same.
TEST(AppInProcess, ASecondInstanceIsToldInABoxUnlessSilent) {
    const std::string parent = nox_test::MakeTempFolder("app");
    const installer_test::SetupFolder setup = installer_test::MakeSetupFolder(
        parent, installer_test::Description("",
                                            "<Operation family=\"Command\" sequence=\"10\">"
                                            "<CommandLine>/bin/true</CommandLine></Operation>"));
    SetInstallerExecutablePathForTests(plat::FromUtf8(setup.Program()));
    std::unique_ptr<plat::NamedEvent> other;
    // Held through both cases, so each app started below finds another instance.
    ASSERT_EQ(0u, CreateRunningFlag(&other));
    struct Case {
        std::vector<std::wstring> args;
        int boxes;
    } cases[] = {{{}, 1}, {{L"/s"}, 0}};
    for (const Case& c : cases) {
        std::vector<std::wstring> texts, captions;
        // The hook captures this pass's vectors by reference, so it must be removed before they go
        // out of scope. The mask checks the icon bits and ignores any others in the type.
        SetMessageBoxHookForTests([&](const std::wstring& text, const std::wstring& caption, UINT type) {
            EXPECT_EQ(kBoxIconWarning, type & kBoxIconWarning);
            texts.push_back(text);
            captions.push_back(caption);
            return kBoxOk;
        });
        // An open log keeps its first folder, so it is closed here to let this pass open its own.
        CloseSetupLog();
        CPatchInstApp app;
        EXPECT_FALSE(app.InitInstance(c.args));
        const std::wstring log = installer_test::LogText();
        EXPECT_EQ(0xE1010105u, app.ExitInstance());
        // Stops the test before texts[0] is read when no box appeared.
        ASSERT_EQ(static_cast<size_t>(c.boxes), texts.size());
        const std::wstring expected = L"Another installation of ZQ Lumeno Corvane DOV Setup is running.";
        if (c.boxes) {
            EXPECT_EQ(expected, texts[0]);
            EXPECT_EQ(L"ZQ Lumeno Corvane DOV Setup", captions[0]);
        }
        // Checked for both cases: a silent run shows no box but still logs the error.
        EXPECT_TRUE(Has(log, L"Error: " + expected)) << plat::ToUtf8(log);
        SetMessageBoxHookForTests(nullptr);
    }
    // The flag and the program path outlast this test unless they are released and reset.
    other.reset();
    SetInstallerExecutablePathForTests(L"");
}

}  // namespace
