#include "Records/VmInfo.h"

#include <algorithm>
#include <climits>

#include "CoreFuncsMain.h"
#include "DataSync/SyncCommon.h"
#include "DataSync/VmInfoSync.h"
#include "DataSync/VmInfoXml.h"
#include "Errors.h"
#include "Files.h"
#include "Records/HistoryFiles.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr uint64_t kTicksPerDay = 864000000000ull;

std::wstring Fn(const wchar_t* member) { return std::wstring(L"QxVmInfo::") + member; }

std::wstring WithoutTrailingSeparator(std::wstring path) {
    while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return path;
}

// The number of a VM information file: its name after the last "\", cut at
// the last ".", without its first 6 characters ("vmInfo").
int32_t VmInfoNumberOf(const std::wstring& path) {
    std::wstring name = plat::FileNamePart(path);
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos) name.resize(dot);
    return static_cast<int32_t>(ReadVmInfoNumber(name.size() > 6 ? name.substr(6) : std::wstring()));
}

}  // namespace

// ---- QxVmInfo ------------------------------------------------------------------------------------

QxVmInfo::QxVmInfo(CModuleLog& log) : m_log(log), m_xml(L"QxVmInfo") {}

QxVmInfo::~QxVmInfo() = default;

DWORD QxVmInfo::GetXmlParserApi() { return m_xml.GetXmlParserApi(m_log); }

DWORD QxVmInfo::UpdateVmInfoXml(const VMInfoRecord& record, const std::wstring& path) {
    const std::wstring fn = Fn(L"UpdateVmInfoXml");
    DWORD rc = GetXmlParserApi();
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: fail to GetXmlParserApi", fn.c_str());
        return rc;
    }
    CXmlParserApi::Step step;
    rc = m_xml.WriteTree(path, VmInfoToTree(record), &step);
    if (rc) {
        if (step == CXmlParserApi::kStepOpen)
            m_log.Log(kLogError, rc, L"%s: Cannot init xml parser[%s]", fn.c_str(), path.c_str());
        else if (step == CXmlParserApi::kStepSetRoot)
            m_log.Log(kLogError, rc, L"%s: Fail to set xml root", fn.c_str());
        else
            m_log.Log(kLogError, rc, L"%s: Fail to save xml file[%s]", fn.c_str(), path.c_str());
    }
    return rc;
}

DWORD QxVmInfo::ReadVmInfoXml(const std::wstring& path, VMInfoRecord& record) {
    const std::wstring fn = Fn(L"ReadVmInfoXml");
    DWORD rc = GetXmlParserApi();
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: fail to GetXmlParserApi", fn.c_str());
        return rc;
    }
    XmlParserNode root;
    CXmlParserApi::Step step;
    rc = m_xml.ReadTree(path, kVmInfoRootName, root, &step);
    if (rc) {
        if (step == CXmlParserApi::kStepOpen)
            m_log.Log(kLogError, rc, L"%s: Cannot init xml file[%s]", fn.c_str(), path.c_str());
        else
            m_log.Log(kLogError, rc, L"%s: Fail to parser xml file[%s]", fn.c_str(), path.c_str());
        return rc;
    }
    VmInfoFromTree(root, record);
    return 0;
}

DWORD QxVmInfo::GetBackupHistoryPath(std::wstring& path, const wchar_t* subfolder) {
    const std::wstring fn = Fn(L"GetBackupHistoryPath");
    const bool hasSub = subfolder && *subfolder;
    // The subfolder names one machine's history: it must not lead elsewhere.
    if (hasSub && !plat::IsSingleComponent(subfolder)) {
        m_log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Invalid history subfolder[%s]", fn.c_str(), subfolder);
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring install;
    const DWORD rc = datasync::GetInstallPathForSync(install);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Fail to get Nox install path", fn.c_str());
        return rc;
    }
    path = WithoutTrailingSeparator(install) + L"\\" + datasync::kHistoryFolderName;
    if (hasSub) path += std::wstring(L"\\") + subfolder;
    return 0;
}

BOOL QxVmInfo::IsFileValidInDays(const std::wstring& path, DWORD days) {
    const std::wstring fn = Fn(L"IsFileValidInDays");
    // The record time of a history file (Records/HistoryFiles.h).
    uint64_t created = 0;
    const DWORD rc = records::GetRecordTime(path, &created);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Fail to get creation time for file[%s]", fn.c_str(), path.c_str());
        SetLastError(rc);
        return 0;
    }
    FILETIME nowFt;
    GetSystemTimeAsFileTime(&nowFt);
    const uint64_t now = plat::FileTimeToU64(nowFt);
    const uint64_t period = static_cast<uint64_t>(days) * kTicksPerDay;
    if (now < created || now - created < period) return 1;
    m_log.Log(kLogInfo, 0, L"%s: [%s]: creation time[%I64d], current[%I64d], period[%I64d], pass[%I64d]", fn.c_str(),
              path.c_str(), static_cast<int64_t>(created), static_cast<int64_t>(now), static_cast<int64_t>(period),
              static_cast<int64_t>(now - created));
    return 0;
}

DWORD QxVmInfo::GetVmInfoHistoryWithSort(const std::wstring& folder, std::vector<std::wstring>& list) {
    const std::wstring fn = Fn(L"GetVmInfoHistoryWithSort");
    list.clear();
    const std::wstring base = WithoutTrailingSeparator(folder);
    std::vector<plat::DirEntry> files;
    DWORD rc = datasync::ListFilesLike(base, L"vmInfo", L".xml", &files);
    if (!rc && files.empty()) rc = ERROR_FILE_NOT_FOUND;
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Cannot find any vminfo history under[%s]", fn.c_str(), base.c_str());
        return rc;
    }
    for (const plat::DirEntry& f : files) list.push_back(base + L"\\" + f.name);
    std::stable_sort(list.begin(), list.end(), [](const std::wstring& a, const std::wstring& b) {
        return VmInfoNumberOf(a) < VmInfoNumberOf(b);
    });
    return 0;
}

DWORD QxVmInfo::GetLastHistoryBackupInfoNo(DWORD& number, const wchar_t* subfolder) {
    const std::wstring fn = Fn(L"GetLastHistoryBackupInfoNo");
    number = 0;
    std::wstring path;
    DWORD rc = GetBackupHistoryPath(path, subfolder);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Fail to get backup history path", fn.c_str());
        return rc;
    }
    std::vector<plat::DirEntry> files;
    rc = datasync::ListFilesLike(path, L"BackupInfo", L".xml", &files);
    if (!rc && files.empty()) rc = ERROR_FILE_NOT_FOUND;
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Cannot find any history backup info under[%s]", fn.c_str(), path.c_str());
        return rc;
    }
    for (const plat::DirEntry& f : files) {
        const size_t dot = f.name.rfind(L'.');
        const std::wstring text = (dot != std::wstring::npos && dot > 10) ? f.name.substr(10, dot - 10) : L"";
        if (text.empty()) {
            m_log.Log(kLogError, 10, L"%s: Cannot get number string from[%s] under[%s]", fn.c_str(), f.name.c_str(),
                      path.c_str());
            return 10;
        }
        number = std::max(number, ReadVmInfoNumber(text));
    }
    return 0;
}

DWORD QxVmInfo::UpdateHistoryVmInfo(const std::wstring& folder, const VMInfoRecord& record, DWORD number,
                                    DWORD retentionValue, LONG retentionMode) {
    const std::wstring fn = Fn(L"UpdateHistoryVmInfo");
    const std::wstring base = WithoutTrailingSeparator(folder);
    const std::wstring file = base + L"\\vmInfo" + std::to_wstring(number) + L".xml";
    DWORD rc = UpdateVmInfoXml(record, file);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Fail to update history vm info[%s]", fn.c_str(), file.c_str());
        return rc;
    }
    std::vector<std::wstring> list;
    rc = GetVmInfoHistoryWithSort(base, list);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Cannot find any vm history info under[%s]", fn.c_str(), base.c_str());
        return rc;
    }
    std::vector<std::wstring> doomed;
    if (retentionMode == 0) {
        for (const std::wstring& f : list)
            if (!IsFileValidInDays(f, retentionValue)) doomed.push_back(f);
    } else if (list.size() > retentionValue) {
        doomed.assign(list.begin(), list.begin() + static_cast<ptrdiff_t>(list.size() - retentionValue));
    }
    for (const std::wstring& f : doomed)
        if (!DeleteFileW(f)) m_log.Log(kLogError, GetLastError(), L"%s: Fail to remove [%s]", fn.c_str(), f.c_str());
    return 0;
}

// ---- Exports -------------------------------------------------------------------------------------

extern "C" DWORD QxWriteVMInfoXml(const VMInfoRecord* record, const wchar_t* path) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxWriteVMInfoXml";
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        if (!record || !path) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input xml node/file name parameter is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        QxVmInfo vm(log);
        const DWORD rc = vm.UpdateVmInfoXml(*record, path);
        if (rc) log.Log(kLogError, rc, L"%s: Fail to update xml node into[%s]", fn, path);
        return rc;
    });
}

extern "C" DWORD QxReadVMInfoXml(const wchar_t* path, VMInfoRecord* record) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxReadVMInfoXml";
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        if (!path) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input xml file name is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        if (!record) return ERROR_INVALID_PARAMETER;
        QxVmInfo vm(log);
        const DWORD rc = vm.ReadVmInfoXml(path, *record);
        if (rc) log.Log(kLogError, rc, L"%s: Fail to read vm info from[%s]", fn, path);
        return rc;
    });
}

extern "C" DWORD QxUpdateHistoryVMInfo(const VMInfoRecord* record, DWORD number, DWORD retentionValue,
                                       LONG retentionMode, const wchar_t* subfolder) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxUpdateHistoryVMInfo";
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        if (!record) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input vm info pointer is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        QxVmInfo vm(log);
        std::wstring folder;
        DWORD rc = vm.GetBackupHistoryPath(folder, subfolder);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot get backup history path", fn);
            return rc;
        }
        if (subfolder && *subfolder && plat::CreateDirectoryTree(folder) != ERROR_SUCCESS &&
            !plat::IsDirectory(folder)) {
            log.Log(kLogError, 10, L"%s: Cannot create folder[%s]", fn, folder.c_str());
            return 10;
        }
        rc = vm.UpdateHistoryVmInfo(folder, *record, number, retentionValue, retentionMode);
        if (QxBackupVMInfoSync* sync = QxBackupVMInfoSync::GetInstance()) {
            log.Log(kLogInfo, 0, L"%s: Update vm info for sync!", fn);
            sync->AddVmInfo2CacheFile(*record);
        }
        return rc;
    });
}

extern "C" DWORD QxGetLastHistoryBackupNo(DWORD* number, const wchar_t* subfolder) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!number) return ERROR_INVALID_PARAMETER;
        *number = 0;
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        QxVmInfo vm(log);
        return vm.GetLastHistoryBackupInfoNo(*number, subfolder);
    });
}
