// The records of the delete manager.
//
// CFileDeleteData: one file whose chunk objects are still to be deleted: the
// unique account name, the file's path, the provider's name and the delete
// list file. Queue image (14,336 bytes, zero-filled first), each field a u32
// byte length (2 x units + 2) and UTF-16LE text with its NUL:
//   0       4,096 bytes  AccountName
//   4,096   4,096 bytes  FileName
//   8,192   2,048 bytes  ProviderName
//   10,240  4,096 bytes  CacheFilePath
// A field holds at most 2,045 units (ProviderName 1,021).
//
// CDeleteFileEntry: one chunk object name of a delete list file.
#pragma once

#include <cstdint>
#include <string>

#include "Serialize/Serialization.h"

class CFileDeleteData : public IDBSerializable {
public:
    static constexpr size_t kImageSize = 14336;
    static constexpr size_t kAccountOffset = 0, kFileOffset = 4096, kProviderOffset = 8192, kCacheOffset = 10240;

    CFileDeleteData() = default;
    CFileDeleteData(std::wstring account, std::wstring file, std::wstring provider, std::wstring cache)
        : AccountName(std::move(account)),
          FileName(std::move(file)),
          ProviderName(std::move(provider)),
          CacheFilePath(std::move(cache)) {}

    int Serialize(CFileStream* stream) override;
    int Deserialize(CFileStream* stream) override;
    uint64_t GetSize() override;
    // FileName and AccountName equal.
    bool IsEqual(IDBSerializable* other) override;
    size_t SerializeToBuffer(uint8_t* destination) override;
    size_t DeserializeFromBuffer(const uint8_t* source, size_t available) override;
    // Ids: 0 AccountName, 1 FileName, 2 ProviderName, 3 CacheFilePath.
    bool IsMatch(IDBSerializable* other, const std::vector<int>& fields) override;

    // All four fields are set.
    bool IsValid() const;
    // Every field fits its place in the queue image.
    bool Fits() const;

    std::wstring AccountName;
    std::wstring FileName;
    std::wstring ProviderName;
    std::wstring CacheFilePath;
};

class CDeleteFileEntry : public IDBSerializable {
public:
    static constexpr uint32_t kMaxNameBytes = 4096;

    CDeleteFileEntry() = default;
    explicit CDeleteFileEntry(std::wstring name) : ObjectName(std::move(name)) {}

    int Serialize(CFileStream* stream) override { return WriteString(stream, ObjectName) == 0 ? 0 : -1; }
    int Deserialize(CFileStream* stream) override {
        return ReadStringBounded(stream, &ObjectName, kMaxNameBytes) == 0 ? 0 : -1;
    }
    uint64_t GetSize() override { return GetStringSize(ObjectName); }
    bool IsEqual(IDBSerializable* other) override {
        auto* entry = dynamic_cast<CDeleteFileEntry*>(other);
        return entry && entry->ObjectName == ObjectName;
    }

    std::wstring ObjectName;
};
