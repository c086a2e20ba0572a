#include "Providers/ProviderStore.h"

#include <cstring>

#include "Coding.h"
#include "Crypto/Crypto.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Helpers/FixedText.h"
#include "Log/GLLog.h"
#include "Secret.h"
#include "Text.h"

namespace {

constexpr const wchar_t* kStoreFileName = L"ProviderInformation.xml";
// A token is a caller's short name; longer counted strings are damage.
constexpr uint32_t kMaxTokenBytes = 2 * 4096 + 2;

template <size_t N>
bool Put(const std::wstring& text, char16_t (&field)[N]) {
    return plat::ToU16Field(text, field, N);
}

void LogAlways(CGLLog* log, const std::wstring& text) {
    if (log) log->LogAlways(text);
}
void LogDetail(CGLLog* log, const std::wstring& text) {
    if (log) log->LogDebug(text);
}

// The three credentials of a record, in the order they are stored.
std::wstring* Credential(CCloudProviderRecord& record, int i) {
    switch (i) {
        case 0:
            return &record.UserPassword;
        case 1:
            return &record.ProxyPassword;
        default:
            return &record.CertificatePassword;
    }
}

// Each text of a record beside its fixed array in a stored block or in the
// exported structure (both name them alike).
template <class Record, class Fixed, class Visit>
void ForEachProviderText(Record& record, Fixed& fixed, Visit visit) {
    visit(record.VendorURL, fixed.VendorURL);
    visit(record.UserName, fixed.UserName);
    visit(record.UserPassword, fixed.UserPassword);
    visit(record.ReservedText1, fixed.ReservedText1);
    visit(record.CertificatePassword, fixed.CertificatePassword);
    visit(record.ReservedText2, fixed.ReservedText2);
    visit(record.VendorPort, fixed.VendorPort);
    visit(record.ProxyServerURL, fixed.ProxyServerURL);
    visit(record.ProxyServerPort, fixed.ProxyServerPort);
    visit(record.ProxyUserName, fixed.ProxyUserName);
    visit(record.ProxyPassword, fixed.ProxyPassword);
    visit(record.ProxyDomain, fixed.ProxyDomain);
    visit(record.ContainerName, fixed.ContainerName);
    visit(record.ReservedText3, fixed.ReservedText3);
    visit(record.CertificatePath, fixed.CertificatePath);
    visit(record.Region, fixed.Region);
    visit(record.OwnerName, fixed.OwnerName);
}

// The record's texts read from the fixed arrays of a block or structure.
template <class Fixed>
void GetProviderTexts(const Fixed& fixed, CCloudProviderRecord* record) {
    ForEachProviderText(*record, fixed, [](std::wstring& text, const auto& field) { text = GetFixedText(field); });
}

}  // namespace

bool ToStoredProvider(const CCloudProviderRecord& record, StoredProviderRecord* block) {
    std::memset(block, 0, sizeof *block);
    block->VendorType = static_cast<uint32_t>(record.VendorType);
    block->ProviderFlags = record.ProviderFlags;
    block->DestinationProperties = record.DestinationProperties;
    bool ok = true;
    ForEachProviderText(record, *block, [&ok](const std::wstring& text, auto& field) { ok &= Put(text, field); });
    return ok;
}

void FromStoredProvider(const StoredProviderRecord& block, CCloudProviderRecord* record) {
    record->VendorType = static_cast<int32_t>(block.VendorType);
    GetProviderTexts(block, record);
    record->CertificateData = nullptr;
    record->CertificateDataLength = 0;
    record->ProviderFlags = block.ProviderFlags;
    record->DestinationProperties = block.DestinationProperties;
}

void ToProviderRecord(const CloudProviderInfo& info, CCloudProviderRecord* record) {
    record->VendorType = info.VendorType;
    GetProviderTexts(info, record);
    record->CertificateData = info.CertificateData;
    record->CertificateDataLength = info.CertificateDataLength;
    record->ProviderFlags = info.ProviderFlags;
    record->DestinationProperties = info.DestinationProperties;
}

void ToProviderInfo(const CCloudProviderRecord& record, CloudProviderInfo* info) {
    std::memset(static_cast<void*>(info), 0, sizeof *info);
    info->VendorType = record.VendorType;
    ForEachProviderText(record, *info, [](const std::wstring& text, auto& field) { PutFixedText(text, field); });
    info->CertificateData = nullptr;
    info->CertificateDataLength = 0;
    info->ProviderFlags = record.ProviderFlags;
    info->DestinationProperties = record.DestinationProperties;
}

std::wstring MakeConfigPath(const std::wstring& name) {
    return CCloudGlobals::InFolder(CCloudGlobals::GetInstance()->GetConfigFolder(), name);
}

std::wstring GetProviderStorePath() { return MakeConfigPath(kStoreFileName); }

int SerializeProviders(CGLLog* log, const ProviderList& list) {
    const std::wstring path = GetProviderStorePath();
    if (list.empty()) {
        DWORD rc = plat::Fs().Delete(path);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) {
            LogAlways(log, L"Unable to delete the file " + path + L" Error:" + std::to_wstring(rc));
            return kProviderStoreFailure;
        }
        return 0;
    }
    LogDetail(log, L"SerializeProviders");
    // The new store is built in memory and replaces the old one as a whole.
    std::string bytes;
    struct Wipe {
        std::string& bytes;
        ~Wipe() { plat::WipeSecret(bytes); }
    } wipe{bytes};
    bytes.resize(4);
    plat::StoreLe<uint32_t>(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(list.size()));
    auto block = std::make_unique<StoredProviderRecord>();
    CCredentialCipher cipher(log);
    for (const ProviderListEntry& entry : list) {
        CCloudProviderRecord stored = *entry.record;
        int rc = 0;
        for (int i = 0; i < 3 && rc == 0; ++i) {
            std::wstring* credential = Credential(stored, i);
            std::wstring text;
            rc = cipher.Encrypt(*credential, &text);
            plat::WipeSecret(*credential);
            *credential = std::move(text);
        }
        if (rc != 0) {
            LogAlways(log, L"Unable to Serialize: a credential could not be encrypted. Error:" + std::to_wstring(rc));
            return rc;
        }
        bool fits = ToStoredProvider(stored, block.get());
        if (!fits) {
            plat::WipeSecret(block.get(), sizeof *block);
            LogAlways(log, L"Unable to Serialize: a text of " + entry.token + L" does not fit its field");
            return kProviderStoreFailure;
        }
        std::string token = plat::ToUtf16LeBytes(entry.token);
        token.append(2, '\0');
        uint8_t length[4];
        plat::StoreLe<uint32_t>(length, static_cast<uint32_t>(token.size()));
        bytes.append(reinterpret_cast<const char*>(length), 4);
        bytes += token;
        bytes.append(reinterpret_cast<const char*>(block.get()), sizeof *block);
        plat::WipeSecret(block.get(), sizeof *block);
    }
    DWORD rc = plat::WriteFileAtomic(path, bytes, 0600);
    if (rc != ERROR_SUCCESS) {
        LogAlways(log, L"Unable to Serialize " + path + L" Error:" + std::to_wstring(rc));
        return kProviderStoreFailure;
    }
    return 0;
}

int DeSerializeProviders(CGLLog* log, ProviderList* list) {
    LogDetail(log, L"DeSerializeProviders");
    std::string bytes;
    DWORD rc = plat::ReadWholeFile(GetProviderStorePath(), &bytes);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return 0;
    struct Wipe {
        std::string& bytes;
        ~Wipe() { plat::WipeSecret(bytes); }
    } wipe{bytes};
    if (rc != ERROR_SUCCESS) {
        LogAlways(log, L"Unable to open the file " + GetProviderStorePath() + L" Error:" + std::to_wstring(rc));
        return kProviderStoreFailure;
    }
    if (bytes.empty()) return 0;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t size = bytes.size();
    ProviderList read;
    auto corrupted = [&](const wchar_t* what) {
        LogAlways(log, std::wstring(what) + L" The ProviderInformation.xml file is corrupted.");
        return kProviderStoreCorrupted;
    };
    if (size < 4) return corrupted(L"Unable to DeSerialize the count.");
    const uint32_t count = plat::LoadLe<uint32_t>(data);
    size_t at = 4;
    auto block = std::make_unique<StoredProviderRecord>();
    for (uint32_t i = 0; i < count; ++i) {
        if (size - at < 4) return corrupted(L"Unable to DeSerialize VendorName");
        const uint32_t length = plat::LoadLe<uint32_t>(data + at);
        at += 4;
        if (length < 2 || length % 2 != 0 || length > kMaxTokenBytes || size - at < length ||
            data[at + length - 1] != 0 || data[at + length - 2] != 0)
            return corrupted(L"Unable to DeSerialize VendorName");
        ProviderListEntry entry;
        entry.token = plat::FromUtf16LeBytes(data + at, length - 2);
        at += length;
        if (size - at < sizeof(StoredProviderRecord)) return corrupted(L"Unable to DeSerialize cve with error:");
        std::memcpy(static_cast<void*>(block.get()), data + at, sizeof *block);
        at += sizeof *block;
        entry.record = std::make_unique<CCloudProviderRecord>();
        FromStoredProvider(*block, entry.record.get());
        plat::WipeSecret(block.get(), sizeof *block);
        read.push_back(std::move(entry));
    }
    if (at != size) return corrupted(L"Unexpected bytes after the last account.");
    CCredentialCipher cipher(log);
    for (ProviderListEntry& entry : read) {
        for (int i = 0; i < 3; ++i) {
            std::wstring* credential = Credential(*entry.record, i);
            std::wstring plain;
            int code = cipher.Decrypt(*credential, &plain);
            if (code != 0) {
                LogAlways(log,
                          L"Unable to decrypt a credential of " + entry.token + L" Error:" + std::to_wstring(code));
                return code;
            }
            *credential = std::move(plain);
        }
    }
    list->splice(list->end(), read);
    return 0;
}
