#include "Records/BackupInfoDb.h"

#include <algorithm>
#include <cwchar>
#include <map>

#include "CoreFuncsMain.h"
#include "Destinations/SessionIndexFile.h"
#include "Errors.h"
#include "Files.h"
#include "HostServices/ExportGuard.h"
#include "RecoveryCore.h"
#include "Text.h"

namespace {

const wchar_t* const kGetSpecName = L"QxBakInfoDB::GetSpecBackupInfoDB";

// "YYYY-MM-DD" and "HH:MM:SS" of a session's time stamp; false when they are
// not numbers in range.
bool ParseStamp(const std::wstring& date, const std::wstring& time, uint32_t v[6]) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::swscanf(date.c_str(), L"%u-%u-%u", &y, &mo, &d) != 3) return false;
    if (std::swscanf(time.c_str(), L"%u:%u:%u", &h, &mi, &s) != 3) return false;
    if (y == 0 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    v[0] = y, v[1] = mo, v[2] = d, v[3] = h, v[4] = mi, v[5] = s;
    return true;
}

DWORD BuildFromSessions(const std::wstring& destination, BackupInfoDb& database) {
    CModuleLog& log = CfLog();
    const std::wstring indexFolder = plat::JoinPath(destination, L"Index");
    std::vector<plat::DirEntry> entries;
    DWORD rc = plat::Fs().List(indexFolder, &entries);
    if (rc) {
        log.Log(0, rc, L"%s: Cannot find any master sessions under[%s]", kGetSpecName, destination.c_str());
        return rc;
    }
    std::map<uint32_t, std::wstring> sessions;  // number order
    for (const plat::DirEntry& e : entries) {
        uint32_t number = 0;
        if (!e.info.IsDirectory() && ParseSessionIndexFileName(e.name, &number))
            sessions[number] = plat::JoinPath(indexFolder, e.name);
    }
    BackupInfoDb built;
    for (const auto& [number, indexFile] : sessions) {
        std::wstring rel;
        rc = ReadSessionIndexText(indexFile, &rel);
        if (rc) {
            log.Log(0, rc, L"%s: Fail to read session index[%s]", kGetSpecName, indexFile.c_str());
            continue;
        }
        const std::wstring sessionFolder = JoinSessionIndexText(destination, rel);
        const std::wstring infoFile = plat::JoinPath(sessionFolder, L"BackupInfo.XML");
        BackupInfoRecord record;
        rc = ReadBackupInfoXml(infoFile.c_str(), &record);
        if (rc) {
            log.Log(0, rc, L"%s: Fail to read backup info from [%s]", kGetSpecName, infoFile.c_str());
            continue;
        }
        uint32_t stamp[6];
        if (!ParseStamp(record.TimeStamp.Date, record.TimeStamp.Time, stamp)) {
            log.Log(0, ERROR_INVALID_DATA, L"%s: Bad time stamp in [%s]", kGetSpecName, infoFile.c_str());
            continue;
        }
        BackupInfoDbItem item;
        item.Hour = stamp[3];
        item.Minute = stamp[4];
        item.Second = stamp[5];
        item.BackupKind = BackupKindOfType(record.BackupDetail.BackupType);
        const size_t vstore = plat::ToUpper(sessionFolder).find(L"VSTORE");
        item.RelativeSessionPath = vstore == std::wstring::npos ? rel : sessionFolder.substr(vstore);
        item.SessionNumber = std::to_wstring(number);
        item.SessionGuid = record.BackupDetail.SessGuid;
        AddBackupInfoDbItem(built, stamp[0], stamp[1], stamp[2], item);
    }
    database = std::move(built);
    return ERROR_SUCCESS;
}

}  // namespace

uint32_t BackupKindOfType(const std::wstring& backupType) {
    if (plat::EqualsNoCase(backupType, L"Full")) return kBackupKindFull;
    if (plat::EqualsNoCase(backupType, L"Resync")) return kBackupKindResync;
    return kBackupKindIncremental;
}

void AddBackupInfoDbItem(BackupInfoDb& database, uint32_t year, uint32_t month, uint32_t day,
                         const BackupInfoDbItem& item) {
    auto yit = std::find_if(database.Years.begin(), database.Years.end(),
                            [&](const BackupInfoDbYear& y) { return y.Year == year; });
    if (yit == database.Years.end()) {
        database.Years.push_back(BackupInfoDbYear{year, {}});
        yit = database.Years.end() - 1;
    }
    auto mit = std::find_if(yit->Months.begin(), yit->Months.end(),
                            [&](const BackupInfoDbMonth& m) { return m.Month == month; });
    if (mit == yit->Months.end()) {
        yit->Months.push_back(BackupInfoDbMonth{month, {}});
        mit = yit->Months.end() - 1;
    }
    auto dit = std::find_if(mit->Days.begin(), mit->Days.end(), [&](const BackupInfoDbDay& d) { return d.Day == day; });
    if (dit == mit->Days.end()) {
        mit->Days.push_back(BackupInfoDbDay{day, {}});
        dit = mit->Days.end() - 1;
    }
    dit->Items.push_back(item);
}

extern "C" DWORD QxGetSpecBackupInfoDB(const std::wstring& destination, BackupInfoDb& database) {
    return GuardExport<DWORD>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (destination.empty()) return ERROR_INVALID_PARAMETER;
        return BuildFromSessions(destination, database);
    });
}
