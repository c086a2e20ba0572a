// "BackupDev.sig", the signature file that marks a folder as a backup
// destination and links it to the destinations before and after it.
//
// Layout (little-endian):
//   0                 40              header QORGLINT_DEV_HEADER
//   40                prevEntrySize   Prev entry (absent when the size is 0)
//   40+prevEntrySize  nextEntrySize   Next entry (absent when the size is 0)
// Bytes behind the Next entry mean nothing.
//
// Entry QORGLINT_DEV_ENTRY (variable size = 36 + the four sizes):
//   0   16  linkedDestGuid  destGuid of the folder the entry points to
//   16  4   driveType       drive type of the linked path as the user gave it
//   20  4   pathBytes       UTF-16 path with its terminator (volume-GUID form)
//   24  4   domainBytes     enciphered domain (QxEncryptData blob), 0 = none
//   28  4   userBytes       enciphered user name
//   32  4   passwordBytes   enciphered password
//   36  ... path, domain, user, password in that order
#pragma once

#include <cstdint>

#include "Errors.h"
#include "WinTypes.h"

inline constexpr const wchar_t* kDevSigFileName = L"BackupDev.sig";

// {D37762C6-C750-4E34-873F-FBFDA4BAD9D5}: bytes C6 62 77 D3 50 C7 34 4E 87 3F FB FD A4 BA D9 D5.
inline constexpr GUID kDevSigKindGuid = {0xD37762C6, 0xC750, 0x4E34, {0x87, 0x3F, 0xFB, 0xFD, 0xA4, 0xBA, 0xD9, 0xD5}};

struct QORGLINT_DEV_HEADER {
    GUID kindGuid;
    GUID destGuid;
    uint32_t prevEntrySize;
    uint32_t nextEntrySize;
};
static_assert(sizeof(QORGLINT_DEV_HEADER) == 40);

struct QORGLINT_DEV_ENTRY {
    GUID linkedDestGuid;
    uint32_t driveType;
    uint32_t pathBytes;
    uint32_t domainBytes;
    uint32_t userBytes;
    uint32_t passwordBytes;
    // followed by the path and the three cipher blocks
};
static_assert(sizeof(QORGLINT_DEV_ENTRY) == 36);

constexpr DWORD kDevSigHeaderSize = sizeof(QORGLINT_DEV_HEADER);
constexpr DWORD kDevEntryFixedSize = sizeof(QORGLINT_DEV_ENTRY);

// Codes of the signature operations.
constexpr DWORD kDevErrNotSignature = ERROR_NO_MATCH;      // the kind GUID is not the signature's
constexpr DWORD kDevErrGuidCreation = 10;                  // a new destination GUID could not be made
constexpr DWORD kDevErrEncryption = 6000;                  // ERROR_ENCRYPTION_FAILED: a credential was not enciphered
constexpr DWORD kDevErrDecryption = 6001;                  // ERROR_DECRYPTION_FAILED
constexpr DWORD QXERR_FORMER_DEST_NO_SIG = 0xE0000003;     // the former folder has no valid signature
constexpr DWORD QXERR_DEST_ALREADY_IN_CHAIN = 0xE00000B7;  // the folder is linked and takes no new backups

// Activity messages of the device object.
constexpr DWORD kActivityDestInChain = 7171;     // severity 2
constexpr DWORD kActivityDestHasBackups = 7186;  // severity 1
