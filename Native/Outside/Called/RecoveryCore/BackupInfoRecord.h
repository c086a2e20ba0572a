// BackupInfoRecord: the in-memory form of one session's information file
// "BackupInfo.XML" (and of the backup history files, which share its form).
// Every engine library reads and changes sessions through this record; only
// RecoveryCore turns it into the file and back (RecoveryCore.h).
//
// A plain value type: it owns all its memory, copies member by member and
// never throws on its own (a copy may throw std::bad_alloc like any string).
// Each part follows one element of the file; the comments name the element or
// attribute a field comes from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Attributes of <ServerInfo>.
struct BackupInfoServerInfo {
    std::wstring HostName;      // HostName
    std::wstring CPU;           // CPU: processor architecture text ("AMD64", "X86")
    std::wstring OS;            // OS
    std::wstring Extra;         // not in the file; no operation reads or sets it, copies carry it
    std::wstring BootFirmware;  // BootFirmware

    bool operator==(const BackupInfoServerInfo&) const = default;
};

// Texts of the child elements of <TimeStamp>.
struct BackupInfoTimeStamp {
    std::wstring Date;      // Date: "%.4d-%.2d-%.2d" (UTC)
    std::wstring Time;      // Time: "%.2d:%.2d:%.2d"
    std::wstring CopyDate;  // CopyDate: carried, not interpreted
    std::wstring CopyTime;  // CopyTime: carried, not interpreted

    bool operator==(const BackupInfoTimeStamp&) const = default;
};

// <BackupStatus>.
struct BackupInfoStatus {
    uint32_t StatusNo = 0;  // not in the file; nothing interprets it
    std::wstring Status;    // Status: "Finished", "Active", "Crashed", ...

    bool operator==(const BackupInfoStatus&) const = default;
};

// One <RootItem> of <BackupDetail>: a backed-up volume or application item.
struct BackupInfoRootItem {
    std::wstring Type;  // "Volume" for a volume (compared without case)
    std::wstring DisplayName;
    std::wstring MountPoints;      // mount points separated by ";"
    std::wstring GUID;             // volume GUID path, or an application writer's name
    std::wstring VolumeDataSizeB;  // decimal text
    std::wstring SubSessNo;        // decimal text
    std::wstring CatalogFile;      // a catalog file name, "$FAILED$", "$DISABLED$" or empty
    uint32_t IsBootVolume = 0;     // 1 when the attribute is "TRUE" in any case
    uint32_t IsSystemVolume = 0;   // 1 when the attribute is "TRUE" in any case

    bool operator==(const BackupInfoRootItem&) const = default;
};

// One <PartItem> of <BackupDetail>: a partition.
struct BackupInfoPartItem {
    uint32_t IsSystemVolume = 0;  // 1 when the attribute is "TRUE" in any case
    std::wstring DosDeviceName;
    std::wstring GUID;
    std::wstring DiskNo;
    std::wstring DiskSignature;
    std::wstring Offset;
    std::wstring Size;

    bool operator==(const BackupInfoPartItem&) const = default;
};

// <BackupDetail>: what was backed up and how. Strings are attribute texts.
struct BackupInfoItem {
    std::wstring ID;     // the session's identifier (its number in decimal)
    std::wstring JobID;  // "%u"
    std::wstring SessGuid;
    std::wstring BackupType;     // "Full", "Incremental", "Resync" (compared without case)
    uint32_t IsFullMachine = 0;  // 1 when the attribute is "TRUE" in any case
    std::wstring CompressType;   // decimal text, 0 = no compression
    std::wstring DataSizeKB;
    std::wstring TransferDataSizeKB;
    std::wstring CatalogSizeB;
    std::wstring EncryptType;              // decimal text: (library << 16) | algorithm
    std::wstring EncryptPasswordHash;      // hexadecimal text, compared without case
    uint64_t TotalRawDataSizeWritten = 0;  // 0 when the attribute is absent
    std::wstring BackupDest;
    uint32_t BMRFlag = 0xFFFFFFFFu;             // 0 when a read file lacks the attribute
    uint32_t BackupSetFlag = 0;                 // attribute BackupSetFlag, 0 when absent
    std::vector<BackupInfoRootItem> RootItems;  // in file order
    std::vector<BackupInfoPartItem> PartItems;  // in file order

    bool operator==(const BackupInfoItem&) const = default;
};

// Root element <BackupInfo Version="2.1">.
struct BackupInfoRecord {
    std::wstring Version;     // "%d.%d" of major and minor version
    std::wstring BackupName;  // text of <BackupName>
    BackupInfoServerInfo ServerInfo;
    BackupInfoTimeStamp TimeStamp;
    BackupInfoStatus BackupStatus;
    BackupInfoItem BackupDetail;

    bool operator==(const BackupInfoRecord&) const = default;
};
