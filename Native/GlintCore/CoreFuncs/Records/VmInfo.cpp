#include "Records/VmInfo.h"

#include <algorithm>
#include <climits>

#include "DataSync/SyncCommon.h"
#include "DataSync/VmInfoSync.h"
#include "Errors.h"
#include "Files.h"
#include "HostServices/ExportGuard.h"
#include "Records/HistoryFiles.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr const wchar_t* kRootName = L"VMInfoXml";
constexpr uint64_t kTicksPerDay = 864000000000ull;

std::wstring Fn(const wchar_t* member) { return std::wstring(L"QxVmInfo::") + member; }

// ---- Tree <-> record -----------------------------------------------------------------------------

XmlParserNode Leaf(const wchar_t* name, const std::wstring& value) {
    XmlParserNode n;
    n.Name = name;
    n.Value = value;
    return n;
}
XmlParserNode Number(const wchar_t* name, uint32_t value) {
    return Leaf(name, std::to_wstring(static_cast<int32_t>(value)));
}
XmlParserNode Flag(const wchar_t* name, uint32_t value) { return Leaf(name, value ? L"1" : L"0"); }

XmlParserNode Parent(const wchar_t* name, std::vector<XmlParserNode> children) {
    XmlParserNode n;
    n.Name = name;
    n.Children = std::move(children);
    return n;
}

XmlParserNode ServerTree(const wchar_t* name, const VMInfoServer& s) {
    return Parent(name, {Leaf(L"ServerName", s.ServerName), Leaf(L"UserName", s.UserName), Number(L"VIPort", s.VIPort),
                         Leaf(L"Protocol", s.Protocol), Flag(L"IgnoreCertificate", s.IgnoreCertificate)});
}

// The leading decimal number of a text (white space, a sign, digits), held
// to the 32-bit range as the C run time's conversion holds it; 0 without digits.
uint32_t ReadNumber(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t' || text[i] == L'\r' || text[i] == L'\n')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        if (value > static_cast<int64_t>(INT_MAX) + 1) value = static_cast<int64_t>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    value = std::clamp<int64_t>(value, INT_MIN, INT_MAX);
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}
uint32_t ReadFlag(const std::wstring& text) { return text.empty() ? 0 : (ReadNumber(text) != 0 ? 1 : 0); }

void ReadServer(const XmlParserNode& n, VMInfoServer& s) {
    for (const XmlParserNode& c : n.Children) {
        if (plat::EqualsNoCase(c.Name, L"ServerName")) s.ServerName = c.Value;
        else if (plat::EqualsNoCase(c.Name, L"UserName")) s.UserName = c.Value;
        else if (plat::EqualsNoCase(c.Name, L"VIPort")) s.VIPort = ReadNumber(c.Value);
        else if (plat::EqualsNoCase(c.Name, L"Protocol")) s.Protocol = c.Value;
        else if (plat::EqualsNoCase(c.Name, L"IgnoreCertificate")) s.IgnoreCertificate = ReadFlag(c.Value);
    }
}

void ReadMachine(const XmlParserNode& n, VMInfoMachine& m) {
    struct Text {
        const wchar_t* name;
        std::wstring VMInfoMachine::*member;
    };
    static const Text texts[] = {
        {L"VmName", &VMInfoMachine::VmName},         {L"VmUUID", &VMInfoMachine::VmUUID},
        {L"VmHost", &VMInfoMachine::VmHost},         {L"VmVMX", &VMInfoMachine::VmVMX},
        {L"VmESXHost", &VMInfoMachine::VmESXHost},   {L"VmInstUUID", &VMInfoMachine::VmInstUUID},
        {L"VmGuestOS", &VMInfoMachine::VmGuestOS},   {L"VmIp", &VMInfoMachine::VmIp},
        {L"VmResourcePool", &VMInfoMachine::VmResourcePool},
    };
    for (const XmlParserNode& c : n.Children) {
        if (plat::EqualsNoCase(c.Name, L"PowerState")) {
            m.PowerState = ReadFlag(c.Value);
            continue;
        }
        for (const Text& t : texts)
            if (plat::EqualsNoCase(c.Name, t.name)) m.*t.member = c.Value;
    }
}

void ReadGuest(const XmlParserNode& n, VMInfoGuest& g) {
    for (const XmlParserNode& c : n.Children) {
        if (plat::EqualsNoCase(c.Name, L"VMUserName")) g.VMUserName = c.Value;
        else if (plat::EqualsNoCase(c.Name, L"OSTypeString")) g.OSTypeString = c.Value;
        else if (plat::EqualsNoCase(c.Name, L"OSTypeValue")) g.OSTypeValue = ReadNumber(c.Value);
    }
}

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
    return static_cast<int32_t>(ReadNumber(name.size() > 6 ? name.substr(6) : std::wstring()));
}

}  // namespace

XmlParserNode VmInfoToTree(const VMInfoRecord& r) {
    const VMInfoMachine& m = r.VM;
    return Parent(kRootName,
                  {Leaf(L"SessionUniqueID", r.SessionUniqueID), Number(L"AppType", r.AppType),
                   ServerTree(L"VCenter", r.VCenter), ServerTree(L"N_ESX", r.N_ESX),
                   Parent(L"VM", {Leaf(L"VmName", m.VmName), Leaf(L"VmUUID", m.VmUUID), Leaf(L"VmHost", m.VmHost),
                                  Leaf(L"VmVMX", m.VmVMX), Leaf(L"VmESXHost", m.VmESXHost),
                                  Leaf(L"VmInstUUID", m.VmInstUUID), Leaf(L"VmGuestOS", m.VmGuestOS),
                                  Leaf(L"VmIp", m.VmIp), Leaf(L"VmResourcePool", m.VmResourcePool),
                                  Flag(L"PowerState", m.PowerState)}),
                   Parent(L"GuestOS", {Leaf(L"VMUserName", r.GuestOS.VMUserName),
                                       Leaf(L"OSTypeString", r.GuestOS.OSTypeString),
                                       Number(L"OSTypeValue", r.GuestOS.OSTypeValue)})});
}

void VmInfoFromTree(const XmlParserNode& root, VMInfoRecord& r) {
    for (const XmlParserNode& c : root.Children) {
        if (plat::EqualsNoCase(c.Name, L"SessionUniqueID")) r.SessionUniqueID = c.Value;
        else if (plat::EqualsNoCase(c.Name, L"AppType")) r.AppType = ReadNumber(c.Value);
        else if (plat::EqualsNoCase(c.Name, L"VCenter")) ReadServer(c, r.VCenter);
        else if (plat::EqualsNoCase(c.Name, L"N_ESX")) ReadServer(c, r.N_ESX);
        else if (plat::EqualsNoCase(c.Name, L"VM")) ReadMachine(c, r.VM);
        else if (plat::EqualsNoCase(c.Name, L"GuestOS")) ReadGuest(c, r.GuestOS);
    }
}

// ---- QxVmInfo ------------------------------------------------------------------------------------

QxVmInfo::QxVmInfo(CModuleLog& log) : m_log(log), m_xml(L"QxVmInfo") {}

QxVmInfo::~QxVmInfo() = default;

DWORD QxVmInfo::GetXmlParserApi() { return m_xml.GetXmlParserApi(m_log); }

DWORD QxVmInfo::UpdateVmInfoXml(const VMInfoRecord& record, const std::wstring& path) {
    const std::wstring fn = Fn(L"UpdateVmInfoXml");
    DWORD rc = GetXmlParserApi();
    if (rc) {
        m_log.Log(0, rc, L"%s: fail to GetXmlParserApi", fn.c_str());
        return rc;
    }
    CXmlParserApi::Step step;
    rc = m_xml.WriteTree(path, VmInfoToTree(record), &step);
    if (rc) {
        if (step == CXmlParserApi::kStepOpen)
            m_log.Log(0, rc, L"%s: Cannot init xml parser[%s]", fn.c_str(), path.c_str());
        else if (step == CXmlParserApi::kStepSetRoot)
            m_log.Log(0, rc, L"%s: Fail to set xml root", fn.c_str());
        else
            m_log.Log(0, rc, L"%s: Fail to save xml file[%s]", fn.c_str(), path.c_str());
    }
    return rc;
}

DWORD QxVmInfo::ReadVmInfoXml(const std::wstring& path, VMInfoRecord& record) {
    const std::wstring fn = Fn(L"ReadVmInfoXml");
    DWORD rc = GetXmlParserApi();
    if (rc) {
        m_log.Log(0, rc, L"%s: fail to GetXmlParserApi", fn.c_str());
        return rc;
    }
    XmlParserNode root;
    CXmlParserApi::Step step;
    rc = m_xml.ReadTree(path, kRootName, root, &step);
    if (rc) {
        if (step == CXmlParserApi::kStepOpen)
            m_log.Log(0, rc, L"%s: Cannot init xml file[%s]", fn.c_str(), path.c_str());
        else
            m_log.Log(0, rc, L"%s: Fail to parser xml file[%s]", fn.c_str(), path.c_str());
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
        m_log.Log(0, ERROR_INVALID_PARAMETER, L"%s: Invalid history subfolder[%s]", fn.c_str(), subfolder);
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring install;
    const DWORD rc = datasync::GetInstallPathForSync(install);
    if (rc) {
        m_log.Log(0, rc, L"%s: Fail to get Nox install path", fn.c_str());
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
        m_log.Log(0, rc, L"%s: Fail to get creation time for file[%s]", fn.c_str(), path.c_str());
        SetLastError(rc);
        return 0;
    }
    FILETIME nowFt;
    GetSystemTimeAsFileTime(&nowFt);
    const uint64_t now = plat::FileTimeToU64(nowFt);
    const uint64_t period = static_cast<uint64_t>(days) * kTicksPerDay;
    if (now < created || now - created < period) return 1;
    m_log.Log(2, 0, L"%s: [%s]: creation time[%I64d], current[%I64d], period[%I64d], pass[%I64d]", fn.c_str(),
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
        m_log.Log(0, rc, L"%s: Cannot find any vminfo history under[%s]", fn.c_str(), base.c_str());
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
        m_log.Log(0, rc, L"%s: Fail to get backup history path", fn.c_str());
        return rc;
    }
    std::vector<plat::DirEntry> files;
    rc = datasync::ListFilesLike(path, L"BackupInfo", L".xml", &files);
    if (!rc && files.empty()) rc = ERROR_FILE_NOT_FOUND;
    if (rc) {
        m_log.Log(0, rc, L"%s: Cannot find any history backup info under[%s]", fn.c_str(), path.c_str());
        return rc;
    }
    for (const plat::DirEntry& f : files) {
        const size_t dot = f.name.rfind(L'.');
        const std::wstring text = (dot != std::wstring::npos && dot > 10) ? f.name.substr(10, dot - 10) : L"";
        if (text.empty()) {
            m_log.Log(0, 10, L"%s: Cannot get number string from[%s] under[%s]", fn.c_str(), f.name.c_str(),
                      path.c_str());
            return 10;
        }
        number = std::max(number, ReadNumber(text));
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
        m_log.Log(0, rc, L"%s: Fail to update history vm info[%s]", fn.c_str(), file.c_str());
        return rc;
    }
    std::vector<std::wstring> list;
    rc = GetVmInfoHistoryWithSort(base, list);
    if (rc) {
        m_log.Log(0, rc, L"%s: Cannot find any vm history info under[%s]", fn.c_str(), base.c_str());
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
        if (!DeleteFileW(f)) m_log.Log(0, GetLastError(), L"%s: Fail to remove [%s]", fn.c_str(), f.c_str());
    return 0;
}

// ---- Exports -------------------------------------------------------------------------------------

extern "C" DWORD QxWriteVMInfoXml(const VMInfoRecord* record, const wchar_t* path) {
    return GuardExport<DWORD>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxWriteVMInfoXml";
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        if (!record || !path) {
            log.Log(0, ERROR_INVALID_PARAMETER, L"%s: Input xml node/file name parameter is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        QxVmInfo vm(log);
        const DWORD rc = vm.UpdateVmInfoXml(*record, path);
        if (rc) log.Log(0, rc, L"%s: Fail to update xml node into[%s]", fn, path);
        return rc;
    });
}

extern "C" DWORD QxReadVMInfoXml(const wchar_t* path, VMInfoRecord* record) {
    return GuardExport<DWORD>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxReadVMInfoXml";
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        if (!path) {
            log.Log(0, ERROR_INVALID_PARAMETER, L"%s: Input xml file name is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        if (!record) return ERROR_INVALID_PARAMETER;
        QxVmInfo vm(log);
        const DWORD rc = vm.ReadVmInfoXml(path, *record);
        if (rc) log.Log(0, rc, L"%s: Fail to read vm info from[%s]", fn, path);
        return rc;
    });
}

extern "C" DWORD QxUpdateHistoryVMInfo(const VMInfoRecord* record, DWORD number, DWORD retentionValue,
                                       LONG retentionMode, const wchar_t* subfolder) {
    return GuardExport<DWORD>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxUpdateHistoryVMInfo";
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        if (!record) {
            log.Log(0, ERROR_INVALID_PARAMETER, L"%s: Input vm info pointer is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        QxVmInfo vm(log);
        std::wstring folder;
        DWORD rc = vm.GetBackupHistoryPath(folder, subfolder);
        if (rc) {
            log.Log(0, rc, L"%s: Cannot get backup history path", fn);
            return rc;
        }
        if (subfolder && *subfolder && plat::CreateDirectoryTree(folder) != ERROR_SUCCESS &&
            !plat::IsDirectory(folder)) {
            log.Log(0, 10, L"%s: Cannot create folder[%s]", fn, folder.c_str());
            return 10;
        }
        rc = vm.UpdateHistoryVmInfo(folder, *record, number, retentionValue, retentionMode);
        if (QxBackupVMInfoSync* sync = QxBackupVMInfoSync::GetInstance()) {
            log.Log(2, 0, L"%s: Update vm info for sync!", fn);
            sync->AddVmInfo2CacheFile(*record);
        }
        return rc;
    });
}

extern "C" DWORD QxGetLastHistoryBackupNo(DWORD* number, const wchar_t* subfolder) {
    return GuardExport<DWORD>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!number) return ERROR_INVALID_PARAMETER;
        *number = 0;
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        QxVmInfo vm(log);
        return vm.GetLastHistoryBackupInfoNo(*number, subfolder);
    });
}
