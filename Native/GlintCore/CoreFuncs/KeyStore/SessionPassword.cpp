#include "KeyStore/SessionPassword.h"

#include <algorithm>

#include "CoreFuncsMain.h"
#include "CryptoLayer.h"
#include "HostServices/ProductSettings.h"
#include "KeyStore/PasswordManagement.h"
#include "RecoveryCore.h"
#include "Secret.h"
#include "Text.h"

namespace {

// The folder of the chain that holds a session. The destination chain
// (signature files and the session list) is not part of this library yet:
// until it is, a session is looked for under the given destination only.
DWORD FindSessionRoot(const std::wstring& destination, DWORD sessionNumber, std::wstring& root) {
    (void)destination;
    (void)sessionNumber;
    (void)root;
    return ERROR_NOT_FOUND;
}

std::wstring SessionInfoPath(std::wstring root, DWORD sessionNumber) {
    StripTrailingSlash(root);
    return plat::Format(L"%s\\%s\\S%010d\\%s", root.c_str(), L"VStore", sessionNumber, L"BackupInfo.XML");
}

// The session's information file: found on the chain, else under the destination.
DWORD ReadSessionInfo(const std::wstring& destination, DWORD sessionNumber, BackupInfoRecord& record,
                      std::wstring* path) {
    std::wstring root;
    if (FindSessionRoot(destination, sessionNumber, root) != ERROR_SUCCESS) root = destination;
    *path = SessionInfoPath(root, sessionNumber);
    return ReadBackupInfoXml(path->c_str(), &record);
}

}  // namespace

extern "C" BOOL QxValidateSessPwdByHash(const wchar_t* password, DWORD pwdBufferSize, const wchar_t* passwordHash) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        static const wchar_t* const fn = L"QxValidateSessPwdByHash";
        if (!password || pwdBufferSize == 0 || !passwordHash) {
            CfLog().Log(kLogError, ERROR_INVALID_PARAMETER,
                        L"[%s] Invalid input parameters. (dwPwdBufSize=[%u], pwzPwdHash=[%s])", fn, pwdBufferSize,
                        passwordHash ? L"******" : L"NULL");
            return FALSE;
        }
        CCryptoParam param(1, 0, 0, 0, 3, 0, L"");
        LONG err = 0;
        ICryptoWrapperInterface* crypto = ICryptoWrapFactory::CryptoWrapInstance(param, true, &err);
        if (!crypto) {
            CfLog().Log(kLogError, static_cast<DWORD>(err), L"[%s] Failed to create crypto interface.", fn);
            return FALSE;
        }
        // The caller's buffer holds UTF-16 text; never read past its terminator.
        std::string bytes = plat::ToUtf16LeBytes(password);
        bytes.append(2, '\0');
        const DWORD n = std::min<DWORD>(pwdBufferSize, static_cast<DWORD>(bytes.size()));
        std::wstring hash;
        const LONG rc = crypto->CreateHashForString(bytes.data(), n, hash, 0);
        plat::WipeSecret(bytes.data(), bytes.size());
        ICryptoWrapFactory::ReleaseCryptoWrapInstance(&crypto);
        return rc == 0 && plat::EqualsNoCase(hash, passwordHash) ? TRUE : FALSE;
    });
}

extern "C" BOOL QxValidateSessPwdBySessInfo(const wchar_t* password, const wchar_t* destination, DWORD sessionNumber) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        static const wchar_t* const fn = L"QxValidateSessPwdBySessInfo";
        if (!password || !destination || !*destination || sessionNumber == 0) {
            CfLog().Log(kLogError, ERROR_INVALID_PARAMETER,
                        L"[%s] Invalid input parameters. (Password=[%s], BKDest=[%s], SessNum=[%u])", fn,
                        password ? L"******" : L"NULL", destination ? destination : L"NULL", sessionNumber);
            return FALSE;
        }
        std::wstring root;
        if (FindSessionRoot(destination, sessionNumber, root) != ERROR_SUCCESS) {
            CfLog().Log(kLogWarning, ERROR_NOT_FOUND, L"[%s] Failed to QxGetSessPathByNo.", fn);
            root = destination;
        }
        const std::wstring path = SessionInfoPath(root, sessionNumber);
        BackupInfoRecord record;
        const DWORD rc = ReadBackupInfoXml(path.c_str(), &record);
        if (rc) {
            CfLog().Log(kLogError, rc, L"[%s] Failed to read backupinfo.xml. (Path=[%s])", fn, path.c_str());
            SetLastError(rc);
            return FALSE;
        }
        const DWORD size = static_cast<DWORD>((plat::ToU16(password).size() + 1) * 2);
        return QxValidateSessPwdByHash(password, size, record.BackupDetail.EncryptPasswordHash.c_str());
    });
}

extern "C" DWORD QxGetSessPwdFromKeyMgmtBySessNum(wchar_t* buffer, DWORD* size, const wchar_t* destination,
                                                  DWORD sessionNumber) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetSessPwdFromKeyMgmtBySessNum";
        const wchar_t* dest = destination ? destination : L"NULL";
        if (!destination || !*destination) {
            CfLog().Log(kLogError, ERROR_INVALID_PARAMETER,
                        L"[%s] Failed to get backup details. (BKDest=[%s], SessNum=[%u])", fn, dest, sessionNumber);
            return ERROR_INVALID_PARAMETER;
        }
        BackupInfoRecord record;
        std::wstring path;
        DWORD rc = ReadSessionInfo(destination, sessionNumber, record, &path);
        if (rc) {
            CfLog().Log(kLogError, rc, L"[%s] Failed to get backup details. (BKDest=[%s], SessNum=[%u])", fn, dest,
                        sessionNumber);
            return rc;
        }
        rc = QxGetSessPwdFromKeyMgmtDBEx(buffer, size, record.BackupDetail.SessGuid.c_str());
        if (rc) {
            CfLog().Log(kLogError, rc,
                        L"[%s] Failed to get session password from keymgmt. (BKDest=[%s], SessNum=[%u], GUID=[%s])", fn,
                        dest, sessionNumber, record.BackupDetail.SessGuid.c_str());
        }
        return rc;
    });
}
