// The requests of the storage bus and of the trampoline (the layer that reads
// session disk files on the bus's behalf), with their fixed records.
// Little-endian; sizes and offsets as the requests define them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "WinTypes.h"

// Request codes.
constexpr DWORD kBusMount = 0x2A4004;
constexpr DWORD kBusUnplug = 0x2A8008;
constexpr DWORD kBusInquiry = 0x2A0010;
constexpr DWORD kTrampOpenSession = 0x222006;
constexpr DWORD kTrampOpenVhd = 0x22200A;
constexpr DWORD IOCTL_BLOCKSTORE_HBA_TRAMPOLINE_READ_VHD = 0x22200E;
constexpr DWORD kTrampCloseSession = 0x222015;

constexpr uint64_t kNoTrampolineSession = ~uint64_t{0};

struct VDBusDiskSpec {
    uint64_t qwOffset;
    uint64_t qwLength;
    uint32_t dwPathBytes;
    uint32_t Reserved1;
    uint64_t hVhd;
    uint32_t dwDiskNumber;
    uint32_t Reserved2;
    const char16_t* pszPaths;  // NT-form paths, each NUL-ended, then one more NUL
};
static_assert(sizeof(VDBusDiskSpec) == 48);
static_assert(offsetof(VDBusDiskSpec, hVhd) == 24 && offsetof(VDBusDiskSpec, pszPaths) == 40);

struct VDBusMountRequest {
    uint32_t dwSize;
    uint32_t dwVolumeType;
    uint32_t dwDiskSignature;
    uint8_t bNoTrampoline;
    uint8_t bMbrOnly;
    uint8_t bReadOnly;
    uint8_t Reserved;
    uint32_t dwSectorSize;
    uint32_t dwSponsorType;
    uint64_t qwDiskCount;
    VDBusDiskSpec* pDisks;
    uint64_t hSession;
    const char16_t* pszSessionFolder;
    const char16_t* pszVolumeName;
    const char16_t* pszMountName;
    const char16_t* pszCacheFolder;
    GUID VolumeGuid;
};
static_assert(sizeof(VDBusMountRequest) == 96);
static_assert(offsetof(VDBusMountRequest, qwDiskCount) == 24 && offsetof(VDBusMountRequest, hSession) == 40);
static_assert(offsetof(VDBusMountRequest, pszCacheFolder) == 72 && offsetof(VDBusMountRequest, VolumeGuid) == 80);

struct VDBusUnplug {
    uint32_t dwSize;
    uint32_t dwDiskSignature;
    uint8_t Reserved[8];
};
static_assert(sizeof(VDBusUnplug) == 16);

struct VDBusInquiry {
    uint32_t dwSize;
    uint32_t dwSelector;  // 0xFFFFFFFF: all disks
    uint32_t dwCount;
    uint32_t dwFlags;  // 0 in the counting call, 1024 in the listing call
};
static_assert(sizeof(VDBusInquiry) == 16);

struct VDBusDiskEntry {
    char16_t szVolumeName[260];
    char16_t szMountName[260];
    uint32_t dwDiskSignature;
    uint8_t Unread[8];
    char16_t lpSessionFolder[514];
};
static_assert(sizeof(VDBusDiskEntry) == 2080);
static_assert(offsetof(VDBusDiskEntry, szMountName) == 520 && offsetof(VDBusDiskEntry, dwDiskSignature) == 1040);
static_assert(offsetof(VDBusDiskEntry, lpSessionFolder) == 1052);

// The fixed part of the open-session request; the root folder's characters
// follow from 1112, NUL-ended.
struct TrampSessionOpen {
    char16_t UserName[260];
    char16_t Password[260];
    uint32_t dwSessionNumber;
    uint8_t SessionKey[64];
    uint32_t dwPathLength;  // characters, without the terminator
    char16_t szPath[2];
};
static_assert(sizeof(TrampSessionOpen) == 1116);
static_assert(offsetof(TrampSessionOpen, dwSessionNumber) == 1040 && offsetof(TrampSessionOpen, SessionKey) == 1044);
static_assert(offsetof(TrampSessionOpen, dwPathLength) == 1108 && offsetof(TrampSessionOpen, szPath) == 1112);

struct TrampVhdOpen {
    uint64_t hSession;
    uint32_t dwDiskNumber;
    uint32_t Reserved;
};
static_assert(sizeof(TrampVhdOpen) == 16);

struct TrampVhdRead {
    uint64_t hVhd;
    uint64_t qwOffset;
    uint32_t dwLength;
    uint32_t Reserved;
};
static_assert(sizeof(TrampVhdRead) == 24);
