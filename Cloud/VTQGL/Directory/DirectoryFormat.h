// The formats of directories: the entry, the find record through which
// entries reach callers, the directory object image kept in the cloud (and,
// after a failed upload, in a local copy), the 2,068-byte record of a
// directory's record file and the pending directory-upload records.
//
// Directory object image (the cloud object "<path>.dir" and its local copy):
//   0  u32 version, written as 1, not checked when read
//   4  u32 N entries
//   8  N x { u32 L; L bytes UTF-16LE name + NUL; u32 EntryType;
//            u64 FileSize; u64 FileSizeOnCloud }
// Entries are written in ascending name order: ASCII letters folded to
// lower case, then code unit values. An empty directory is 8 bytes.
//
// Record of a directory's record file (CDirectoryObjectEntryDiskCachedData):
//   0     2048 bytes name (at most 1023 units, NUL-terminated, zero-filled)
//   2048  u32 EntryType, 2052 u64 FileSize, 2060 u64 FileSizeOnCloud
//
// Pending directory-upload records:
//   first generation (8,190 bytes): 0 object name (2047 units), 4094 local
//   file (2047 units), 8188 u16 unchanged flag;
//   second generation (8,194 bytes): u16 stamp, the first generation's
//   image, u16 stamp (both stamps equal in a record written whole).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "RecordFiles/SlotRecordFiles.h"
#include "Serialize/FileStream.h"

// Entry names compare case-insensitively: ASCII A to Z as a to z, every other
// code unit by its value.
int CompareEntryNames(const std::wstring& a, const std::wstring& b);
struct EntryNameLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return CompareEntryNames(a, b) < 0; }
};

constexpr uint32_t kEntryTypeDirectory = 0;
constexpr uint32_t kEntryTypeFile = 1;
// The longest entry name a record of the record file holds.
constexpr size_t kMaxEntryNameUnits = 1023;
// The longest object name or local path a pending-upload record holds.
constexpr size_t kMaxPendingNameUnits = 2046;

class CDirectoryObjectEntry {
public:
    CDirectoryObjectEntry() = default;
    CDirectoryObjectEntry(uint32_t type, uint64_t size, uint64_t sizeOnCloud)
        : EntryType(type), FileSize(size), FileSizeOnCloud(sizeOnCloud) {}
    CDirectoryObjectEntry(const CDirectoryObjectEntry&) = default;
    CDirectoryObjectEntry& operator=(const CDirectoryObjectEntry&) = default;

    virtual int32_t Serialize(CFileStream* stream);
    virtual int32_t DeSerialize(CFileStream* stream);
    virtual uint32_t GetSize() { return 20; }
    uint32_t SerializeToBuffer(uint8_t* buffer) const;
    // 20, or 0 when fewer than 20 bytes are available.
    uint32_t DeSerializeFromBuffer(const uint8_t* buffer, size_t available);

    uint32_t EntryType = 0;
    uint64_t FileSize = 0;
    uint64_t FileSizeOnCloud = 0;
};

struct CloudFindData {
    CloudFindData() = default;
    std::wstring name;
    uint64_t FileSize = 0;
    uint64_t FileSizeOnCloud = 0;
    uint32_t EntryType = 0;
};

class CDirectoryObjectEntryDiskCachedData : public IRecord {
public:
    static constexpr uint32_t kNameBytes = 2048;
    static constexpr uint32_t kImageSize = 2068;

    CDirectoryObjectEntryDiskCachedData();
    // The name is cut to 1023 units (callers refuse longer names first).
    CDirectoryObjectEntryDiskCachedData(const std::wstring& name, const CDirectoryObjectEntry& entry);
    virtual ~CDirectoryObjectEntryDiskCachedData() = default;

    uint32_t Serialize(uint8_t* buffer) override;
    uint32_t Deserialize(const uint8_t* buffer) override;
    uint32_t GetSize() override { return kImageSize; }

    std::wstring GetName() const;
    const CDirectoryObjectEntry& GetEntry() const { return m_entry; }

private:
    char16_t m_name[1024];
    CDirectoryObjectEntry m_entry;
};
static_assert(CDirectoryObjectEntryDiskCachedData::kNameBytes + 20 == CDirectoryObjectEntryDiskCachedData::kImageSize);

class CDirectoryObjectMgrDiskCachedData : public IRecord {
public:
    static constexpr uint32_t kNameUnits = 2047;
    static constexpr uint32_t kImageSize = 8190;

    CDirectoryObjectMgrDiskCachedData();
    virtual ~CDirectoryObjectMgrDiskCachedData() = default;

    uint32_t Serialize(uint8_t* buffer) override;
    uint32_t Deserialize(const uint8_t* buffer) override;
    uint32_t GetSize() override { return kImageSize; }

    // Bounded copies (2,046 units and the NUL); callers refuse longer names.
    void SetObjectName(const std::wstring& name);
    void SetLocalFile(const std::wstring& path);
    std::wstring GetObjectName() const;
    std::wstring GetLocalFile() const;
    uint16_t unchanged = 0;

protected:
    char16_t m_objectName[kNameUnits];
    char16_t m_localFile[kNameUnits];
};
static_assert(CDirectoryObjectMgrDiskCachedData::kNameUnits * 2 * 2 + 2 ==
              CDirectoryObjectMgrDiskCachedData::kImageSize);

class CDirectoryObjectMgrDiskCachedData_V2 : public CDirectoryObjectMgrDiskCachedData {
public:
    static constexpr uint32_t kImageSize = CDirectoryObjectMgrDiskCachedData::kImageSize + 4;

    // Both stamps are the low 16 bits of the tick count at construction.
    CDirectoryObjectMgrDiskCachedData_V2();

    uint32_t Serialize(uint8_t* buffer) override;
    uint32_t Deserialize(const uint8_t* buffer) override;
    uint32_t GetSize() override { return kImageSize; }

    bool StampsMatch() const { return m_stamp1 == m_stamp2; }
    uint16_t m_stamp1 = 0;
    uint16_t m_stamp2 = 0;
};
static_assert(CDirectoryObjectMgrDiskCachedData_V2::kImageSize == 8194);

// <ErrorCache folder>\<name>.
std::wstring MakeErrorCacheFilePath(const std::wstring& name);
// "1" or "0".
std::wstring BoolToWString(bool value);
// (parent, name): the text before and after the last backslash; with no
// backslash both are the whole path.
std::pair<std::wstring, std::wstring> SplitParentPath(const std::wstring& path);
