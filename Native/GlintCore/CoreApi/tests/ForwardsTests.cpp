// CoreApi's forwards to CoreFuncs: each answers as its CoreFuncs counterpart
// for the same input (one table over the forward list), and the forwards
// with a step of their own check, convert and log as they should.
#include <gtest/gtest.h>

#include <functional>

#include "BackupInfoDbXml.h"
#include "CoreApiForwards.h"
#include "CoreApiJobs.h"
#include "CoreApiTestSupport.h"
#include "CoreFuncsHostFacts.h"
#include "CoreFuncsHostServices.h"
#include "CoreFuncsRecords.h"
#include "CoreFuncsSessions.h"
#include "DataRoot.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "SysFacts.h"
#include "Ini.h"
#include "Launch/JobLaunch.h"
#include "RecoveryCore.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

// What one side of a row gives back: its result, its out values and the
// thread's last error, as one text.
using Side = std::function<std::wstring()>;
struct ForwardRow {
    const char* name;
    Side coreApi;
    Side coreFuncs;
};

std::wstring Show(DWORD rc, const std::wstring& out = L"") {
    return std::to_wstring(rc) + L"|" + out + L"|" + std::to_wstring(GetLastError());
}

// The side of a function that fills a text, given "x" to begin with.
template <class Fill>
std::wstring ShowFilled(Fill fill) {
    std::wstring text = L"x";
    return Show(fill(text), text);
}

std::wstring Join(const std::vector<std::wstring>& v) {
    std::wstring s;
    for (const auto& e : v) s += e + L";";
    return s;
}

TEST(Forwards, EachAnswersAsItsCoreFuncsCounterpart) {
    const std::wstring dest = W(nox_test::MakeTempFolder("fwd-dest"));
    const std::wstring missing = dest + L"/missing";
    const wchar_t* guid = L"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    const std::vector<ForwardRow> rows = {
        {"QxValidateSessPassword", [&] { return Show(QxValidateSessPassword(L"pw", dest.c_str(), 3)); },
         [&] { return Show(QxValidateSessPwdBySessInfo(L"pw", dest.c_str(), 3)); }},
        {"QxRetriveSessPwdByKeyMgmt",
         [&] {
             wchar_t b[64] = {};
             DWORD n = 64;
             return Show(QxRetriveSessPwdByKeyMgmt(b, &n, guid), std::wstring(b) + std::to_wstring(n));
         },
         [&] {
             wchar_t b[64] = {};
             DWORD n = 64;
             return Show(QxGetSessPwdFromKeyMgmtDBEx(b, &n, guid), std::wstring(b) + std::to_wstring(n));
         }},
        {"QxIGetMultiSessPwdFromKeyMgmtDB",
         [&] {
             std::vector<SessPwdItem> items(1);
             items[0].sessionGuid = guid;
             const DWORD rc = QxIGetMultiSessPwdFromKeyMgmtDB(items);
             return Show(rc, items[0].password + (items[0].found ? L"+" : L"-"));
         },
         [&] {
             std::vector<SessPwdItem> items(1);
             items[0].sessionGuid = guid;
             const DWORD rc = QxGetMultiSessPwdFromKeyMgmtDB(items);
             return Show(rc, items[0].password + (items[0].found ? L"+" : L"-"));
         }},
        {"GetCacheFile4Sync", [&] { return ShowFilled(GetCacheFile4Sync); },
         [&] { return ShowFilled(__QxGetCacheFile4Sync); }},
        {"DeleteCacheFile4Sync", [&] { return Show(DeleteCacheFile4Sync()); },
         [&] { return Show(__QxDeleteCacheFile4Sync()); }},
        {"GetReSyncCacheFile", [&] { return ShowFilled(GetReSyncCacheFile); },
         [&] { return ShowFilled(__QxReSyncFullData); }},
        {"IsFirstNoxSyncCalled", [&] { return Show(IsFirstNoxSyncCalled()); },
         [&] { return Show(__QxIsFirstSyncCalled()); }},
        {"QxIDeleteAllVmInfoTransFile", [&] { return Show(QxIDeleteAllVmInfoTransFile()); },
         [&] { return Show(QxDeleteAllVmInfoTransFile()); }},
        {"QxIDeleteVmInfoTransFile", [&] { return Show(QxIDeleteVmInfoTransFile()); },
         [&] { return Show(QxDeleteVmInfoTransFile()); }},
        {"QxCheckDestValid", [&] { return Show(QxCheckDestValid(dest.c_str())); },
         [&] { return Show(QxCheckIsSysBootVolume(dest.c_str())); }},
        {"QxCheckDestNeedHostName",
         [&] {
             std::wstring m = L"m";
             return Show(QxCheckDestNeedHostName(dest + L"/a", m, nullptr), m);
         },
         [&] {
             std::wstring m = L"m";
             return Show(QxCheckPathForBackup(dest + L"/a", m, nullptr), m);
         }},
        {"QxReadAdminAccount",
         [&] {
             std::wstring u, p;
             return Show(QxReadAdminAccount(u, p), u + L":" + p);
         },
         [&] {
             std::wstring u, p;
             return Show(QxGetAdminAccount(u, p), u + L":" + p);
         }},
        {"QxCheckAdminAccountValid", [&] { return Show(QxCheckAdminAccountValid(L"nobody-here", L"wrong")); },
         [&] { return Show(QxCheckAdminAccount(L"nobody-here", L"wrong")); }},
        {"QxGetNetworkPathForMappedDrive",
         [&] {
             MappedDriveList d;
             return Show(QxGetNetworkPathForMappedDrive(L"nobody-here", d), std::to_wstring(d.size()));
         },
         [&] {
             MappedDriveList d;
             return Show(QxGetAllMappedDrvPath(L"nobody-here", d), std::to_wstring(d.size()));
         }},
        {"GetNoxSysFolder", [&] { return GetNoxSysFolder(); }, [&] { return __QxGetNoxSysFolder(); }},
        {"QxIGetAllVmInfo4Trans", [&] { return QxIGetAllVmInfo4Trans(); }, [&] { return QxGetAllVmInfo4Trans(); }},
        {"QxIGetCachedVmInfo4Trans", [&] { return QxIGetCachedVmInfo4Trans(); },
         [&] { return QxGetCachedVmInfo4Trans(); }},
        {"QxGetLocalDestVolumes",
         [&] {
             std::vector<std::wstring> v;
             return Show(QxGetLocalDestVolumes(dest.c_str(), v), Join(v));
         },
         [&] {
             std::vector<std::wstring> v;
             return Show(QxGetLocalDestVolPath(dest, v), Join(v));
         }},
        {"QxGetLocalDestVolumes (missing folder)",
         [&] {
             std::vector<std::wstring> v;
             return Show(QxGetLocalDestVolumes(missing.c_str(), v), Join(v));
         },
         [&] {
             std::vector<std::wstring> v;
             return Show(QxGetLocalDestVolPath(missing, v), Join(v));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetLastError(0);
        const std::wstring ours = row.coreApi();
        SetLastError(0);
        const std::wstring theirs = row.coreFuncs();
        EXPECT_EQ(plat::ToUtf8(theirs), plat::ToUtf8(ours));
    }
}

// Calls that change stored state answer as CoreFuncs does when both run on
// the same state: each side runs on a state it left as it found it.
TEST(Forwards, StateChangingForwardsAnswerAsCoreFuncs) {
    EXPECT_EQ(__QxMarkFirstSyncCalled(), MarkFirstNoxSyncCalled());
    EXPECT_EQ(__QxIsFirstSyncCalled(), IsFirstNoxSyncCalled());
    EXPECT_FALSE(IsFirstNoxSyncCalled());
    EXPECT_EQ(QxUpdateAdminAccountInKeyMgmtDB(L"svc", L"pw"), QxIUpdateAdminAccountInKeyMgmtDB(L"svc", L"pw"));
}

TEST(Forwards, PasswordByHashChecksItsArgumentsBeforeCoreFuncs) {
    const wchar_t* hash = L"00000000000000000000000000000000";
    struct Case {
        const wchar_t* password;
        DWORD chars;
        DWORD hashChars;
    } bad[] = {{nullptr, 2, 32}, {L"pw", 0, 32}, {L"pw", 256, 32}, {L"pw", 2, 0}, {L"pw", 2, 256}};
    for (const auto& c : bad) EXPECT_FALSE(QxValidateSessPasswordByHash(c.password, c.chars, hash, c.hashChars));
    // The text of the password's first characters is what CoreFuncs compares:
    // the same answer as CoreFuncs on a copy with its terminator.
    const wchar_t text[] = L"secretXYZ";
    EXPECT_EQ(QxValidateSessPwdByHash(L"secret", 7 * sizeof(wchar_t), hash),
              QxValidateSessPasswordByHash(text, 6, hash, 32));
}

TEST(Forwards, EncryptionInfoRefusesLongPasswordsWithoutAskingCoreFuncs) {
    const std::wstring dest = W(nox_test::MakeTempFolder("enc-dest"));
    QX_ENC_SETTINGS s{1, 2, std::wstring(24, L'p')};
    EXPECT_EQ(1u, QxIsEncInfoChanged(dest.c_str(), &s));
    // A password that fits: the answer is CoreFuncs' (an empty destination
    // has nothing to compare with).
    s.password = std::wstring(23, L'p');
    NET_CONN_INFO conn{};
    SetNetConnField(conn.szDestPath, dest);
    ENC_INFO info{};
    std::wmemcpy(info.szPassword, s.password.data(), s.password.size());
    info.wEncLib = 1;
    info.byEncAlg = 2;
    EXPECT_EQ(IsEncInfoChanged(&conn, &info) ? 1u : 0u, QxIsEncInfoChanged(dest.c_str(), &s));
}

TEST(Forwards, SessionPasswordByGuidRefusesBadText) {
    for (const wchar_t* bad : {L"", L"6B29FC40-CA47-1067-B31D-00DD010662DA", L"{6B29FC40-CA47-1067-B31D-00DD010662D}",
                               L"{6B29FC40xCA47-1067-B31D-00DD010662DA}", L"{6B29FC40-CA47-1067-B31D-00DD010662DG}"})
        EXPECT_EQ(0x80070057u, QxIUpdateSessionPasswordByGUID(bad, L"pw", 2)) << plat::ToUtf8(bad);
    const std::wstring good = L"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    EXPECT_EQ(QxAddSessPwdIntoKeyMgmtDB(WStrToGuid(good), L"pw", 2), QxIUpdateSessionPasswordByGUID(good, L"pw", 2));
}

TEST(Forwards, PreAllocationPercentIsCappedAndDefaultsToTen) {
    const std::wstring ini = W(coreapi_test::InstallEnvironment::install) + L"/Configuration/BlockStore.ini";
    (void)plat::Fs().Delete(ini);
    DWORD p = 0;
    EXPECT_EQ(0u, QxIGetPreAllocSpacePercent(&p));
    EXPECT_EQ(10u, p);
    ASSERT_EQ(0u, plat::Fs().CreateDirectory(W(coreapi_test::InstallEnvironment::install) + L"/Configuration"));
    ASSERT_EQ(0u, plat::WritePrivateProfileString(L"Configuration", L"PreAllocate%", L"250", ini));
    EXPECT_EQ(0u, QxIGetPreAllocSpacePercent(&p));
    EXPECT_EQ(100u, p);
    EXPECT_EQ(0u, QxISetPreAllocSpacePercent(150));
    EXPECT_EQ(L"100", plat::GetPrivateProfileString(L"Configuration", L"PreAllocate%", L"", ini));
    EXPECT_EQ(0u, QxISetPreAllocSpacePercent(37));
    EXPECT_EQ(0u, QxIGetPreAllocSpacePercent(&p));
    EXPECT_EQ(37u, p);
}

TEST(Forwards, NoxRegistryValuesJoinKeyAndSubKeyWithOneBackslash) {
    plat::RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\FwdTest\\Sub"));
    const DWORD v = 42;
    EXPECT_EQ(0u, QxIWriteNoxReg(&v, sizeof v, REG_DWORD, L"Sub", L"Val", L"SOFTWARE\\FwdTest\\"));
    DWORD got = 0, size = sizeof got, type = 0;
    EXPECT_EQ(0u, QxIReadNoxReg(&got, &size, &type, L"Sub", L"Val", L"SOFTWARE\\FwdTest"));
    EXPECT_EQ(42u, got);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    // Without a sub-key the value is read under the key itself.
    plat::RegKey top;
    ASSERT_EQ(ERROR_SUCCESS, top.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\FwdTest"));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(top.get(), L"Top", 7));
    size = sizeof got;
    EXPECT_EQ(0u, QxIReadNoxReg(&got, &size, &type, nullptr, L"Top", L"SOFTWARE\\FwdTest\\"));
    EXPECT_EQ(7u, got);
    EXPECT_EQ(0x80070057u, QxIReadNoxReg(&got, &size, &type, nullptr, L"Top", L""));
    EXPECT_EQ(0x80070057u, QxIReadNoxReg(&got, &size, &type, nullptr, L"Top", nullptr));
    EXPECT_EQ(0x80070057u, QxIWriteNoxReg(&v, sizeof v, REG_DWORD, nullptr, nullptr, L"SOFTWARE\\FwdTest"));
    EXPECT_NE(0u, QxIReadNoxReg(&got, &size, &type, L"Nope", L"Top", L"SOFTWARE\\FwdTest"));
}

TEST(Forwards, FirmwareTestIsTheCommonOne) { EXPECT_EQ(IsFirmwareUefiCheck() ? 1u : 0u, IsFirmwareuEFI()); }

uint32_t DatabaseFlag(const std::wstring& dest, const std::wstring& number) {
    BackupInfoDb db;
    EXPECT_EQ(0u, QxGetAllBackupInfoDB(dest, db));
    for (const auto& y : db.Years)
        for (const auto& m : y.Months)
            for (const auto& d : m.Days)
                for (const auto& item : d.Items)
                    if (item.SessionNumber == number) return item.BackupSetFlag;
    ADD_FAILURE() << "no item of session " << plat::ToUtf8(number);
    return 0xFFFFFFFFu;
}

TEST(Forwards, BackupSetFlagReachesTheSessionFileAndTheDestinationDatabase) {
    const std::string dir = nox_test::MakeTempFolder("setflag");
    const std::string disk = coreapi_test::MakeDisk(dir, 5, 1u << 20), dest = dir + "/dest";
    _QXJOBSCRIPT r = coreapi_test::BackupRecord(951, disk, dest);
    ASSERT_EQ(kLaunchStarted, QxBackup(&r));
    coreapi::WaitForWaiters();
    const std::wstring wdest = plat::FromUtf8(dest);
    const std::wstring file = wdest + L"\\VStore\\S0000000001\\BackupInfo.XML";
    BackupInfoRecord before;
    ASSERT_EQ(0u, ReadBackupInfoXml(file.c_str(), &before));
    ASSERT_EQ(0u, QxBuildBackupInfoDB(wdest, 1));
    ASSERT_EQ(0u, DatabaseFlag(wdest, L"1"));

    EXPECT_EQ(0u, QxISetBackupSetFlag(wdest.c_str(), 1, 1, nullptr));
    BackupInfoRecord after;
    ASSERT_EQ(0u, ReadBackupInfoXml(file.c_str(), &after));
    EXPECT_EQ(1u, after.BackupDetail.BackupSetFlag);
    after.BackupDetail.BackupSetFlag = before.BackupDetail.BackupSetFlag;
    EXPECT_EQ(before, after) << "only the flag changes";
    EXPECT_EQ(1u, DatabaseFlag(wdest, L"1"));

    // Refusals leave the file as it is.
    EXPECT_EQ(0x80070057u, QxISetBackupSetFlag(nullptr, 1, 0, nullptr));
    EXPECT_NE(0u, QxISetBackupSetFlag(wdest.c_str(), 77, 0, L"{vm}"));
    ASSERT_EQ(0u, ReadBackupInfoXml(file.c_str(), &after));
    EXPECT_EQ(1u, after.BackupDetail.BackupSetFlag);
}

TEST(Forwards, BareMetalAnswerIsBothMarksAndTheVirtualToPhysicalMarkIsClearedOnce) {
    const std::string folder = plat::DataRootFolder("RecoveryCore");
    struct Case {
        bool bmr, v2p;
        DWORD answer;
    };
    for (const Case& c : {Case{false, false, 0}, Case{true, false, 0}, Case{false, true, 0}, Case{true, true, 1}}) {
        std::remove((folder + "/RestoredByBmr").c_str());
        std::remove((folder + "/RestoredByV2p").c_str());
        if (c.bmr) nox_test::WriteHostFile(folder + "/RestoredByBmr", "");
        if (c.v2p) nox_test::WriteHostFile(folder + "/RestoredByV2p", "");
        EXPECT_EQ(c.answer, QxCheckBMRPerformed()) << c.bmr << c.v2p;
        EXPECT_FALSE(plat::PathExists(plat::FromUtf8(folder + "/RestoredByV2p")));
        EXPECT_EQ(c.bmr, plat::PathExists(plat::FromUtf8(folder + "/RestoredByBmr"))) << "the recovery mark stays";
        EXPECT_EQ(0u, QxCheckBMRPerformed()) << "the second answer has no virtual-to-physical mark";
    }
    std::remove((folder + "/RestoredByBmr").c_str());
}

}  // namespace
