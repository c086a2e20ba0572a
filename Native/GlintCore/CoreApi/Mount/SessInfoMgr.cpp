#include "Mount/SessInfoMgr.h"

#include <memory>
#include <mutex>

#include "CoreApiJobs.h"
#include "CoreApiMain.h"
#include "Errors.h"
#include "Helpers.h"
#include "LogLevels.h"
#include "Module.h"
#include "Text.h"
#include "XmlNode.h"
#include "XmlReader.h"

namespace CComUtil {

namespace {
// The provider's class is not there (REGDB_E_CLASSNOTREG).
constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154u);
}  // namespace

void InitComUtil(CModuleLog* log, coreapi::CComUtil& holder) {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (hr == S_OK || hr == S_FALSE)
        holder.comInitialised = 1;
    else if (hr == RPC_E_CHANGED_MODE && log)
        log->Log(kLogError, static_cast<DWORD>(hr), L"%s: Cannot change COM mode to [%d]",
                 L"CComUtil::InitComUtil::CoInit", 0);
}

std::wstring ErrorText(DWORD code) {
    std::wstring text;
    if (QxGetErrorMsg(code, &text) != 0 && !text.empty()) return text;
    return plat::Format(L"0x%08x", code);
}

BrowseProvLib::IVDBrowserProvider* CCreateInterfaceUtil::CreateInterface(HRESULT* hr) {
    static const wchar_t* const kName =
        L"CComUtil::CCreateInterfaceUtil<struct BrowseProvLib::IVDBrowserProvider>::CreateInterface";
    // Loaded once and kept: the provider serves the disks it mounted for the
    // life of the process.
    static std::mutex lock;
    static PFN_NoxCreateBrowserProvider create = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!create) {
            plat::Library library;
            if (library.Load(coreapi::ModuleFolder() + L"/libBrowserProvider.so") == 0) {
                create = reinterpret_cast<PFN_NoxCreateBrowserProvider>(library.GetProc("NoxCreateBrowserProvider"));
                if (create) library.Detach();
            }
        }
    }
    BrowseProvLib::IVDBrowserProvider* provider = nullptr;
    *hr = create ? create(&provider) : kClassNotRegistered;
    if (!SUCCEEDED(*hr) || !provider) {
        if (SUCCEEDED(*hr)) *hr = E_FAIL;
        if (log_)
            log_->Log(kLogError, static_cast<DWORD>(*hr), L"%s: Cannot get browser provider[%x], err[%s]", kName,
                      static_cast<DWORD>(*hr), ErrorText(static_cast<DWORD>(*hr)).c_str());
        return nullptr;
    }
    // The provider is in the process: there is no proxy whose security to set.
    return provider;
}

BrowseProvLib::IVDBrowserProvider* BrowserProvider(CModuleLog* log, const wchar_t* fn, const wchar_t* failure,
                                                   HRESULT* hr) {
    *hr = S_OK;
    BrowseProvLib::IVDBrowserProvider* provider = CCreateInterfaceUtil(log).CreateInterface(hr);
    if (SUCCEEDED(*hr) && provider) return provider;
    if (log)
        log->Log(kLogError, static_cast<DWORD>(*hr), L"%s: %s, err[%s]", fn, failure,
                 ErrorText(static_cast<DWORD>(*hr)).c_str());
    return nullptr;
}

}  // namespace CComUtil

namespace SESSINFO_MGR {

namespace {

bool SameName(const std::wstring& a, const wchar_t* b) { return plat::ToUpper(a) == plat::ToUpper(b); }
bool IsTrue(const std::wstring& text) { return plat::ToUpper(text) == L"TRUE"; }

std::wstring ChildText(const CXXmlNode* parent, const wchar_t* name) {
    std::vector<CXXmlNode*> children;
    parent->GetChildren(children);
    for (const CXXmlNode* c : children)
        if (SameName(c->GetName(), name)) return c->GetValue();
    return {};
}

void ReadDetail(const CXXmlNode* node, BackupInfoItem& d) {
    d.ID = node->GetAttr(L"ID", L"");
    d.JobID = node->GetAttr(L"JobID", L"");
    d.SessGuid = node->GetAttr(L"SessGuid", L"");
    d.BackupType = node->GetAttr(L"BackupType", L"");
    d.CompressType = node->GetAttr(L"CompressType", L"");
    d.DataSizeKB = node->GetAttr(L"DataSizeKB", L"");
    d.TransferDataSizeKB = node->GetAttr(L"TransferDataSizeKB", L"");
    d.CatalogSizeB = node->GetAttr(L"CatalogSizeB", L"");
    d.EncryptType = node->GetAttr(L"EncryptType", L"");
    d.EncryptPasswordHash = node->GetAttr(L"EncryptPasswordHash", L"");
    d.BackupDest = node->GetAttr(L"BackupDest", L"");
    d.IsFullMachine = IsTrue(node->GetAttr(L"IsFullMachine", L"")) ? 1 : 0;
    d.TotalRawDataSizeWritten = static_cast<uint64_t>(node->GetAttrInt64(L"TotalRawDataSizeWritten", 0));
    d.BMRFlag = node->GetAttrInt(L"BMRFlag", 0);
    std::vector<CXXmlNode*> children;
    node->GetChildren(children);
    for (const CXXmlNode* c : children) {
        if (SameName(c->GetName(), L"RootItem")) {
            BackupInfoRootItem r;
            r.Type = c->GetAttr(L"Type", L"");
            r.DisplayName = c->GetAttr(L"DisplayName", L"");
            r.MountPoints = c->GetAttr(L"MountPoints", L"");
            r.GUID = c->GetAttr(L"GUID", L"");
            r.VolumeDataSizeB = c->GetAttr(L"VolumeDataSizeB", L"");
            r.SubSessNo = c->GetAttr(L"SubSessNo", L"");
            r.CatalogFile = c->GetAttr(L"CatalogFile", L"");
            r.IsBootVolume = IsTrue(c->GetAttr(L"IsBootVolume", L"")) ? 1 : 0;
            r.IsSystemVolume = IsTrue(c->GetAttr(L"IsSystemVolume", L"")) ? 1 : 0;
            d.RootItems.push_back(std::move(r));
        } else if (SameName(c->GetName(), L"PartItem")) {
            BackupInfoPartItem p;
            p.DosDeviceName = c->GetAttr(L"DosDeviceName", L"");
            p.GUID = c->GetAttr(L"GUID", L"");
            p.DiskNo = c->GetAttr(L"DiskNo", L"");
            p.DiskSignature = c->GetAttr(L"DiskSignature", L"");
            p.Offset = c->GetAttr(L"Offset", L"");
            p.Size = c->GetAttr(L"Size", L"");
            p.IsSystemVolume = IsTrue(c->GetAttr(L"IsSystemVolume", L"")) ? 1 : 0;
            d.PartItems.push_back(std::move(p));
        }
    }
}

}  // namespace

std::wstring VolumeKey(const std::wstring& volume) {
    std::wstring key = volume;
    if (key.empty() || key.back() != L'\\') key += L'\\';
    return plat::ToUpper(key);
}

void FindVolume(const SessDetail& detail, const std::wstring& volume, VolumeDetail& out) {
    const auto it = detail.volumes.find(VolumeKey(volume));
    if (it != detail.volumes.end()) out = it->second;
}

DWORD CSessInfoMgr::ReadBackupInfoFromStr(const wchar_t* text, BackupInfoRecord& record) {
    static const wchar_t* const kName = L"SESSINFO_MGR::CSessInfoMgr::ReadBackupInfoFromStr";
    if (!text || !*text) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<CXXmlNode> root(XmlLoadString(text));
    if (!root) {
        if (log_) log_->Log(kLogError, ERROR_BAD_ENVIRONMENT, L"%s: Cannot read Xml from string[%s]", kName, text);
        return ERROR_BAD_ENVIRONMENT;
    }
    if (!SameName(root->GetName(), L"BackupInfo")) {
        if (log_)
            log_->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input xml root is %s", kName, root->GetName().c_str());
        return ERROR_INVALID_PARAMETER;
    }
    record.Version = root->GetAttr(L"Version", L"");
    std::vector<CXXmlNode*> children;
    root->GetChildren(children);
    for (const CXXmlNode* c : children) {
        const std::wstring name = c->GetName();
        if (SameName(name, L"BackupName")) {
            record.BackupName = c->GetValue();
        } else if (SameName(name, L"ServerInfo")) {
            record.ServerInfo.HostName = c->GetAttr(L"HostName", L"");
            record.ServerInfo.CPU = c->GetAttr(L"CPU", L"");
            record.ServerInfo.OS = c->GetAttr(L"OS", L"");
            record.ServerInfo.BootFirmware = c->GetAttr(L"BootFirmware", L"");
        } else if (SameName(name, L"TimeStamp")) {
            record.TimeStamp.Date = ChildText(c, L"Date");
            record.TimeStamp.Time = ChildText(c, L"Time");
            record.TimeStamp.CopyDate = ChildText(c, L"CopyDate");
            record.TimeStamp.CopyTime = ChildText(c, L"CopyTime");
        } else if (SameName(name, L"BackupStatus")) {
            record.BackupStatus.Status = c->GetAttr(L"Status", L"");
        } else if (SameName(name, L"BackupDetail")) {
            ReadDetail(c, record.BackupDetail);
        }
    }
    return 0;
}

DWORD CSessInfoMgr::ReadSessDetail(const std::wstring& destination, DWORD session, const std::wstring& query,
                                   SessDetail& detail) {
    static const wchar_t* const kName = L"SESSINFO_MGR::CSessInfoMgr::ReadSessDetail";
    std::wstring dest = destination;
    if (dest.size() >= 2 && dest.back() == L'\\')
        dest.pop_back();
    else if (dest.size() >= 2 && dest.back() == L'/' && dest.find(L'\\') == std::wstring::npos)
        dest.pop_back();
    std::wstring file = plat::Format(L"%s\\%s\\S%010d\\%s", dest.c_str(), L"VStore", session, L"BackupInfo.XML");
    if (file.size() > 260) file.resize(260);

    coreapi::CComUtil com;
    CComUtil::InitComUtil(log_, com);
    HRESULT hr = S_OK;
    BrowseProvLib::IVDBrowserProvider* provider =
        CComUtil::BrowserProvider(log_, kName, L"Failed to get Browser Provider interface", &hr);
    if (!provider) return static_cast<DWORD>(hr);
    std::wstring xml;
    LONG result = 0;
    hr = provider->NoxQueryXML(query.c_str(), &xml, &result);
    if (!SUCCEEDED(hr)) {
        provider->Release();
        return static_cast<DWORD>(hr);
    }
    if (hr != S_OK) {
        if (log_)
            log_->Log(kLogError, static_cast<DWORD>(hr), L"%s: Fail to call NoxQueryXML, err[%s]", kName,
                      CComUtil::ErrorText(static_cast<DWORD>(hr)).c_str());
        provider->Release();
        return static_cast<DWORD>(hr);
    }
    if (log_) log_->Log(kLogDetail, 0, L"%s", xml.c_str());

    BackupInfoRecord record;
    const DWORD rc = ReadBackupInfoFromStr(xml.c_str(), record);
    if (rc != 0) {
        if (log_) log_->Log(kLogError, rc, L"%s: Fail to read %s", kName, file.c_str());
        provider->Release();
        return rc;
    }
    detail.sessionGuid = WStrToGuid(record.BackupDetail.SessGuid);
    detail.date = record.TimeStamp.Date;
    detail.time = record.TimeStamp.Time;
    for (const BackupInfoRootItem& item : record.BackupDetail.RootItems) {
        if (plat::ToUpper(item.Type) != L"VOLUME") continue;
        VolumeDetail v;
        v.dataSize = static_cast<uint64_t>(std::wcstoll(item.VolumeDataSizeB.c_str(), nullptr, 10));
        v.name = item.MountPoints.empty() ? item.DisplayName : item.MountPoints;
        detail.volumes.emplace(VolumeKey(item.GUID), std::move(v));
    }
    provider->Release();
    if (result != 0) {
        if (log_) log_->Log(kLogError, static_cast<DWORD>(result), L"%s: Fail to Query[%s]", kName, file.c_str());
        return static_cast<DWORD>(result);
    }
    return 0;
}

DWORD CSessInfoMgr::GetSessDetail(const std::wstring& destination, DWORD session, const std::wstring& query,
                                  SessDetail& detail) {
    const std::wstring key = plat::ToUpper(destination);
    if (const auto it = cache_.find(key); it != cache_.end()) {
        if (const auto s = it->second.find(session); s != it->second.end()) {
            detail = s->second;
            return 0;
        }
    }
    const DWORD rc = ReadSessDetail(destination, session, query, detail);
    if (rc != 0) return rc;
    cache_[key][session] = detail;
    return 0;
}

}  // namespace SESSINFO_MGR
