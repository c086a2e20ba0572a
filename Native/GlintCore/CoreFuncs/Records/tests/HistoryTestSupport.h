// Shared set-up of the backup history tests: a fresh installation folder named
// in the registry, history records and files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "Files.h"
#include "Registry.h"
#include "RecoveryCore.h"
#include "TestSupport.h"
#include "Text.h"
#include "Time.h"

namespace history_test {

constexpr uint64_t kSecond = 10000000ull;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kDay = 24 * kHour;

inline std::wstring W(const std::string& s) { return plat::FromUtf8(s); }
inline std::string A(const std::wstring& s) { return plat::ToUtf8(s); }

inline uint64_t NowTicks() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return plat::FileTimeToU64(ft);
}

inline BackupInfoRecord MakeRecord(const std::wstring& guid, const std::wstring& date, const std::wstring& time,
                                   const std::wstring& status = L"Finished", const std::wstring& type = L"Full") {
    BackupInfoRecord r;
    r.Version = L"2.1";
    r.BackupName = L"Job & <" + guid + L">";
    r.ServerInfo.HostName = L"HOST1";
    r.TimeStamp.Date = date;
    r.TimeStamp.Time = time;
    r.BackupStatus.Status = status;
    r.BackupDetail.ID = L"1";
    r.BackupDetail.JobID = L"7";
    r.BackupDetail.SessGuid = guid;
    r.BackupDetail.BackupType = type;
    r.BackupDetail.BMRFlag = 1;
    BackupInfoRootItem item;
    item.Type = L"Volume";
    item.DisplayName = L"C:";
    item.CatalogFile = L"cat1";
    r.BackupDetail.RootItems.push_back(item);
    return r;
}

// The names of the files (not folders) of a folder, sorted.
inline std::vector<std::string> ListNames(const std::string& hostFolder) {
    std::vector<plat::DirEntry> entries;
    std::vector<std::string> names;
    if (plat::Fs().List(W(hostFolder), &entries)) return names;
    for (const auto& e : entries)
        if (!e.info.IsDirectory()) names.push_back(A(e.name));
    std::sort(names.begin(), names.end());
    return names;
}

inline uint64_t RecordTime(const std::string& hostPath) {
    plat::FileInfo info;
    if (plat::Fs().GetInfo(W(hostPath), &info)) return 0;
    return plat::FileTimeToU64(info.lastWriteTime);
}

inline void SetRecordTime(const std::string& hostPath, uint64_t ticks) {
    const FILETIME ft = plat::U64ToFileTime(ticks);
    ASSERT_EQ(ERROR_SUCCESS, plat::Fs().SetTimes(W(hostPath), &ft, &ft));
}

// A fresh installation folder named by HKLM "...\InstallPath" "Path", with its
// Configuration folder.
class InstallFolder {
public:
    InstallFolder() {
        root_ = nox_test::MakeTempFolder("install");
        plat::RegKey k;
        EXPECT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\InstallPath"));
        EXPECT_EQ(ERROR_SUCCESS, plat::RegSetString(k.get(), L"Path", W(root_) + L"\\"));
        EXPECT_EQ(ERROR_SUCCESS, plat::Fs().CreateDirectory(W(root_ + "/Configuration")));
    }
    const std::string& Root() const { return root_; }
    std::string History(const std::string& sub = std::string()) const {
        return root_ + "/BackupHistory" + (sub.empty() ? std::string() : "/" + sub);
    }
    std::string JobConfig() const { return root_ + "/Configuration/BackupJob.cfg"; }

    // Writes a history file with a record time of nowTicks - age.
    void PutHistory(const std::string& name, const BackupInfoRecord& r, uint64_t recordTime,
                    const std::string& sub = std::string()) const {
        ASSERT_EQ(0u, plat::CreateDirectoryTree(W(History(sub))));
        const std::string path = History(sub) + "/" + name;
        ASSERT_EQ(ERROR_SUCCESS, WriteBackupInfoXml(&r, W(path).c_str()));
        SetRecordTime(path, recordTime);
    }

private:
    std::string root_;
};

}  // namespace history_test
