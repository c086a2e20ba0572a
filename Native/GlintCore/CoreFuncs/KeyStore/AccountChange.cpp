// Changing the service account. The key store's master key is protected under
// the account, so a new account must re-protect the store, and the two must
// change together: the new store is written whole beside the old one first,
// the account is saved, and only then is the new store renamed into place. A
// failure at any step leaves the old account with the old store; a crash
// between the save and the rename is completed by the next open of the store
// (PasswordManagement.h).
#include "ActivityLog/ActivityLogLib.h"
#include "CoreFuncsMain.h"
#include "HostServices/ServiceAccount.h"
#include "KernelObjects.h"
#include "KeyStore/PasswordManagement.h"
#include "Registry.h"
#include "ScopedNamedMutex.h"
#include "Secret.h"
#include "SysFacts.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr int kBusyTries = 25;
constexpr DWORD kBusyWaitMs = 200;

void Wipe(std::wstring& s) { plat::WipeSecret(s.data(), s.size() * sizeof(wchar_t)); }

// Opens the existing store under the old account. Null when there is none to
// re-protect (no store file; or a store that cannot be read with the old
// account, which no account change can help). *busy when the store exists but
// another holder keeps it: then the account must not change under it.
PasswordManagement* OpenStoreForChange(const std::wstring& oldUser, const std::wstring& oldPassword, bool* busy) {
    static const wchar_t* const fn = L"QxSetAdminAccount";
    *busy = false;
    std::wstring path;
    if (GetKeyMgmtDBPathString(path)) return nullptr;
    if (!plat::PathExists(path)) return nullptr;
    for (int attempt = 0; attempt < kBusyTries; ++attempt) {
        LONG error = 0;
        IPasswordManagement* pm =
            CreatePasswordManagementEx(path.c_str(), oldUser.c_str(), oldPassword.c_str(), &error, nullptr);
        if (pm) return static_cast<PasswordManagement*>(pm);
        if (GetLastError() != ERROR_SHARING_VIOLATION) {
            CfLog().Log(kLogError, static_cast<DWORD>(error),
                        L"[%s] Unable to update admin account because failed to create IPasswordManagement instance.",
                        fn);
            return nullptr;
        }
        Sleep(kBusyWaitMs);
    }
    CfLog().Log(kLogError, ERROR_SHARING_VIOLATION,
                L"[%s] The key management file stays in use; the account is not changed.", fn);
    *busy = true;
    return nullptr;
}

// Makes the saved account durable before the store depends on it.
void FlushProductKey() {
    CRegistry reg;
    if (reg.Open(kProductRegKey, HKEY_LOCAL_MACHINE, KEY_READ) == ERROR_SUCCESS) RegFlushKey(reg.Key());
}

}  // namespace

extern "C" DWORD QxSetAdminAccount(const std::wstring& user, const std::wstring& password) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxSetAdminAccount";
        CModuleLog& log = CfLog();
        log.Log(kLogVerbose, 0, L"Enter %s", fn);
        plat::ScopedNamedMutex mutex;
        if (mutex.Open(kAdminAccountMutex) != ERROR_SUCCESS)
            log.Log(kLogError, GetLastError(), L"%s: Fail to CreatMutex[%s]", fn, kAdminAccountMutex);
        else
            (void)mutex.Wait();

        QxSrvConfig cfg;
        std::wstring oldUser, oldPassword;
        const bool haveOld = cfg.GetAdminAccount(oldUser, oldPassword) == ERROR_SUCCESS;
        if (!haveOld)
            log.Log(kLogError, 0, L"[%s] GetAdminAccount for old admin account failed", fn);
        else
            log.Log(kLogVerbose, 0, L"[%s] Succeed to GetAdminAccount for old admin account.", fn);
        const bool changed = !haveOld || !plat::EqualsNoCase(oldUser, user) || oldPassword != password;

        PasswordManagement* pm = nullptr;
        struct StoreRelease {
            PasswordManagement*& pm;
            ~StoreRelease() {
                if (pm) pm->Release();
            }
        } storeRelease{pm};
        if (changed) {
            log.Log(kLogInfo, 0, L"Update key management database because Nox admin account is changed");
            if (haveOld) {
                bool busy = false;
                pm = OpenStoreForChange(oldUser, oldPassword, &busy);
                if (busy) {
                    Wipe(oldPassword);
                    log.Log(kLogVerbose, kKmCannotOpen, L"Exit %s", fn);
                    return kKmCannotOpen;
                }
            } else {
                log.Log(kLogError, kKmNoAccount,
                        L"[%s] Unable to update admin account because failed to create IPasswordManagement instance.",
                        fn);
            }
            if (pm) {
                const LONG rc = pm->PrepareRewrite(user, password, true);
                if (rc) {
                    log.Log(kLogError, static_cast<DWORD>(rc), L"[%s] Unable to update admin account. (UserName=[%s]).",
                            fn, user.c_str());
                    WriteActivityOnce(2, kActivityKeyStoreNotUpdated, user.c_str(), log, fn);
                    Wipe(oldPassword);
                    log.Log(kLogVerbose, kKmUpdateFailed, L"Exit %s", fn);
                    return kKmUpdateFailed;
                }
            }
        }

        DWORD result = cfg.SaveAdminAccount(user, password);
        if (result) {
            log.Log(kLogError, result, L"%s: SaveAdminAccount[%s] failed", fn, user.c_str());
            if (pm) pm->AbortRewrite();
        } else {
            log.Log(kLogVerbose, 0, L"%s: Succeed to SaveAdminAccount[%s]", fn, user.c_str());
        }

        if (result == 0 && changed && pm) {
            FlushProductKey();
            const LONG rc = pm->CommitRewrite();
            if (rc) {
                // The store still belongs to the old account: so must the saved account.
                const DWORD back = cfg.SaveAdminAccount(oldUser, oldPassword);
                if (back) log.Log(kLogError, back, L"%s: SaveAdminAccount[%s] failed", fn, oldUser.c_str());
                FlushProductKey();
                log.Log(kLogError, static_cast<DWORD>(rc), L"[%s] Unable to update admin account. (UserName=[%s]).", fn,
                        user.c_str());
                WriteActivityOnce(2, kActivityKeyStoreNotUpdated, user.c_str(), log, fn);
                result = kKmUpdateFailed;
            } else {
                log.Log(kLogError, 0, L"[%s] Succeed to update admin account. (UserName=[%s])", fn, user.c_str());
                WriteActivityOnce(0, kActivityKeyStoreUpdated, user.c_str(), log, fn);
            }
        }
        Wipe(oldPassword);
        log.Log(kLogVerbose, result, L"Exit %s", fn);
        return result;
    });
}
