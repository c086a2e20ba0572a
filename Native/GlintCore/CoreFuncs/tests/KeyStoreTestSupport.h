// A private installation for the key store tests: the install path points at
// a temporary folder with its "Configuration" folder, and a service account
// is stored (the key store needs only its name and password, not a logon).
#pragma once

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "Files.h"
#include "HostServices/ServiceAccount.h"
#include "KeyStore/PasswordManagement.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

namespace nox_test {

struct KeyStoreInstall {
    std::string install;  // host folder
    std::wstring store;   // the store path as the engine names it

    KeyStoreInstall() {
        install = MakeTempFolder("install");
        ::mkdir((install + "/Configuration").c_str(), 0700);
        plat::RegKey k;
        k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\InstallPath");
        plat::RegSetString(k.get(), L"Path", plat::FromUtf8(install));
        store = plat::FromUtf8(install) + L"\\Configuration\\NoxKM.dat";
        SetAccount(L"svc", L"Svc-pw1");
    }
    static void SetAccount(const std::wstring& user, const std::wstring& password) {
        QxSrvConfig cfg;
        cfg.SaveAdminAccount(user, password);
    }
    std::string HostPath(const std::string& suffix = "") const { return install + "/Configuration/NoxKM.dat" + suffix; }
    std::string Bytes(const std::string& suffix = "") const {
        std::string b;
        (void)plat::ReadWholeFile(plat::FromUtf8(HostPath(suffix)), &b);  // a missing file reads as empty
        return b;
    }
    bool Exists(const std::string& suffix = "") const {
        struct stat st;
        return ::stat(HostPath(suffix).c_str(), &st) == 0;
    }
};

inline GUID TestGuid(unsigned n) {
    GUID g{};
    g.Data1 = 0x5E550000u + n;
    g.Data2 = 0x1234;
    g.Data3 = 0x5678;
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(0xA0 + i + n);
    return g;
}

inline std::wstring TestPassword(unsigned n) { return L"pw-" + std::to_wstring(n) + L"-\u00e9"; }

// Stores the test password of session n through the export: its result.
inline DWORD AddTestPassword(unsigned n) {
    const std::wstring pw = TestPassword(n);
    return QxAddSessPwdIntoKeyMgmtDB(TestGuid(n), pw.c_str(), static_cast<DWORD>(pw.size()));
}

// The user name of the stored service account.
inline std::wstring StoredUser() {
    std::wstring u, p;
    QxGetAdminAccount(u, p);
    return u;
}

// The password of a session through the export; empty when it has none.
inline std::wstring StoredPassword(const GUID& g, DWORD* rcOut = nullptr) {
    wchar_t buf[64] = {};
    DWORD size = 64;
    const DWORD rc = QxGetSessPwdFromKeyMgmtDB(buf, &size, g);
    if (rcOut) *rcOut = rc;
    return rc == 0 ? std::wstring(buf) : std::wstring();
}

// The GUIDs of a store's live records, opened under the stored account.
inline bool LiveRecords(std::set<uint32_t>* live, LONG* openError = nullptr) {
    IPasswordManagement* pm = nullptr;
    if (CreatePasswordManagementSmart(&pm, nullptr, nullptr, nullptr) != 0) return false;
    struct Collect : IPasswordEnumCallback {
        std::set<uint32_t>* out;
        bool passwordsRight = true;
        void OnPassword(const GUID& g, const wchar_t* pw) override {
            out->insert(g.Data1 - 0x5E550000u);
            if (pw != TestPassword(g.Data1 - 0x5E550000u)) passwordsRight = false;
        }
    } c;
    c.out = live;
    live->clear();
    pm->EnumPasswords(&c);
    pm->Release();
    (void)openError;
    return c.passwordsRight;
}

}  // namespace nox_test
