// The ".meta" image of a cloud file: its size, chunk size, options and one
// entry per stored chunk. Little-endian, strings as u32 byte length (with
// the NUL) and UTF-16LE text, no padding.
//
//   u32 version (1, 2 or 3)
//   V3: u32 pre-header marker 0xB2B2B2B2
//   header V1 (28 bytes):  u64 FileSize, u64 FileSizeOnCloud, u32 ChunkSize,
//                          u32 HeaderFlags (1 compressed, 2 encrypted),
//                          u32 CompressionLevel
//   header V2 = V1, then:  string PasswordHash, u8 AlgType, u8 CryptoApiType,
//                          256 reserved bytes (zero)
//   header V3 = V2, then:  string ChunkNamePrefix
//   u32 entry count N; N x (u32 chunk number, entry) in ascending chunk order
//   entry:                 string ObjectName (empty in V3), u32 DataOffset,
//                          u32 DataLength, u32 StoredSize
//   V3: u32 trailer marker 0x2B2B2B2B
//
// Buffer forms answer the bytes they used; a reader answers 0 when the
// buffer holds too few bytes (a cut or damaged image) and never reads past
// it. Stream forms answer 0, the first failing primitive's result, or -555.
#pragma once

#include <cstdint>
#include <string>

#include "Serialize/Serialization.h"

constexpr uint32_t kHeaderFlagCompressed = 0x1;
constexpr uint32_t kHeaderFlagEncrypted = 0x2;
constexpr int kMetaStreamException = -555;

class CINodeMetadataHeader_V1 {
public:
    virtual ~CINodeMetadataHeader_V1() = default;
    virtual size_t SerializeToBuffer(uint8_t* destination);
    virtual int WriteToFile(CFileStream* stream);
    virtual size_t DeserializeFromBuffer(const uint8_t* source, size_t available);
    virtual int ReadFromFile(CFileStream* stream);
    virtual size_t GetSize();

    uint64_t FileSize = 0;
    uint64_t FileSizeOnCloud = 0;
    uint32_t ChunkSize = 0;
    uint32_t HeaderFlags = 0;
    uint32_t CompressionLevel = 0;
};

class CINodeMetadataHeader_V2 : public CINodeMetadataHeader_V1 {
public:
    static constexpr size_t kReservedSize = 256;
    size_t SerializeToBuffer(uint8_t* destination) override;
    int WriteToFile(CFileStream* stream) override;
    size_t DeserializeFromBuffer(const uint8_t* source, size_t available) override;
    int ReadFromFile(CFileStream* stream) override;
    size_t GetSize() override;

    std::wstring PasswordHash;
    uint8_t AlgType = 0;
    uint8_t CryptoApiType = 0;
    uint8_t HeaderReserved[kReservedSize] = {};
};

class CINodeMetadataHeader_V3 : public CINodeMetadataHeader_V2 {
public:
    size_t SerializeToBuffer(uint8_t* destination) override;
    int WriteToFile(CFileStream* stream) override;
    size_t DeserializeFromBuffer(const uint8_t* source, size_t available) override;
    int ReadFromFile(CFileStream* stream) override;
    size_t GetSize() override;

    std::wstring ChunkNamePrefix;
};

class CINodeMetadataEntry_V1 {
public:
    size_t SerializeToBuffer(uint8_t* destination) const;
    int WriteToFile(CFileStream* stream) const;
    size_t DeserializeFromBuffer(const uint8_t* source, size_t available);
    int ReadFromFile(CFileStream* stream);
    size_t GetSize() const { return GetStringSize(ObjectName) + 12; }

    std::wstring ObjectName;
    uint32_t DataOffset = 0;
    uint32_t DataLength = 0;
    uint32_t StoredSize = 0;
};

// The 32-bit markers around a version-3 header and table.
class CINodeMetadataMarker {
public:
    explicit CINodeMetadataMarker(uint32_t value) : Marker(value) {}
    virtual ~CINodeMetadataMarker() = default;
    virtual size_t SerializeToBuffer(uint8_t* destination) { return PutUINT32(destination, Marker); }
    virtual size_t DeserializeFromBuffer(const uint8_t* source, size_t available) {
        return GetUINT32(&Marker, source, available);
    }
    virtual size_t GetSize() { return 4; }
    uint32_t Marker;
};

class CINodeMetadataPreHeader_V3 : public CINodeMetadataMarker {
public:
    static constexpr uint32_t kMarker = 0xB2B2B2B2;
    CINodeMetadataPreHeader_V3() : CINodeMetadataMarker(kMarker) {}
};

class CINodeMetadataTrailer_V3 : public CINodeMetadataMarker {
public:
    static constexpr uint32_t kMarker = 0x2B2B2B2B;
    CINodeMetadataTrailer_V3() : CINodeMetadataMarker(kMarker) {}
};
