// An allocation failure inside an export of a stand-in library gives the
// export's failure code and leaves the library working: no exception reaches
// the caller. One case per library, each call once with every allocation of
// the thread failing and once as usual.
#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "ActivityLog.h"
#include "CoreApiBrowserProvider.h"
#include "CoreApiCatalogManager.h"
#include "Errors.h"
#include "FailingAllocations.h"
#include "IQxLock.h"
#include "CoreApiMergeModule.h"
#include "RecoveryCore.h"
#include "VhdFile.h"
#include "VssLayer.h"

namespace {

// An export that left an object behind although it failed.
constexpr DWORD kObjectLeft = 0xFFFF0001;

struct Case {
    const char* name;
    std::function<DWORD()> call;  // the export's answer; objects made are released
    DWORD failing;                // its answer while allocations fail
    DWORD again;                  // its answer afterwards
};

// A message id without a text: "Message 4294967280." (19 characters).
constexpr DWORD kNoSuchMessage = 0xFFFFFFF0;

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"CommonFuncs CreateIQxLock",
         [] {
             IQxLock* lock = nullptr;
             const DWORD rc = CreateIQxLock(&lock);
             if (lock) lock->Release();
             return rc != ERROR_SUCCESS && lock ? kObjectLeft : rc;
         },
         ERROR_NOT_ENOUGH_MEMORY, ERROR_SUCCESS},
        {"BrowserProvider NoxCreateBrowserProvider",
         [] {
             BrowseProvLib::IVDBrowserProvider* provider = nullptr;
             const HRESULT hr = NoxCreateBrowserProvider(&provider);
             if (provider) provider->Release();
             return hr != S_OK && provider ? kObjectLeft : static_cast<DWORD>(hr);
         },
         static_cast<DWORD>(E_OUTOFMEMORY), static_cast<DWORD>(S_OK)},
        {"VssLayer GetVSSBackupMgr2",
         [] {
             VssLayer::IVssBackupMgr* manager = GetVSSBackupMgr2();
             if (!manager) return static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
             ReleaseBackupMgr2(&manager);
             return manager ? kObjectLeft : static_cast<DWORD>(ERROR_SUCCESS);
         },
         ERROR_NOT_ENOUGH_MEMORY, ERROR_SUCCESS},
        {"VhdTools CreateVHDFile",
         [] {
             IVHDFile* file = nullptr;
             const DWORD rc = CreateVHDFile(L"C:\\no\\such\\disk.vhd", nullptr, &file);
             return file ? kObjectLeft : rc;
         },
         ERROR_NOT_ENOUGH_MEMORY, ERROR_PATH_NOT_FOUND},
        {"RecoveryCore ReadBackupInfoXml",
         [] {
             BackupInfoRecord record;
             return ReadBackupInfoXml(L"C:\\no\\such\\BackupInfo.XML", &record);
         },
         ERROR_NOT_ENOUGH_MEMORY, ERROR_PATH_NOT_FOUND},
        {"CatalogService QxOCGetSessGUIDInJobQueue",
         [] {
             std::vector<std::wstring> guids;
             return QxOCGetSessGUIDInJobQueue(&guids, 0, nullptr);
         },
         ERROR_NOT_ENOUGH_MEMORY, ERROR_SUCCESS},
        {"Log JobLoadString",
         [] {
             wchar_t text[64] = L"kept";
             const DWORD n = JobLoadString(kNoSuchMessage, text, 64);
             return n == std::wcslen(text) ? n : kObjectLeft;
         },
         0, 19},
        {"MergeRunner QxJMRetrieveActiveJob",
         [] {
             MergeJobState state{};
             return static_cast<DWORD>(QxJMRetrieveActiveJob(4000001, reinterpret_cast<uintptr_t>(&state)));
         },
         ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_FOUND},
    };
    return cases;
}

TEST(StandInExportShell, AnAllocationFailureGivesTheExportsCodeAndTheExportAnswersAgain) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        DWORD rc = 0;
        {
            nox_test::FailingAllocations failing;
            rc = c.call();
        }
        EXPECT_EQ(rc, c.failing);
        EXPECT_EQ(c.call(), c.again);
    }
}

}  // namespace
