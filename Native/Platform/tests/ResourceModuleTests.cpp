// Resource libraries generated from a table, the process's current module,
// and the data root's power recorder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DataRoot.h"
#include "Errors.h"
#include "Power.h"
#include "ResourceModule.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

std::wstring Library(const char* language) {
    return plat::FromUtf8(std::string(TEST_RESOURCES) + "/" + language + "/libPlatformTestRes.so");
}

TEST(ResourceModule, AnswersItsLanguageAndResourcesByNumber) {
    std::unique_ptr<plat::ResourceModule> module;
    ASSERT_EQ(ERROR_SUCCESS, plat::ResourceModule::Load(Library("1041"), &module));
    EXPECT_EQ(1041, module->Language());
    std::wstring text;
    EXPECT_TRUE(module->String(7, &text));
    EXPECT_EQ(L"Seven", text);
    EXPECT_TRUE(module->String(8, &text));
    EXPECT_EQ(L"Zwei\nZeilen", text);
    EXPECT_TRUE(module->String(9, &text));
    EXPECT_EQ(L"\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8", text);
    EXPECT_FALSE(module->String(10, &text));
    EXPECT_TRUE(text.empty());
    const std::string picture = nox_test::ReadHostFile(TEST_PICTURE);
    ASSERT_FALSE(picture.empty());
    std::string bytes;
    EXPECT_TRUE(module->Bitmap(210, &bytes));
    EXPECT_EQ(picture, bytes);
    EXPECT_TRUE(module->Icon(128, &bytes));
    EXPECT_EQ(picture, bytes);
    // Numbers are per kind.
    EXPECT_FALSE(module->Bitmap(128, &bytes));
    EXPECT_FALSE(module->Icon(7, &bytes));
}

TEST(ResourceModule, TheCurrentModuleAnswersStringLoads) {
    EXPECT_EQ(L"", plat::LoadResourceString(7)) << "no module yet";
    std::unique_ptr<plat::ResourceModule> module;
    ASSERT_EQ(ERROR_SUCCESS, plat::ResourceModule::Load(Library("1033"), &module));
    EXPECT_EQ(nullptr, plat::SetCurrentResourceModule(module.get()));
    EXPECT_EQ(L"Seven", plat::LoadResourceString(7));
    EXPECT_EQ(L"", plat::LoadResourceString(11));
    EXPECT_EQ(module.get(), plat::SetCurrentResourceModule(nullptr));
    EXPECT_EQ(L"", plat::LoadResourceString(7));
    // A module that goes while current is no longer current.
    plat::SetCurrentResourceModule(module.get());
    module.reset();
    EXPECT_EQ(nullptr, plat::CurrentResourceModule());
}

TEST(ResourceModule, WhatIsNoResourceLibrary) {
    std::unique_ptr<plat::ResourceModule> module;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, plat::ResourceModule::Load(L"1033\\libPlatformTestRes.so", &module));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, plat::ResourceModule::Load(plat::FromUtf8(TEST_PICTURE), &module));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, plat::ResourceModule::Load(Library("1040"), &module));
    // A library that exports no look-up.
    const std::wstring platform = plat::FromUtf8(nox_test::ProgramFolder() + "/libNoxPlatform.so");
    EXPECT_EQ(ERROR_BAD_EXE_FORMAT, plat::ResourceModule::Load(platform, &module));
    EXPECT_FALSE(module);
}

TEST(ResourceModule, TheLanguageOfAFile) {
    EXPECT_EQ(L"1041", plat::GetFileLanguageId(Library("1041")));
    EXPECT_EQ(L"1033", plat::GetFileLanguageId(Library("1033")));
    // Any other file, or none, answers 1033.
    EXPECT_EQ(L"1033", plat::GetFileLanguageId(plat::FromUtf8(TEST_PICTURE)));
    EXPECT_EQ(L"1033", plat::GetFileLanguageId(plat::FromUtf8(nox_test::ProgramFolder() + "/libNoxPlatform.so")));
    EXPECT_EQ(L"1033", plat::GetFileLanguageId(Library("1040")));
}

TEST(PowerRecorder, RequestsGoToTheRecorderFileWhenTheDataRootHoldsOne) {
    const std::string recorder = plat::DataRoot() + "/" + plat::kPowerRecorderFile;
    nox_test::WriteHostFile(recorder, "");
    ASSERT_EQ("", nox_test::ReadHostFile(recorder));
    EXPECT_EQ(ERROR_SUCCESS, plat::Power().ExitWindows(EWX_REBOOT, 0));
    EXPECT_EQ(ERROR_SUCCESS, plat::Power().ExitWindows(EWX_SHUTDOWN | EWX_FORCE, 0));
    EXPECT_EQ("reboot\nshutdown\n", nox_test::ReadHostFile(recorder));
}

}  // namespace
