// The master key of the session key store. Its material is this machine's
// identity plus a random GUID:
//   <system volume GUID path> | <volume serial "XXXX-XXXX"> | <OS installation
//   time "YYYY-MM-DD hh:mm:ss"> | <random GUID, braced upper case>
// as UTF-16 with its terminating zero. The first three parts (the machine
// part) are computed again at every check, to notice a store copied from or
// left behind by another OS installation. The material never leaves memory in
// plain: the store keeps it encrypted under the account key (the service
// account's user name and password, see GetAccountKeyStr).
//
// The installation time is taken as UTC, not as local time, so that a change
// of the machine's time zone does not make the store look foreign.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ModuleLog.h"
#include "WinTypes.h"

class ICryptoWrapperInterface;

// The separator between the parts of the material.
constexpr wchar_t kMasterKeySeparator = L'|';
// CMasterKeyManager's answer when it has no master-key cipher object.
constexpr LONG kErrNoMasterKeyCipher = static_cast<LONG>(0xA7004E21u);

// The key store's own log ("MasterKeyMgr"), for the master-key lines.
CModuleLog& MasterKeyLog();

class IMasterKeyGeneratorInterFace {
public:
    virtual DWORD GetMaterialText(std::wstring& text) = 0;
    // Needs text length x 2 + 2 bytes; 234 with *size set when buffer is null or short.
    virtual DWORD GetMaterialBytes(BYTE* buffer, DWORD* size) = 0;
    // True when the bytes begin with this machine's part.
    virtual bool CompareMachinePart(const BYTE* bytes, DWORD size) = 0;
    virtual DWORD GetOsInstallDate(DWORD* date) = 0;
    virtual DWORD GetOsInstallDateText(std::wstring& text) = 0;
    // Of the given volume, or of the system volume for null.
    virtual DWORD GetVolumeSerialNumber(const wchar_t* volume, DWORD* serial) = 0;
    virtual DWORD GetVolumeSerialNumberText(std::wstring& text) = 0;
    virtual DWORD GetRandomRedundantInfo(GUID* guid) = 0;
    virtual DWORD GetRandomRedundantInfoText(std::wstring& text) = 0;
    virtual DWORD GetMachinePartText(std::wstring& text) = 0;
    // Like GetMaterialBytes; 0xA7000057 for a null size pointer.
    virtual DWORD GetMachinePartBytes(BYTE* buffer, DWORD* size) = 0;
    virtual ~IMasterKeyGeneratorInterFace() = default;
};

class CMasterKeyGeneratorImp1 : public IMasterKeyGeneratorInterFace {
public:
    DWORD GetMaterialText(std::wstring& text) override;
    DWORD GetMaterialBytes(BYTE* buffer, DWORD* size) override;
    bool CompareMachinePart(const BYTE* bytes, DWORD size) override;
    DWORD GetOsInstallDate(DWORD* date) override;
    DWORD GetOsInstallDateText(std::wstring& text) override;
    DWORD GetVolumeSerialNumber(const wchar_t* volume, DWORD* serial) override;
    DWORD GetVolumeSerialNumberText(std::wstring& text) override;
    DWORD GetRandomRedundantInfo(GUID* guid) override;
    DWORD GetRandomRedundantInfoText(std::wstring& text) override;
    DWORD GetMachinePartText(std::wstring& text) override;
    DWORD GetMachinePartBytes(BYTE* buffer, DWORD* size) override;
    ~CMasterKeyGeneratorImp1() override;

private:
    DWORD VolumeGuidPath(std::wstring& path);
    std::wstring material_;  // made once per generator
};

// Owns the master key of one open store and the cipher objects made from it.
class CMasterKeyManager {
public:
    CMasterKeyManager(const std::wstring& user, const std::wstring& password);
    virtual ~CMasterKeyManager();
    CMasterKeyManager(const CMasterKeyManager&) = delete;
    CMasterKeyManager& operator=(const CMasterKeyManager&) = delete;

    // Encrypts / decrypts with the master key (the sealed form of CryptoLayer).
    virtual LONG EncryptWithMasterKey(std::vector<BYTE>& out, const BYTE* data, DWORD length);
    virtual LONG DecryptWithMasterKey(std::vector<BYTE>& out, const BYTE* data, DWORD length);

    // A new master key, protected under the account. 0 or -7.
    LONG Generate();
    // Recovers the master key from its protected form under the account. 0 or -7.
    LONG RetriveMasterKey(const std::vector<BYTE>& protectedKey);
    // Protects the master key (recovered under the current account) for a new
    // account: protectedKey in: the current form, out: the new one. The manager
    // then belongs to the new account.
    LONG AssignAdminAcount(const std::wstring& user, const std::wstring& password, std::vector<BYTE>& protectedKey);
    // The user name (ASCII letters upper-cased unless KeyMgmt.ini [Common]
    // CaseSensitive is a non-zero number) followed by the password.
    std::wstring GetAccountKeyStr();
    // 0 when the plain master key begins with this machine's part, else -8.
    LONG CheckMachinePart();

    const std::vector<BYTE>& ProtectedKey() const { return protectedKey_; }

private:
    LONG MakeMasterCipher();
    LONG Protect(std::vector<BYTE>& out);

    std::unique_ptr<IMasterKeyGeneratorInterFace> generator_;
    ICryptoWrapperInterface* masterCipher_ = nullptr;
    std::wstring user_;
    std::wstring password_;
    std::mutex cs_;
    std::vector<BYTE> plainKey_;  // the material as UTF-16LE with its terminator
    std::vector<BYTE> protectedKey_;
    std::wstring iniPath_;
};
