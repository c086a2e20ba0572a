// The factories and session password exports of the key store. Every export
// opens the store under the service account, does its one thing and releases
// it before it returns.
#include <cstring>
#include <cwchar>

#include "Coding.h"
#include "CoreFuncsMain.h"
#include "Helpers.h"
#include "HostServices/ProductSettings.h"
#include "HostServices/ServiceAccount.h"
#include "KeyStore/PasswordManagement.h"
#include "Module.h"
#include "Secret.h"
#include "Text.h"

namespace {

constexpr DWORD kSingleBufferChars = 260;
constexpr DWORD kMultiBufferChars = 24;
constexpr unsigned kMaxSetAside = 100;

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Releases a store object when it goes out of scope.
struct StoreHold {
    IPasswordManagement* pm = nullptr;
    ~StoreHold() {
        if (pm) pm->Release();
    }
    void Reset() {
        if (pm) pm->Release();
        pm = nullptr;
    }
};

// Opens the store and checks that its master key belongs to this machine:
// 0, or the export's code (0xA2000001, 0xA2000005 or 0xA2000004).
DWORD OpenAndValidate(StoreHold& hold, bool logInactive) {
    if (CreatePasswordManagementSmart(&hold.pm, nullptr, nullptr, nullptr) != 0) return kKmCannotOpen;
    const LONG rc = hold.pm->ValidateMasterKey();
    if (rc == 0) return 0;
    if (rc == kPmNoStore) {
        if (logInactive)
            CfLog().Log(kLogWarning, kKmInactive, L"Key managemnt is inactived because of mismatched master key.");
        return kKmInactive;
    }
    return kKmCheckFailed;
}

}  // namespace

bool CMKeyMgrCommon::WStr2GUID(const wchar_t* text, GUID& guid) {
    static const wchar_t* const fn = L"CMKeyMgrCommon::WStr2GUID";
    auto bad = [&] {
        MasterKeyLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"[%s] Bad GUID format. (Str=[%s])", fn,
                           text ? text : L"NULL");
        return false;
    };
    if (!text || std::wcslen(text) != 38 || text[0] != L'{' || text[37] != L'}') return bad();
    static const int dashes[] = {9, 14, 19, 24};
    uint8_t bytes[16];
    int n = 0;
    for (int i = 1; i < 37;) {
        if (i == dashes[0] || i == dashes[1] || i == dashes[2] || i == dashes[3]) {
            if (text[i] != L'-') return bad();
            ++i;
            continue;
        }
        const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return bad();
        bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
        i += 2;
    }
    guid.Data1 = plat::LoadBe<uint32_t>(bytes);
    guid.Data2 = plat::LoadBe<uint16_t>(bytes + 4);
    guid.Data3 = plat::LoadBe<uint16_t>(bytes + 6);
    std::memcpy(guid.Data4, bytes + 8, 8);
    return true;
}

std::wstring CMKeyMgrCommon::GUID2WStr(const GUID& g) { return GuidToBracedUpper(g); }

// ---- Factories ---------------------------------------------------------------------------------

extern "C" IPasswordManagement* CreatePasswordManagementEx(const wchar_t* path, const wchar_t* user,
                                                           const wchar_t* password, LONG* error,
                                                           const std::vector<BYTE>* protectedKey) {
    return plat::GuardExport(
        kCoreFuncsExports, static_cast<IPasswordManagement*>(nullptr), [&]() -> IPasswordManagement* {
            try {
                if (!path || !*path) {
                    if (error) *error = kPmCannotCreate;
                    return nullptr;
                }
                const std::wstring u = user ? user : L"";
                const std::wstring p = password ? password : L"";
                std::unique_ptr<PasswordManagementImpl> impl(
                    new PasswordManagementImpl(path, u, p, protectedKey,
                                               protectedKey ? PasswordManagementImpl::Mode::CreateFresh
                                                            : PasswordManagementImpl::Mode::OpenOrCreate));
                return new PasswordManagement(std::move(impl), path, u, p);
            } catch (const CPasswordManagementException& e) {
                if (error) *error = e.code;
                SetLastError(e.hostError);
                return nullptr;
            } catch (...) {
                if (error) *error = kPmReadFailed;
            }
            return nullptr;
        });
}

extern "C" IPasswordManagement* CreatePasswordManagement(const wchar_t* path, const wchar_t* user,
                                                         const wchar_t* password,
                                                         const std::vector<BYTE>* protectedKey) {
    return plat::GuardExport(kCoreFuncsExports, static_cast<IPasswordManagement*>(nullptr),
                             [&]() -> IPasswordManagement* {
                                 LONG error = 0;
                                 return CreatePasswordManagementEx(path, user, password, &error, protectedKey);
                             });
}

namespace {

// "<installation folder>\Configuration\NoxKM.dat": 0, or kKmNoPath with path untouched.
DWORD KeyMgmtDBPath(std::wstring& path) {
    std::wstring base;
    if (GetInstallPathString(base) != ERROR_SUCCESS) {
        // The program's own folder's parent (the program path without its last two parts).
        const std::wstring exe = plat::GetExecutablePath();
        if (exe.empty()) return kKmNoPath;
        base = plat::ParentPath(plat::ParentPath(exe));
        if (base.empty()) return kKmNoPath;
    }
    StripTrailingSlash(base);
    path = base + L"\\Configuration\\NoxKM.dat";
    return 0;
}

}  // namespace

extern "C" DWORD QxGetKeyMgmtDBPath(wchar_t* buffer, DWORD* size) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, kKmNoPath, [&]() -> DWORD {
        if (!size) return kKmInvalidParameter;
        std::wstring path;
        if (const DWORD rc = KeyMgmtDBPath(path)) return rc;
        if (!buffer || *size < path.size() + 1) {
            *size = static_cast<DWORD>(path.size() + 1);
            return kKmBufferTooSmall;
        }
        std::wmemcpy(buffer, path.c_str(), path.size() + 1);
        return 0;
    });
}

DWORD GetKeyMgmtDBPathString(std::wstring& path) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, kKmNoPath, [&]() -> DWORD { return KeyMgmtDBPath(path); });
}

extern "C" DWORD CreatePasswordManagementSmart(IPasswordManagement** out, std::wstring* storePath, const wchar_t* user,
                                               const wchar_t* password) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, kKmCannotOpen, [&]() -> DWORD {
        static const wchar_t* const fn = L"CreatePasswordManagementSmart";
        if (!out) return kKmInvalidParameter;
        *out = nullptr;
        std::wstring path;
        const DWORD rc = GetKeyMgmtDBPathString(path);
        if (rc) return rc;
        if (storePath) *storePath = path;
        std::wstring u, p;
        if (user) {
            u = user;
            p = password ? password : L"";
        } else if (QxGetAdminAccount(u, p) != 0) {
            CfLog().Log(kLogError, kKmNoAccount, L"[%s] Failed to get the service account.", fn);
            return kKmNoAccount;
        }
        LONG error = 0;
        *out = CreatePasswordManagementEx(path.c_str(), u.c_str(), p.c_str(), &error, nullptr);
        plat::WipeSecret(p.data(), p.size() * sizeof(wchar_t));
        if (!*out) {
            CfLog().Log(kLogError, static_cast<DWORD>(error),
                        L"[%s] Failed to open the key management file. (Path=[%s])", fn, path.c_str());
            return kKmCannotOpen;
        }
        return 0;
    });
}

// ---- Session passwords ---------------------------------------------------------------------------

extern "C" DWORD QxAddSessPwdIntoKeyMgmtDB(const GUID& sessionGuid, const wchar_t* password, DWORD length) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, kKmStoreFailed, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxAddSessPwdIntoKeyMgmtDB";
        if (!password && length) return kKmInvalidParameter;
        const std::wstring guidText = CMKeyMgrCommon::GUID2WStr(sessionGuid);
        StoreHold hold;
        std::wstring path;
        if (CreatePasswordManagementSmart(&hold.pm, &path, nullptr, nullptr) != 0) return kKmCannotOpen;
        LONG rc = hold.pm->ValidateMasterKey();
        if (rc == kPmNoStore) {
            // The store belongs to another installation of this machine: set it
            // aside under the first free numbered name and start a new one.
            hold.Reset();
            unsigned n = 0;
            for (; n < kMaxSetAside; ++n) {
                if (!plat::PathExists(plat::Format(L"%s.%u.bak", path.c_str(), n))) break;
            }
            if (n == kMaxSetAside) {
                CfLog().Log(kLogError, kKmTooManySetAside,
                            L"[%s] Cannot set the key management file aside: %u files are set aside already.", fn,
                            kMaxSetAside);
                return kKmTooManySetAside;
            }
            const std::wstring aside = plat::Format(L"%s.%u.bak", path.c_str(), n);
            const DWORD mrc = plat::Fs().Rename(path, aside, false);
            if (mrc) {
                CfLog().Log(kLogError, mrc, L"[%s] Failed to set the key management file aside. (Path=[%s])", fn,
                            aside.c_str());
                return mrc;
            }
            if (const DWORD synced = plat::Fs().SyncDirectory(plat::ParentPath(path)))
                CfLog().Log(kLogError, synced, L"[%s] Failed to flush the folder of [%s].", fn, aside.c_str());
            CfLog().Log(kLogWarning, 0,
                        L"[%s] The key management file belongs to another system state; set aside as [%s].", fn,
                        aside.c_str());
            if (CreatePasswordManagementSmart(&hold.pm, nullptr, nullptr, nullptr) != 0) return kKmCannotOpen;
        } else if (rc != 0) {
            return kKmCheckFailed;
        }
        rc = hold.pm->AddPassword(sessionGuid, password, length);
        if (rc == 0 || rc == kPmGuidExists) {
            CfLog().Log(kLogInfo, 0, L"[%s] Stored session password by key management. (Session GUID=[%s])", fn,
                        guidText.c_str());
            return 0;
        }
        if (rc == kPmPasswordTooLong)
            CfLog().Log(kLogError, kKmStoreFailed, L"[%s] Session password is too long. (Session GUID=[%s])", fn,
                        guidText.c_str());
        else
            CfLog().Log(kLogError, static_cast<DWORD>(rc),
                        L"[%s] Failed to store session password. (Session GUID=[%s])", fn, guidText.c_str());
        return kKmStoreFailed;
    });
}

extern "C" DWORD QxGetSessPwdFromKeyMgmtDB(wchar_t* buffer, DWORD* size, const GUID& sessionGuid) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, kKmNoPassword, [&]() -> DWORD {
        if (!size) return kKmInvalidParameter;
        const std::wstring guidText = CMKeyMgrCommon::GUID2WStr(sessionGuid);
        StoreHold hold;
        const DWORD vrc = OpenAndValidate(hold, true);
        if (vrc) return vrc;
        wchar_t pw[kSingleBufferChars];
        DWORD n = kSingleBufferChars;
        if (hold.pm->GetPassword(sessionGuid, pw, &n) != 0) {
            CfLog().Log(kLogWarning, kKmNoPassword,
                        L"Unable to find session password in key management database. (Session GUID=[%s])",
                        guidText.c_str());
            return kKmNoPassword;
        }
        const DWORD need = static_cast<DWORD>(std::wcslen(pw) + 1);
        if (!buffer || *size < need) {
            plat::WipeSecret(pw, sizeof pw);
            *size = need;
            return kKmBufferTooSmall;
        }
        std::wmemcpy(buffer, pw, need);
        plat::WipeSecret(pw, sizeof pw);
        *size = need;
        CfLog().Log(kLogInfo, 0, L"Retrive session password by key management. (Session GUID=[%s])", guidText.c_str());
        return 0;
    });
}

extern "C" DWORD QxGetSessPwdFromKeyMgmtDBEx(wchar_t* buffer, DWORD* size, const wchar_t* sessionGuid) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, kKmNoPassword, [&]() -> DWORD {
        if (!sessionGuid) return ERROR_INVALID_PARAMETER;
        GUID g;
        if (!CMKeyMgrCommon::WStr2GUID(sessionGuid, g)) return kKmNoPassword;
        return QxGetSessPwdFromKeyMgmtDB(buffer, size, g);
    });
}

extern "C" DWORD QxRemoveSessPwdInKeyMgmtDB(const GUID& sessionGuid) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, kKmRemoveFailed, [&]() -> DWORD {
        StoreHold hold;
        const DWORD vrc = OpenAndValidate(hold, false);
        if (vrc) return vrc;
        return hold.pm->RemovePassword(sessionGuid) == 0 ? 0 : kKmRemoveFailed;
    });
}

extern "C" DWORD QxRemoveSessPwdInKeyMgmtDBEx(const wchar_t* sessionGuid) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, kKmRemoveFailed, [&]() -> DWORD {
        if (!sessionGuid) return kKmInvalidParameter;
        GUID g;
        if (!CMKeyMgrCommon::WStr2GUID(sessionGuid, g)) return kKmRemoveFailed;
        return QxRemoveSessPwdInKeyMgmtDB(g);
    });
}

extern "C" DWORD QxShrinkKeyMgmtDBFile() {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, kKmShrinkFailed, [&]() -> DWORD {
        StoreHold hold;
        const DWORD vrc = OpenAndValidate(hold, false);
        if (vrc) return vrc;
        return hold.pm->Shrink() == 0 ? 0 : kKmShrinkFailed;
    });
}

extern "C" DWORD QxUpdateAdminAccountInKeyMgmtDB(const wchar_t* user, const wchar_t* password) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, kKmUpdateFailed, [&]() -> DWORD {
        StoreHold hold;
        if (CreatePasswordManagementSmart(&hold.pm, nullptr, nullptr, nullptr) != 0) return kKmCannotOpen;
        return hold.pm->UpdateAdminAccount(user, password) == 0 ? 0 : kKmUpdateFailed;
    });
}

extern "C" DWORD QxGetMultiSessPwdFromKeyMgmtDB(std::vector<SessPwdItem>& items) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, kKmCannotOpen, [&]() -> DWORD {
        StoreHold hold;
        const DWORD vrc = OpenAndValidate(hold, true);
        if (vrc) return vrc;
        for (SessPwdItem& item : items) {
            GUID g;
            if (!CMKeyMgrCommon::WStr2GUID(item.sessionGuid.c_str(), g)) {
                CfLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"Failed to convert string to GUID.");
                continue;
            }
            wchar_t pw[kMultiBufferChars];
            DWORD n = kMultiBufferChars;
            if (hold.pm->GetPassword(g, pw, &n) != 0) {
                CfLog().Log(kLogWarning, kKmNoPassword,
                            L"Unable to find session password in key management database. (Session GUID=[%s])",
                            item.sessionGuid.c_str());
                continue;
            }
            item.password = pw;
            item.found = true;
            plat::WipeSecret(pw, sizeof pw);
            CfLog().Log(kLogInfo, 0, L"Retrive session password by key management. (Session GUID=[%s])",
                        item.sessionGuid.c_str());
        }
        return 0;
    });
}
