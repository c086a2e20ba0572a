// The records of the error cache: the key a failed upload is filed under and
// CErrorData, the record of the current cache file.
//
// CErrorData image (8,204 bytes, little-endian, zero-filled first):
//   0      i64  time of the failure (seconds since 1970 UTC)
//   8      u32  operation kind: 0 directory, 1 file
//   12     4,096 bytes: object name as u32 byte length L (2 x units + 2) and
//                L bytes of UTF-16LE text with its NUL; the rest zero
//   4,108  4,096 bytes: cache file path, the same way
// A string of more than 2,045 units does not fit its field.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Serialize/Serialization.h"

struct ErrorKey {
    std::wstring objectName;     // the cloud object that failed
    std::wstring cacheFilePath;  // the local file that holds its data
};

constexpr uint32_t kErrorKindDirectory = 0;
constexpr uint32_t kErrorKindFile = 1;

class CErrorData : public IDBSerializable {
public:
    static constexpr size_t kImageSize = 8204;
    static constexpr size_t kFieldSize = 4096;
    static constexpr size_t kMaxUnits = (kFieldSize - 6) / 2;  // 2,045

    CErrorData() : m_key(std::make_unique<ErrorKey>()) {}
    CErrorData(int64_t time, uint32_t kind, const ErrorKey& key)
        : m_time(time), m_kind(kind), m_key(std::make_unique<ErrorKey>(key)) {}

    int Serialize(CFileStream* stream) override;
    int Deserialize(CFileStream* stream) override;
    uint64_t GetSize() override;
    bool IsEqual(IDBSerializable*) override { return false; }
    size_t SerializeToBuffer(uint8_t* destination) override;
    size_t DeserializeFromBuffer(const uint8_t* source, size_t available) override;
    // Field numbers: 0 time, 1 kind, 2 object name, 3 cache file path.
    bool IsMatch(IDBSerializable* other, const std::vector<int>& fields) override;

    // True when both strings fit their fields.
    bool Fits() const { return m_key->objectName.size() <= kMaxUnits && m_key->cacheFilePath.size() <= kMaxUnits; }

    int64_t m_time = 0;
    uint32_t m_kind = 0;
    std::unique_ptr<ErrorKey> m_key;
};

// A first-generation entry as read, with the stream it was read from (closed
// before it is handed out).
struct ErrorCacheFileObject {
    int64_t time = 0;
    uint32_t kind = 0;
    ErrorKey key;
};
