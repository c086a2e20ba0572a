#include "Hyperv/StandbyRoots.h"

#include <cstdio>
#include <cstring>
#include <cwctype>

#include "BackupInfoRecord.h"
#include "Coding.h"
#include "CoreFuncsKeyStore.h"
#include "Errors.h"
#include "Helpers.h"
#include "Ini.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "RecoveryCore.h"
#include "Secret.h"
#include "Text.h"

namespace {

constexpr DWORD kEInvalidArg = 0x80070057u;
constexpr DWORD kEPointer = 0x80004003u;

// The last system error, or 0xFFFFFFFF when there is none.
DWORD LastErrorOr() {
    const DWORD e = ::GetLastError();
    return e != ERROR_SUCCESS ? e : 0xFFFFFFFFu;
}

}  // namespace

DWORD HA_GetQxSessPathByRootAndNum(const std::wstring& root, uint32_t sessNum, std::wstring& path) {
    if (root.empty()) return kEInvalidArg;
    wchar_t name[16];
    std::swprintf(name, 16, L"\\S%010u", sessNum);
    path = EnsureTrailingBackslash(root) + L"VStore" + name;
    return ERROR_SUCCESS;
}

DWORD GetHeaderRoot(const std::wstring& root, std::wstring& header) {
    const std::wstring ini = EnsureTrailingBackslash(root) + kLeafRootIni;
    if (!CheckFileExists(ini.c_str())) {
        header = root;
        return ERROR_SUCCESS;
    }
    ::SetLastError(ERROR_SUCCESS);
    std::wstring value = plat::GetPrivateProfileString(L"HEADER LOCATION", L"Header", L"default", ini);
    if (value.size() > 259) value.resize(259);
    if (IsEqualNoCase(value, L"default")) {
        header.clear();
        return LastErrorOr();
    }
    header = value;
    return ERROR_SUCCESS;
}

DWORD GetLeafRoots(const std::wstring& header, std::vector<std::wstring>& leaves) {
    leaves.clear();
    const std::wstring ini = EnsureTrailingBackslash(header) + kHeaderRootIni;
    if (!CheckFileExists(ini.c_str())) {
        leaves.push_back(header);
        return ERROR_SUCCESS;
    }
    const UINT count = plat::GetPrivateProfileInt(L"LEAF COUNT", L"Count", 0, ini);
    for (UINT i = 0; i < count; ++i) {
        ::SetLastError(ERROR_SUCCESS);
        std::wstring leaf = plat::GetPrivateProfileString(L"LEAF LOCATION", L"Leaf" + std::to_wstring(i), L"", ini);
        if (leaf.empty()) return LastErrorOr();
        if (leaf.size() > 259) leaf.resize(259);
        leaves.push_back(std::move(leaf));
    }
    return ERROR_SUCCESS;
}

DWORD StringToUuid(const wchar_t* text, GUID* guid) {
    if (!text || !guid) return kEPointer;
    std::wstring t = text;
    if (t.size() > 128) return kEInvalidArg;
    if (!t.empty() && t.front() == L'{') t.erase(0, 1);
    if (!t.empty() && t.back() == L'}') t.pop_back();
    // Exactly 8-4-4-4-12 hexadecimal digits.
    static const size_t dashes[] = {8, 13, 18, 23};
    if (t.size() != 36) return kEInvalidArg;
    for (size_t i = 0; i < t.size(); ++i) {
        const bool dash = i == dashes[0] || i == dashes[1] || i == dashes[2] || i == dashes[3];
        if (dash ? t[i] != L'-' : !std::iswxdigit(t[i])) return kEInvalidArg;
    }
    *guid = WStrToGuid(t);
    return ERROR_SUCCESS;
}

DWORD GetNoxSessionPwd(const std::wstring& root, uint32_t sessNum, uint32_t* encryption, std::wstring& password) {
    CModuleLog& log = GetModuleLog();
    if (root.empty()) return kEInvalidArg;
    log.Log(kLogInfo, 0, L"GetNoxSessionPwd, root = %s, sess_num = %d", root.c_str(), sessNum);
    password.clear();
    if (encryption) *encryption = 0;
    std::wstring folder;
    DWORD rc = HA_GetQxSessPathByRootAndNum(root, sessNum, folder);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"GetNoxSessionPwd::HA_GetQxSessPathByRootAndNum failed, rc = %d", rc);
        return rc;
    }
    const std::wstring info = folder + L"\\BackupInfo.XML";
    BackupInfoRecord record;
    rc = ReadBackupInfoXml(info.c_str(), &record);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogWarning, rc, L"GetNoxSessionPwd, ReadBackupInfoXml failed, path = %s, rc = %d", info.c_str(), rc);
        return rc;
    }
    GUID guid{};
    rc = StringToUuid(record.BackupDetail.SessGuid.c_str(), &guid);
    if (rc != ERROR_SUCCESS) {
        std::printf("Get UUID from string failed, rc = %lld, str = %ls\n", static_cast<long long>(rc),
                    record.BackupDetail.SessGuid.c_str());
        log.Log(kLogError, rc, L"GetNoxSessionPwd, Get UUID from string failed, rc = %I64d, str = %s",
                static_cast<long long>(rc), record.BackupDetail.SessGuid.c_str());
        return rc;
    }
    const uint32_t enc = static_cast<uint32_t>(std::wcstoul(record.BackupDetail.EncryptType.c_str(), nullptr, 10));
    if (encryption) *encryption = enc;
    if (enc != 0) {
        wchar_t buffer[24] = {};
        DWORD size = 24;
        rc = QxGetSessPwdFromKeyMgmtDB(buffer, &size, guid);
        if (rc != ERROR_SUCCESS) {
            plat::WipeSecret(buffer, sizeof(buffer));
            log.Log(kLogError, rc, L"GetNoxSessionPwd::GetKeyFromMgmtDB failed, rc = %d, sessGuid = %s", rc,
                    record.BackupDetail.SessGuid.c_str());
            return rc;
        }
        buffer[23] = 0;
        password = buffer;
        plat::WipeSecret(buffer, sizeof(buffer));
    }
    return ERROR_SUCCESS;
}

void MakeImageEncryptionRecord(const std::wstring& password, BYTE record[64]) {
    std::memset(record, 0, 64);
    for (size_t i = 0; i < password.size() && i < 23; ++i)
        plat::StoreLe<uint16_t>(record + i * 2, static_cast<uint16_t>(password[i]));
}
