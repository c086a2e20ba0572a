// An allocation failure inside an export of the update core gives the
// export's failure value and leaves the library working: no exception
// reaches the caller.
#include "FailingAllocations.h"
#include "PatchActivity.h"
#include "PatchDownloader.h"
#include "Token.h"
#include "UpdateFixture.h"

namespace {

using patch_test::UpdateCore;

TEST_F(UpdateCore, AnAllocationFailureInAnExportGivesItsFailureValue) {
    {
        nox_test::FailingAllocations failing;
        WriteDebugMessages(0, L"lost %d", 1);
        WriteActivityLogMSG(1, L"lost");
    }
    // The log goes on: only the line written after the failure is there.
    WriteDebugMessages(0, L"kept %d", 2);
    const std::string text = LogText();
    EXPECT_EQ(std::string::npos, text.find("lost")) << text;
    EXPECT_NE(std::string::npos, text.find("kept 2")) << text;

    DownloadRequestStatus status;
    status.code = 7;
    int available = -1;
    {
        nox_test::FailingAllocations failing;
        available = IS_SERVER_AVBL(&status, L"/files/", 1, L"127.0.0.1", L"1", L"", L"", L"", L"");
    }
    EXPECT_EQ(0, available) << "the server test could not run";
    EXPECT_FALSE(plat::IsThreadImpersonating());
}

}  // namespace
