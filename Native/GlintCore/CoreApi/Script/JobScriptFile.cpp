#include "Script/JobScriptFile.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CoreApiMain.h"
#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "Files.h"
#include "Frame/InstallPath.h"
#include "Registry.h"
#include "Script/JobScriptLayout.h"
#include "Secret.h"
#include "Text.h"
#include "Time.h"
#include "XmlKit.h"

namespace coreapi {
namespace {

constexpr DWORD kFirstBufferChars = 65535;
constexpr const wchar_t* kProductKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox";

// "SaveJobScript" under the product key; a missing value or one of another type counts as 0.
bool DebugCopyWanted() {
    plat::RegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, kProductKey, KEY_READ | KEY_WRITE) != ERROR_SUCCESS) return false;
    DWORD value = 0;
    return plat::RegGetDword(key.get(), L"SaveJobScript", &value) == ERROR_SUCCESS && value != 0;
}

void WriteDebugCopy(const std::wstring& text) {
    std::wstring folder;
    if (OpenDebugFolder(&folder)) return;
    SYSTEMTIME t{};
    GetLocalTime(&t);
    const std::wstring path = plat::Format(L"%s\\%.4u%.2u%.2u-%.2u%.2u%.2u.xml", folder.c_str(), t.wYear, t.wMonth,
                                           t.wDay, t.wHour, t.wMinute, t.wSecond);
    std::wstring copy = text;
    MaskSecrets(copy);
    XmlKitWriteXmlText(path.c_str(), copy.c_str(), 0);
}

template <class T>
void FreeString(T*& p) {
    std::free(p);
    p = nullptr;
}

void FreeItem(tagQxVolItemAppComp& c) {
    FreeString(c.pwszFileorDir);
    FreeString(c.pwszCompRestPath);
    FreeString(c.pwszCompRestName);
    if (c.pExchSubItemList)
        for (uint32_t i = 0; i < c.nExchSubItemList; ++i) {
            tagQxExchSubItem& e = c.pExchSubItemList[i];
            FreeString(e.pwszItemName);
            FreeString(e.pwszMailboxName);
            FreeString(e.pwszExchangeObjectIDs);
            FreeString(e.pwszDescription);
        }
    FreeString(c.pExchSubItemList);
    if (c.pSPSubItemList) {
        FreeString(c.pSPSubItemList->pwszName);
        FreeString(c.pSPSubItemList->pwszData);
    }
    FreeString(c.pSPSubItemList);
}

void FreeItems(tagQxVolItemAppComp*& list, uint32_t count) {
    if (list)
        for (uint32_t i = 0; i < count; ++i) FreeItem(list[i]);
    FreeString(list);
}

void FreeFilters(tagZWFILTER_FILE*& list, uint32_t count) {
    if (list)
        for (uint32_t i = 0; i < count; ++i)
            if (list[i].usFilterType == kFilterFile || list[i].usFilterType == kFilterDir)
                FreeString(list[i].pszNameList);
    FreeString(list);
}

void FreeCredentials(VC_ESX_CREDENTIALS_JobScript& c) {
    FreeString(c.ServerName);
    FreeString(c.Username);
    FreeString(c.Password);
    FreeString(c.Protocol);
}

void FreeNode(_QXNODE& n) {
    for (wchar_t** s : {&n.pwszNodeName, &n.pwszNodeAddr, &n.pwszUserName, &n.pwszUserPW, &n.pwszSessPath,
                        &n.pwszEncryptPasswordRestore})
        FreeString(*s);
    if (n.pBackupVolumeList)
        for (uint32_t i = 0; i < n.nVolumeApp; ++i) {
            FreeString(n.pBackupVolumeList[i].pwszVolName);
            FreeItems(n.pBackupVolumeList[i].pVolItemAppCompList, n.pBackupVolumeList[i].nVolItemAppComp);
        }
    FreeString(n.pBackupVolumeList);
    if (n.pRestoreVolumeAppList)
        for (uint32_t i = 0; i < n.nVolumeApp; ++i) {
            QXRESTVOLAPP& r = n.pRestoreVolumeAppList[i];
            FreeString(r.pwszPath);
            FreeString(r.pDestVolumeName);
            FreeItems(r.pVolItemAppCompList, r.nVolItemAppComp);
            FreeItems(r.pDestItemList, r.nDestItemCount);
            FreeFilters(r.pvFilterList, r.nFilterItems);
            if (r.pRestoreOption_Exch)
                for (wchar_t** s : {&r.pRestoreOption_Exch->pwszFolder, &r.pRestoreOption_Exch->pwszAlternateServer,
                                    &r.pRestoreOption_Exch->pwszUser, &r.pRestoreOption_Exch->pwszUserPW})
                    FreeString(*s);
            FreeString(r.pRestoreOption_Exch);
            if (r.pRestoreDest_SP)
                for (wchar_t** s :
                     {&r.pRestoreDest_SP->pwszDestFolder, &r.pRestoreDest_SP->pwszDestNodeUrl,
                      &r.pRestoreDest_SP->pwszDestObjId, &r.pRestoreDest_SP->pwszOwnerLogin,
                      &r.pRestoreDest_SP->pwszOwnerEmail, &r.pRestoreDest_SP->pwszUser, &r.pRestoreDest_SP->pwszUserPW})
                    FreeString(*s);
            FreeString(r.pRestoreDest_SP);
        }
    FreeString(n.pRestoreVolumeAppList);
    FreeFilters(n.pvFilterList, n.nFilterItems);
    FreeString(n.pBackupOption_Exch);
    FreeString(n.pQxSharePointOption);
    FreeCredentials(n.m_VCESXCredentials);
    VM_Info_JobScript& vm = n.m_VMInfo;
    for (wchar_t** s :
         {&vm.vmName, &vm.vmUUID, &vm.vmHost, &vm.vmVMX, &vm.vmESXHost, &vm.vmInstUUID, &vm.vmGuestOS, &vm.vmIP})
        FreeString(*s);
    FreeString(n.m_GuestHostCredentials.VMUsername);
    FreeString(n.m_GuestHostCredentials.VMPassword);
    VSphereRestore_JobScript& v = n.m_VSphereRestore_JobScript;
    FreeCredentials(v.m_VcEsxCredentials);
    for (wchar_t** s : {&v.m_vcName, &v.m_esxName, &v.m_vmName, &v.m_vmResPool, &v.m_vmConfigFile, &v.m_vmDataStore})
        FreeString(*s);
    if (v.m_pDiskDataStores)
        for (uint32_t i = 0; i < v.m_vmDiskCount; ++i) {
            FreeString(v.m_pDiskDataStores[i].m_diskUrl);
            FreeString(v.m_pDiskDataStores[i].m_dataStore);
        }
    FreeString(v.m_pDiskDataStores);
}

}  // namespace

void WipeText(std::wstring& text) {
    plat::WipeSecret(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

const std::vector<std::wstring>& SecretElementNames() {
    static const std::vector<std::wstring> names = {L"pwszPassword",
                                                    L"pwszPassword_2",
                                                    L"pwszPrePostPassword",
                                                    L"pwszUserPW",
                                                    L"pwszEncryptPassword",
                                                    L"pwszEncryptPasswordCopySession",
                                                    L"pwszEncryptPasswordRestore",
                                                    L"Password",
                                                    L"VMPassword",
                                                    L"pwszBackupDestPassword",
                                                    L"pwszEncrptionPassword",
                                                    L"pwszProxyPassword",
                                                    L"pwszVendorPassword",
                                                    L"pwszCertificatePassword"};
    return names;
}

void MaskXmlElementText(std::wstring& text, const std::wstring& openTag, const std::wstring& closeTag) {
    if (openTag.empty() || closeTag.empty()) return;
    size_t pos = 0;
    for (;;) {
        const size_t open = text.find(openTag, pos);
        const size_t close = text.find(closeTag, pos);
        if (open == std::wstring::npos || close == std::wstring::npos || open == close) return;
        const size_t textStart = open + openTag.size();
        if (textStart < close)
            for (size_t i = textStart; i < close; ++i) text[i] = L'*';
        pos = close + closeTag.size();
    }
}

void MaskSecrets(std::wstring& text) {
    for (const std::wstring& name : SecretElementNames())
        MaskXmlElementText(text, L"<" + name + L">", L"</" + name + L">");
}

namespace {

// The record's XML text under its root structure.
int SerializeRecord(const wchar_t* root, const void* record, size_t size, std::wstring* text, std::wstring* error) {
    DWORD chars = kFirstBufferChars;
    std::wstring buffer(chars, L'\0');
    int rc = XmlKitStructToXmlText(JobScriptResource, kLayoutResource, kRuleResource, root, record,
                                   static_cast<DWORD>(size), buffer.data(), &chars, 0);
    if (rc == kXmlKitBufferTooSmall) {
        WipeText(buffer);
        buffer.assign(chars, L'\0');
        rc = XmlKitStructToXmlText(JobScriptResource, kLayoutResource, kRuleResource, root, record,
                                   static_cast<DWORD>(size), buffer.data(), &chars, 0);
    }
    if (rc != 0) {
        wchar_t message[1024] = {};
        XmlKitGetLastErrorText(message, 1024);
        if (error) *error = message;
        WipeText(buffer);
        return rc;
    }
    buffer.resize(chars);
    *text = std::move(buffer);
    return 0;
}

int SaveRecordScript(const wchar_t* path, const wchar_t* root, const void* record, size_t recordSize) {
    std::wstring text, error;
    int rc = SerializeRecord(root, record, recordSize, &text, &error);
    if (rc != 0) {
        std::printf("%s\n", plat::ToUtf8(error).c_str());
        return rc;
    }
    if (DebugCopyWanted()) WriteDebugCopy(text);

    // The file is made new, owner-only: an old file of the same name (whose
    // permissions a create would keep) goes first.
    (void)plat::Fs().Delete(path);  // a file that stays makes the create below fail, which is reported
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateNew);
    mode.share = FILE_SHARE_READ;
    mode.permissions = 0600;
    std::unique_ptr<plat::IFile> file;
    DWORD err = plat::Fs().Open(path, mode, &file);
    if (err) {
        std::printf("Can't create file %s (ErrCode = %d)\n", plat::ToUtf8(path).c_str(), static_cast<int>(err));
        WipeText(text);
        return kSaveFileError;
    }
    std::string plain = plat::ToUtf16LeBytes(text);
    WipeText(text);
    DWORD size = static_cast<DWORD>(plain.size());
    const DWORD plainSize = size;
    if (QxEncryptData(nullptr, &size, 0) != 0) {
        std::printf("Can't get buffer size of encrypt data\n");
        plat::WipeSecret(plain.data(), plain.size());
        file.reset();
        (void)plat::Fs().Delete(path);  // best effort: the failure above is what is reported
        return kSaveFileError;
    }
    if (size < plainSize) {
        std::printf("Buffer size of encrypt data error\n");
        plat::WipeSecret(plain.data(), plain.size());
        file.reset();
        (void)plat::Fs().Delete(path);  // best effort: the failure above is what is reported
        return kSaveFileError;
    }
    std::string blob(size, '\0');
    std::memcpy(blob.data(), plain.data(), plainSize);
    plat::WipeSecret(plain.data(), plain.size());
    DWORD length = plainSize;
    rc = QxEncryptData(reinterpret_cast<BYTE*>(blob.data()), &length, size);
    if (rc != 0) {
        std::printf("Fail to encrypt data\n");
        plat::WipeSecret(blob.data(), blob.size());
        file.reset();
        (void)plat::Fs().Delete(path);  // best effort: the failure above is what is reported
        return rc;
    }
    err = plat::WriteAll(*file, 0, blob.data(), length);
    file.reset();
    if (err) {
        std::printf("Failed to write file %s (ErrCode = %d)\n", plat::ToUtf8(path).c_str(), static_cast<int>(err));
        (void)plat::Fs().Delete(path);  // best effort: the failure above is what is reported
        return kSaveFileError;
    }
    return 0;
}

}  // namespace

int SerializeJobScript(const _QXJOBSCRIPT* record, std::wstring* text, std::wstring* error) {
    return SerializeRecord(L"_QXJOBSCRIPT", record, sizeof(_QXJOBSCRIPT), text, error);
}

int SaveJobScript(const wchar_t* path, const _QXJOBSCRIPT* record) {
    return SaveRecordScript(path, L"_QXJOBSCRIPT", record, sizeof(_QXJOBSCRIPT));
}

int SaveArchiveJobScript(const wchar_t* path, const _QXARCHIVEJOBSCRIPT* record) {
    return SaveRecordScript(path, L"_QXARCHIVEJOBSCRIPT", record, sizeof(_QXARCHIVEJOBSCRIPT));
}

int ConvertJobscriptToPlainXml(const wchar_t* path, const _QXJOBSCRIPT* record) {
    static const wchar_t* const fn = L"ConvertJobscriptToPlainXml";
    std::wstring text, error;
    if (SerializeJobScript(record, &text, &error) != 0) {
        ApiLog().Log(kLogError, 0, L"%s: %s", fn, error.c_str());
        return -1;
    }
    MaskSecrets(text);
    const int rc = XmlKitWriteXmlText(path, text.c_str(), 0);
    WipeText(text);
    return rc == 0 ? 0 : -1;
}

int ConvertXmlToJobscript(const wchar_t* path, _QXJOBSCRIPT** record, void** handle) {
    static const wchar_t* const fn = L"ConvertXmlToJobscript";
    *record = nullptr;
    *handle = nullptr;
    DWORD size = 0;
    if (XmlKitReadXmlFile(path, nullptr, &size) != kXmlKitBufferTooSmall) {
        ApiLog().Log(kLogError, 0, L"%s::Reading buffer from xml failed. XMLFile=%s", fn, path);
        return -1;
    }
    std::string bytes(size, '\0');
    if (XmlKitReadXmlFile(path, reinterpret_cast<BYTE*>(bytes.data()), &size) != 0) {
        ApiLog().Log(kLogError, 0, L"%s::Reading buffer from xml failed. XMLFile=%s", fn, path);
        return -1;
    }
    void* h = nullptr;
    if (XmlKitXmlTextToStruct(JobScriptResource, kLayoutResource, kRuleResource, L"_QXJOBSCRIPT",
                              reinterpret_cast<const BYTE*>(bytes.data()), size, &h) != 0 ||
        !h) {
        ApiLog().Log(kLogError, 0, L"%s::Converting xml to the job record failed. XMLFile=%s", fn, path);
        return -1;
    }
    void* rec = nullptr;
    DWORD recSize = 0;
    if (XmlKitGetStructBuffer(h, &rec, &recSize) != 0 || !rec || recSize < sizeof(_QXJOBSCRIPT)) {
        ApiLog().Log(kLogError, 0, L"%s::Getting the job record failed. XMLFile=%s", fn, path);
        XmlKitReleaseStruct(h);
        return -1;
    }
    *record = static_cast<_QXJOBSCRIPT*>(rec);
    *handle = h;
    return 0;
}

void ReleaseJobscript(void* handle) {
    if (handle) XmlKitReleaseStruct(handle);
}

void FreeJobScriptContents(_QXJOBSCRIPT* r) {
    if (!r) return;
    if (r->pQxNodeList)
        for (uint32_t i = 0; i < r->nNodeItems; ++i) FreeNode(r->pQxNodeList[i]);
    FreeString(r->pQxNodeList);
    for (wchar_t** s : {&r->pwszDestPath, &r->pwszUserName, &r->pwszPassword, &r->pwszUserName_2, &r->pwszPassword_2,
                        &r->pwszComments, &r->pwszBeforeJob, &r->pwszPostSnapshotCmd, &r->pwszAfterJob,
                        &r->pwszPrePostUser, &r->pwszPrePostPassword, &r->pwszEncryptPassword,
                        &r->pwszEncryptPasswordCopySession, &r->launcherInstanceUUID})
        FreeString(*s);
    std::memset(r, 0, sizeof *r);
}

}  // namespace coreapi
