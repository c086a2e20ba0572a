// The provider store: every cloud account of the machine in one binary file,
// <Config>\ProviderInformation.xml (the name is historical), and the three
// forms of an account: the in-memory CCloudProviderRecord, the exported
// CloudProviderInfo and the 16,392-byte StoredProviderRecord of the file.
//
// File (little-endian): uint32 count, then per account its token as a counted
// UTF-16LE string (uint32 byte length = 2 x characters + 2, the characters,
// a NUL unit) and its StoredProviderRecord. An empty list is stored by
// deleting the file; a missing file is an empty list.
//
// UserPassword, ProxyPassword and CertificatePassword are stored only in the
// cipher's text form (CCrypto::EncryptString); records in memory hold the
// plain text. Certificate bytes are never stored in the block: they live in
// the file CertificatePath names (<Config>\<token>.pfx).
//
// The store is rewritten as a whole: the new content goes to a temporary file
// beside it, is flushed and renamed over the old one, so a reader (or a crash)
// sees the old or the new store, never a mixture. A store that cannot be read
// whole is refused with 32: nothing read from it is ever written back.
//
// THREAD SAFETY: none of its own; callers hold PROVIDER_MUTEX from before a
// load until after the write that follows it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "CloudGateRecords.h"
#include "CloudObject/CloudProviderRecord.h"

class CGLLog;

// Result codes of the store.
constexpr int kProviderStoreCorrupted = 32;  // "The ProviderInformation.xml file is corrupted."
constexpr int kProviderStoreFailure = 410;

struct StoredProviderRecord {
    uint32_t VendorType;
    char16_t VendorURL[256];
    char16_t UserName[256];
    char16_t UserPassword[1024];  // cipher text form
    char16_t ReservedText1[256];
    char16_t CertificatePassword[256];  // cipher text form
    char16_t ReservedText2[256];
    char16_t VendorPort[254];
    uint32_t ProviderFlags;
    char16_t ProxyServerURL[256];
    char16_t ProxyServerPort[256];
    char16_t ProxyUserName[256];
    char16_t ProxyPassword[1024];  // cipher text form
    char16_t ProxyDomain[256];
    char16_t ContainerName[256];
    char16_t ReservedText3[1024];
    char16_t CertificatePath[1024];
    uint32_t DestinationProperties;
    char16_t Region[256];
    char16_t OwnerName[1024];
};
static_assert(sizeof(StoredProviderRecord) == 16392);
static_assert(offsetof(StoredProviderRecord, UserPassword) == 1028);
static_assert(offsetof(StoredProviderRecord, CertificatePassword) == 3588);
static_assert(offsetof(StoredProviderRecord, ProviderFlags) == 5120);
static_assert(offsetof(StoredProviderRecord, ProxyPassword) == 6660);
static_assert(offsetof(StoredProviderRecord, DestinationProperties) == 13828);
static_assert(offsetof(StoredProviderRecord, OwnerName) == 14344);

struct ProviderListEntry {
    std::wstring token;
    std::unique_ptr<CCloudProviderRecord> record;
};
using ProviderList = std::list<ProviderListEntry>;

// The block of a record whose credentials are already in their text form:
// false when a text does not fit its field (the block is then not complete).
bool ToStoredProvider(const CCloudProviderRecord& record, StoredProviderRecord* block);
void FromStoredProvider(const StoredProviderRecord& block, CCloudProviderRecord* record);
// The exported structure and back; the structure never carries certificate
// bytes out (pointer null, length 0). Texts longer than a field are cut.
void ToProviderRecord(const CloudProviderInfo& info, CCloudProviderRecord* record);
void ToProviderInfo(const CCloudProviderRecord& record, CloudProviderInfo* info);

// <Config>\<name>
std::wstring MakeConfigPath(const std::wstring& name);
std::wstring GetProviderStorePath();

// Writes the whole list as the new store. The list is left unchanged (its
// credentials stay plain). 0; the cipher's code (24, 418) when a credential
// does not encrypt; 410 when a text does not fit its field or the file cannot
// be written (the old store is then kept).
int SerializeProviders(CGLLog* log, const ProviderList& list);
// Appends the stored accounts to the list, credentials decrypted. 0 (also
// for a missing file); 32 when the file is cut or damaged; the cipher's code
// (30, 418) when a credential does not decrypt. On failure the list is
// emptied: nothing of a store read part-way reaches the caller.
int DeSerializeProviders(CGLLog* log, ProviderList* list);
