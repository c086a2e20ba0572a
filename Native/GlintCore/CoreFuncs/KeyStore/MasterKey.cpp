#include "KeyStore/MasterKey.h"

#include <cstring>

#include "CryptoLayer.h"
#include "Helpers.h"
#include "HostServices/ProductSettings.h"
#include "Ini.h"
#include "MachineIdentity.h"
#include "Secret.h"
#include "SysFacts.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr DWORD kErrInvalidParameter = 0xA7000057u;
constexpr const wchar_t* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

void WipeBytes(std::vector<BYTE>& v) {
    plat::WipeSecret(v.data(), v.size());
    v.clear();
}

void WipeText(std::wstring& s) {
    plat::WipeSecret(s.data(), s.size() * sizeof(wchar_t));
    s.clear();
}

DWORD TextBytes(const std::wstring& text, BYTE* buffer, DWORD* size) {
    const std::string bytes = plat::ToUtf16LeBytes(text);
    const DWORD needed = static_cast<DWORD>(bytes.size() + 2);
    if (!buffer || *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = 0;
    buffer[bytes.size() + 1] = 0;
    *size = needed;
    return ERROR_SUCCESS;
}

// A CryptoLayer object of the key store: the record 1, 1, 1, 3, 3, 1 and a pass phrase.
ICryptoWrapperInterface* MakeCipher(const std::wstring& passPhrase) {
    CCryptoParam param(1, 1, 1, 3, 3, 1, passPhrase);
    LONG err = 0;
    ICryptoWrapperInterface* cipher = ICryptoWrapFactory::CryptoWrapInstance(param, true, &err);
    if (!param.m_strPassPhrase.empty())
        plat::WipeSecret(param.m_strPassPhrase.data(), param.m_strPassPhrase.size() * sizeof(wchar_t));
    if (!cipher) MasterKeyLog().Log(kLogError, static_cast<DWORD>(err), L"Failed to create crypto instance.");
    return cipher;
}

// The two-call protocol of CryptoLayer: size, then data.
LONG TwoCall(ICryptoWrapperInterface* cipher, bool encrypt, const BYTE* in, DWORD len, std::vector<BYTE>& out,
             const wchar_t* sizeFailure, const wchar_t* dataFailure) {
    DWORD size = 0;
    LONG rc =
        encrypt ? cipher->EncryptData(in, len, nullptr, &size, 1) : cipher->DecryptData(in, len, nullptr, &size, 1);
    if (rc != CRYPTO_E_MORE_DATA && rc != CRYPTO_S_OK) {
        if (sizeFailure) MasterKeyLog().Log(kLogError, static_cast<DWORD>(rc), sizeFailure);
        return rc;
    }
    std::vector<BYTE> buf(size ? size : 1);
    rc = encrypt ? cipher->EncryptData(in, len, buf.data(), &size, 1)
                 : cipher->DecryptData(in, len, buf.data(), &size, 1);
    if (rc != CRYPTO_S_OK) {
        WipeBytes(buf);
        if (dataFailure) MasterKeyLog().Log(kLogError, static_cast<DWORD>(rc), dataFailure);
        return rc;
    }
    buf.resize(size);
    WipeBytes(out);
    out = std::move(buf);
    return 0;
}

}  // namespace

CModuleLog& MasterKeyLog() {
    static CModuleLog* log = new CModuleLog(L"MasterKeyMgr", L"MasterKeyMgr", TRUE);
    return *log;
}

// ---- CMasterKeyGeneratorImp1 --------------------------------------------------------------------

CMasterKeyGeneratorImp1::~CMasterKeyGeneratorImp1() { WipeText(material_); }

DWORD CMasterKeyGeneratorImp1::VolumeGuidPath(std::wstring& path) {
    plat::SystemVolumeIdentity id;
    const DWORD rc = plat::GetSystemVolumeIdentity(&id);
    if (rc) return rc;
    path = id.volumeGuidPath;
    return ERROR_SUCCESS;
}

DWORD CMasterKeyGeneratorImp1::GetVolumeSerialNumber(const wchar_t* volume, DWORD* serial) {
    if (!serial) return ERROR_INVALID_PARAMETER;
    plat::SystemVolumeIdentity id;
    const DWORD rc = plat::GetSystemVolumeIdentity(&id);
    if (rc) return rc;
    if (volume && !plat::EqualsNoCase(volume, id.volumeGuidPath)) return ERROR_NOT_SUPPORTED;
    *serial = id.serialNumber;
    return ERROR_SUCCESS;
}

DWORD CMasterKeyGeneratorImp1::GetVolumeSerialNumberText(std::wstring& text) {
    DWORD serial = 0;
    const DWORD rc = GetVolumeSerialNumber(nullptr, &serial);
    if (rc) return rc;
    text = plat::Format(L"%04X-%04X", serial >> 16, serial & 0xFFFF);
    return ERROR_SUCCESS;
}

DWORD CMasterKeyGeneratorImp1::GetOsInstallDate(DWORD* date) {
    if (!date) return ERROR_INVALID_PARAMETER;
    CRegistry reg;
    DWORD value = 0;
    if (reg.Open(kCurrentVersionKey, HKEY_LOCAL_MACHINE, KEY_READ | KEY_WOW64_64KEY) == ERROR_SUCCESS &&
        reg.QueryDWORD(L"InstallDate", value) == ERROR_SUCCESS) {
        *date = value;
        return ERROR_SUCCESS;
    }
    int64_t seconds = 0;
    const DWORD rc = plat::GetOsInstallTime(&seconds);
    if (rc) return rc;
    *date = static_cast<DWORD>(seconds);
    return ERROR_SUCCESS;
}

DWORD CMasterKeyGeneratorImp1::GetOsInstallDateText(std::wstring& text) {
    DWORD date = 0;
    const DWORD rc = GetOsInstallDate(&date);
    if (rc) return rc;
    const FILETIME ft = plat::UnixTimeToFileTime(date);
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&ft, &st)) return ERROR_INVALID_DATA;
    text =
        plat::Format(L"%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    return ERROR_SUCCESS;
}

DWORD CMasterKeyGeneratorImp1::GetRandomRedundantInfo(GUID* guid) {
    if (!guid) return ERROR_INVALID_PARAMETER;
    NewGuid(*guid);
    return ERROR_SUCCESS;
}

DWORD CMasterKeyGeneratorImp1::GetRandomRedundantInfoText(std::wstring& text) {
    GUID g;
    const DWORD rc = GetRandomRedundantInfo(&g);
    if (rc) return rc;
    text = GuidToBracedUpper(g);
    return ERROR_SUCCESS;
}

DWORD CMasterKeyGeneratorImp1::GetMachinePartText(std::wstring& text) {
    std::wstring volume, serial, date;
    DWORD rc = VolumeGuidPath(volume);
    if (!rc) rc = GetVolumeSerialNumberText(serial);
    if (!rc) rc = GetOsInstallDateText(date);
    if (rc) return rc;
    text = volume + kMasterKeySeparator + serial + kMasterKeySeparator + date;
    return ERROR_SUCCESS;
}

DWORD CMasterKeyGeneratorImp1::GetMaterialText(std::wstring& text) {
    if (material_.empty()) {
        std::wstring machine, random;
        DWORD rc = GetMachinePartText(machine);
        if (!rc) rc = GetRandomRedundantInfoText(random);
        if (rc) return rc;
        material_ = machine + kMasterKeySeparator + random;
    }
    text = material_;
    return ERROR_SUCCESS;
}

DWORD CMasterKeyGeneratorImp1::GetMaterialBytes(BYTE* buffer, DWORD* size) {
    if (!size) return kErrInvalidParameter;
    std::wstring text;
    const DWORD rc = GetMaterialText(text);
    if (rc) return rc;
    const DWORD r = TextBytes(text, buffer, size);
    WipeText(text);
    return r;
}

DWORD CMasterKeyGeneratorImp1::GetMachinePartBytes(BYTE* buffer, DWORD* size) {
    if (!size) return kErrInvalidParameter;
    std::wstring text;
    const DWORD rc = GetMachinePartText(text);
    if (rc) return rc;
    return TextBytes(text, buffer, size);
}

bool CMasterKeyGeneratorImp1::CompareMachinePart(const BYTE* bytes, DWORD size) {
    std::wstring text;
    if (!bytes || GetMachinePartText(text) != ERROR_SUCCESS) return false;
    const std::string part = plat::ToUtf16LeBytes(text);
    return size >= part.size() && std::memcmp(bytes, part.data(), part.size()) == 0;
}

// ---- CMasterKeyManager -----------------------------------------------------------------------

CMasterKeyManager::CMasterKeyManager(const std::wstring& user, const std::wstring& password)
    : generator_(new CMasterKeyGeneratorImp1), user_(user), password_(password) {
    iniPath_ = GetConfigurationFilePath(L"KeyMgmt.ini", nullptr);
}

CMasterKeyManager::~CMasterKeyManager() {
    {
        std::lock_guard<std::mutex> g(cs_);
        if (masterCipher_) ICryptoWrapFactory::ReleaseCryptoWrapInstance(&masterCipher_);
    }
    WipeBytes(plainKey_);
    WipeText(password_);
}

std::wstring CMasterKeyManager::GetAccountKeyStr() {
    static const wchar_t* const fn = L"CMasterKeyManager::GetAccountKeyStr";
    const std::wstring value = plat::GetPrivateProfileString(L"Common", L"CaseSensitive", L"", iniPath_);
    if (!value.empty())
        MasterKeyLog().Log(kLogDetail, 0, L"Config string %s. (%s\\%s in file %s)", value.c_str(), L"CaseSensitive",
                           L"Common", iniPath_.c_str());
    else
        MasterKeyLog().Log(kLogDetail, 0, L"Failed to get config string. (%s\\%s in file %s)", L"CaseSensitive",
                           L"Common", iniPath_.c_str());
    const bool caseSensitive = WStrToInt64(value) != 0;
    std::wstring user = user_;
    if (!caseSensitive) {
        for (wchar_t& c : user) {
            if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
        }
    }
    MasterKeyLog().Log(kLogVerbose, 0, L"%sAccount key string: %s******.", fn, user.c_str());
    return user + password_;
}

LONG CMasterKeyManager::MakeMasterCipher() {
    // The pass phrase is the material text up to its terminator.
    std::wstring text = plat::FromUtf16LeBytes(plainKey_.data(), plainKey_.size());
    const size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos) text.resize(nul);
    ICryptoWrapperInterface* cipher = MakeCipher(text);
    WipeText(text);
    if (!cipher) return -7;
    std::lock_guard<std::mutex> g(cs_);
    if (masterCipher_) ICryptoWrapFactory::ReleaseCryptoWrapInstance(&masterCipher_);
    masterCipher_ = cipher;
    return 0;
}

LONG CMasterKeyManager::Protect(std::vector<BYTE>& out) {
    std::wstring key = GetAccountKeyStr();
    ICryptoWrapperInterface* account = MakeCipher(key);
    WipeText(key);
    if (!account) return -7;
    const LONG rc = TwoCall(account, true, plainKey_.data(), static_cast<DWORD>(plainKey_.size()), out,
                            L"Failed to get encrypted master key size.", L"Failed to encrypt master key.");
    ICryptoWrapFactory::ReleaseCryptoWrapInstance(&account);
    return rc ? -7 : 0;
}

LONG CMasterKeyManager::Generate() {
    DWORD size = 0;
    DWORD rc = generator_->GetMaterialBytes(nullptr, &size);
    if (rc != ERROR_MORE_DATA) {
        MasterKeyLog().Log(kLogError, rc, L"Failed to get master key size.");
        return -7;
    }
    std::vector<BYTE> material(size);
    rc = generator_->GetMaterialBytes(material.data(), &size);
    if (rc) {
        MasterKeyLog().Log(kLogError, rc, L"Failed to generate master key size.");
        return -7;
    }
    WipeBytes(plainKey_);
    plainKey_ = std::move(material);
    std::vector<BYTE> protectedKey;
    if (Protect(protectedKey) != 0) return -7;
    protectedKey_ = std::move(protectedKey);
    return MakeMasterCipher();
}

LONG CMasterKeyManager::RetriveMasterKey(const std::vector<BYTE>& protectedKey) {
    std::vector<BYTE> copy = protectedKey;
    std::wstring key = GetAccountKeyStr();
    ICryptoWrapperInterface* account = MakeCipher(key);
    WipeText(key);
    if (!account) return -7;
    std::vector<BYTE> plain;
    const LONG rc = TwoCall(account, false, copy.data(), static_cast<DWORD>(copy.size()), plain,
                            L"Failed to get decrypted master key size.", L"Failed to decrypt master key.");
    ICryptoWrapFactory::ReleaseCryptoWrapInstance(&account);
    if (rc) return -7;
    WipeBytes(plainKey_);
    plainKey_ = std::move(plain);
    protectedKey_ = std::move(copy);
    return MakeMasterCipher();
}

LONG CMasterKeyManager::AssignAdminAcount(const std::wstring& user, const std::wstring& password,
                                          std::vector<BYTE>& protectedKey) {
    static const wchar_t* const fn = L"CMasterKeyManager::AssignAdminAcount";
    LONG rc = RetriveMasterKey(protectedKey);
    if (rc) {
        MasterKeyLog().Log(kLogError, static_cast<DWORD>(rc), L"[%s] Failed to retrive master key.", fn);
        return rc;
    }
    WipeText(password_);
    user_ = user;
    password_ = password;
    std::vector<BYTE> out;
    rc = Protect(out);
    if (rc) return rc;
    protectedKey = out;
    protectedKey_ = std::move(out);
    return MakeMasterCipher();
}

LONG CMasterKeyManager::CheckMachinePart() {
    return generator_->CompareMachinePart(plainKey_.data(), static_cast<DWORD>(plainKey_.size())) ? 0 : -8;
}

LONG CMasterKeyManager::EncryptWithMasterKey(std::vector<BYTE>& out, const BYTE* data, DWORD length) {
    std::lock_guard<std::mutex> g(cs_);
    if (!masterCipher_) return kErrNoMasterKeyCipher;
    return TwoCall(masterCipher_, true, data, length, out, nullptr, nullptr);
}

LONG CMasterKeyManager::DecryptWithMasterKey(std::vector<BYTE>& out, const BYTE* data, DWORD length) {
    std::lock_guard<std::mutex> g(cs_);
    if (!masterCipher_) return kErrNoMasterKeyCipher;
    return TwoCall(masterCipher_, false, data, length, out, nullptr, nullptr);
}
