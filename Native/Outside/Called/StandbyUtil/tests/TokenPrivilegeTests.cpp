#include <gtest/gtest.h>
#include <unistd.h>

#include "Errors.h"
#include "Token.h"
#include "TokenPrivilege.h"

namespace {

bool ProcessHolds(const wchar_t* name) {
    HANDLE token = nullptr;
    if (plat::OpenProcessToken(&token) != ERROR_SUCCESS) return false;
    bool on = plat::IsTokenPrivilegeEnabled(token, name);
    CloseHandle(token);
    return on;
}

TEST(TokenPrivilege, EnablesForItsLifeAndGivesItUp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: only an administrator's token holds the backup privilege";
    ASSERT_FALSE(ProcessHolds(SE_BACKUP_NAME));
    {
        TokenPrivilege p;
        ASSERT_EQ(p.EnablePrivilege(SE_BACKUP_NAME), ERROR_SUCCESS);
        ASSERT_EQ(p.EnablePrivilege(SE_RESTORE_NAME), ERROR_SUCCESS);
        EXPECT_TRUE(ProcessHolds(SE_BACKUP_NAME));
        EXPECT_TRUE(ProcessHolds(SE_RESTORE_NAME));
    }
    EXPECT_FALSE(ProcessHolds(SE_BACKUP_NAME));
    EXPECT_FALSE(ProcessHolds(SE_RESTORE_NAME));
}

TEST(TokenPrivilege, UnknownAndNullNames) {
    TokenPrivilege p;
    EXPECT_EQ(p.EnablePrivilege(L"SeNoSuchPrivilege"), ERROR_NO_SUCH_PRIVILEGE);
    EXPECT_EQ(p.EnablePrivilege(nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
