// The patch job (a command line split into a program by absolute path and
// separate arguments, never a shell) and the job area's thin exports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "CommandLine.h"
#include "CoreApiMain.h"
#include "CoreApiMoreJobs.h"
#include "CoreApiTestSupport.h"
#include "CoreFuncsHostFacts.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "Files.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

TEST(CommandLine, SplitsAsTheSystemsProgramsReadTheirLines) {
    struct Case {
        const wchar_t* line;
        std::vector<std::wstring> words;
    } cases[] = {
        {L"", {}},
        {L"   \t ", {}},
        {L"a b\tc", {L"a", L"b", L"c"}},
        {L"\"C:\\Program Files\\p.exe\" /q", {L"C:\\Program Files\\p.exe", L"/q"}},
        {L"a\\\\b c\\d", {L"a\\\\b", L"c\\d"}},
        {L"\"a\\\"b\"", {L"a\"b"}},
        {L"a\\\\\"b c\"", {L"a\\b c"}},
        {L"\"a\"\"b\"", {L"a\"b"}},
        {L"x \"\" y", {L"x", L"", L"y"}},
        {L"; rm -rf $HOME", {L";", L"rm", L"-rf", L"$HOME"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.words, plat::SplitCommandLine(c.line)) << plat::ToUtf8(c.line);
}

TEST(PatchJob, RunsTheProgramByAbsolutePathWithSeparateArgumentsAndReturnsItsExitCode) {
    EXPECT_EQ(7u, QxRunPatchJob(L"/bin/sh -c \"exit 7\""));
    // Shell characters in an argument stay characters of that argument.
    const std::string dir = nox_test::MakeTempFolder("patch");
    const std::wstring evil = W("/bin/echo \"; touch " + dir + "/pwned\" `touch " + dir + "/pwned2`");
    EXPECT_EQ(0u, QxRunPatchJob(evil.c_str()));
    EXPECT_NE(0, ::access((dir + "/pwned").c_str(), F_OK));
    EXPECT_NE(0, ::access((dir + "/pwned2").c_str(), F_OK));
    // The program runs in CoreApi's folder.
    const std::wstring pwd = W("/bin/sh -c \"pwd > '" + dir + "/cwd'\"");
    EXPECT_EQ(0u, QxRunPatchJob(pwd.c_str()));
    char real[PATH_MAX];
    ASSERT_NE(nullptr, ::realpath(plat::ToUtf8(coreapi::ModuleFolder()).c_str(), real));
    EXPECT_EQ(std::string(real) + "\n", nox_test::ReadHostFile(dir + "/cwd"));
}

TEST(PatchJob, MissingRelativeOrEmptyProgramsAreNotStarted) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), QxRunPatchJob(L"/no/such/patch.bin /q"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_PATHNAME), QxRunPatchJob(L"sh -c \"exit 0\"")) << "no search path";
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxRunPatchJob(L"  "));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxRunPatchJob(nullptr));
}

TEST(JobExtras, SqlInstancesAreTheTwoFixedOnes) {
    std::vector<SQL_INSTANCE_ENTRY> list = {{5, L"a"}, {6, L"b"}, {7, L"c"}};
    EXPECT_EQ(0u, QxGetSQLInstance(list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(L"MSSQLSERVER", list[0].name);
    EXPECT_EQ(0u, list[0].dwNumber);
    EXPECT_EQ(L"MSSQL_INST2", list[1].name);
    EXPECT_EQ(0u, list[1].dwNumber);
}

TEST(JobExtras, VersionsFillOnlyTheGivenOutArguments) {
    DWORD a = 1, b = 1, c = 1;
    const DWORD theirs = QxGetVddkVersion(&a, &b, &c);
    DWORD major = 5;
    EXPECT_EQ(theirs, QxGetVddkVersionAPI(&major, nullptr, nullptr, nullptr));
    EXPECT_EQ(a, major);
    const DWORD vix = QxGetVixVersion(&a, &b, &c);
    DWORD build = 5;
    EXPECT_EQ(vix, QxGetVixVersionAPI(nullptr, nullptr, &build, nullptr));
}

TEST(JobExtras, ScheduledExportCounter) {
    // The counter lives in the installation's configuration folder.
    ASSERT_EQ(0u, plat::CreateDirectoryTree(W(coreapi_test::InstallEnvironment::install) + L"/Configuration"));
    EXPECT_EQ(0u, QxEnableShExp(0));  // disabling resets the count
    EXPECT_EQ(0u, QxEnableShExp(1));
    EXPECT_EQ(0u, QxAddSucceedBackupNum());
    EXPECT_EQ(0u, QxCheckShExpBackupNum(2));
    EXPECT_EQ(0u, QxAddSucceedBackupNum());
    EXPECT_NE(0u, QxCheckShExpBackupNum(2));
}

TEST(JobExtras, DetailQueriesAnswerAsCoreFuncs) {
    BackupInfoRecord ours, theirs;
    EXPECT_EQ(QxGetBackupDetails(&theirs, nullptr, 1), QxIGetBackupDetails(&ours, nullptr, 1, nullptr));
    EXPECT_NE(0u, QxIGetBackupDetails(&ours, nullptr, 1, nullptr));
}

}  // namespace
