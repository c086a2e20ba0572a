/*
 * Turns file metadata headers and chunk entries into bytes and back, through a memory buffer or a
 * file stream, with the same field order on both paths. Each later header version first runs the
 * one below it and then adds its own fields behind, so V3 is V1, the V2 fields and one more
 * string. The two paths report differently: buffer calls return the number of bytes used, with 0
 * for input that is too short, while stream calls return 0 for success. Stream calls also turn
 * exceptions into kMetaStreamException.
 */
#include "MetadataFormat/INodeMetadataFormat.h"

#include <cstring>

// ---- Header V1 ------------------------------------------------------------------------

size_t CINodeMetadataHeader_V1::SerializeToBuffer(uint8_t* d) {
    // The fields land at offsets 0, 8, 16, 20 and 24, 28 bytes in all, which the reader below
    // relies on. Nothing checks the buffer, so the caller must provide GetSize() bytes.
    size_t n = PutUINT64(d, FileSize);
    n += PutUINT64(d + n, FileSizeOnCloud);
    n += PutUINT32(d + n, ChunkSize);
    n += PutUINT32(d + n, HeaderFlags);
    n += PutUINT32(d + n, CompressionLevel);
    return n;
}

int CINodeMetadataHeader_V1::WriteToFile(CFileStream* s) {
    try {
        int r;
        if ((r = WriteULONG64(s, FileSize)) != 0) return r;
        if ((r = WriteULONG64(s, FileSizeOnCloud)) != 0) return r;
        if ((r = WriteUINT32(s, ChunkSize)) != 0) return r;
        if ((r = WriteUINT32(s, HeaderFlags)) != 0) return r;
        return WriteUINT32(s, CompressionLevel);
    } catch (...) {
        return kMetaStreamException;
    }
}

size_t CINodeMetadataHeader_V1::DeserializeFromBuffer(const uint8_t* s, size_t available) {
    // 8 + 8 + 4 + 4 + 4 = 28. Shorter input is refused before any field changes; bytes beyond 28
    // are left for whatever follows the header.
    if (available < 28) return 0;
    GetUINT64(&FileSize, s, 8);
    GetUINT64(&FileSizeOnCloud, s + 8, 8);
    GetUINT32(&ChunkSize, s + 16, 4);
    GetUINT32(&HeaderFlags, s + 20, 4);
    GetUINT32(&CompressionLevel, s + 24, 4);
    return 28;
}

int CINodeMetadataHeader_V1::ReadFromFile(CFileStream* s) {
    try {
        // Read into locals first, so a stream that ends or throws halfway leaves the header as it
        // was.
        uint64_t size = 0, onCloud = 0;
        uint32_t chunk = 0, flags = 0, level = 0;
        int r;
        if ((r = ReadULONG64(s, &size)) != 0) return r;
        if ((r = ReadULONG64(s, &onCloud)) != 0) return r;
        if ((r = ReadUINT32(s, &chunk)) != 0) return r;
        if ((r = ReadUINT32(s, &flags)) != 0) return r;
        if ((r = ReadUINT32(s, &level)) != 0) return r;
        FileSize = size;
        FileSizeOnCloud = onCloud;
        ChunkSize = chunk;
        HeaderFlags = flags;
        CompressionLevel = level;
        return 0;
    } catch (...) {
        return kMetaStreamException;
    }
}

size_t CINodeMetadataHeader_V1::GetSize() { return 28; }

// ---- Header V2 ------------------------------------------------------------------------

size_t CINodeMetadataHeader_V2::SerializeToBuffer(uint8_t* d) {
    // The class name in the call is needed: without it this method would call itself.
    size_t n = CINodeMetadataHeader_V1::SerializeToBuffer(d);
    n += PutString(d + n, PasswordHash);
    n += PutBYTE(d + n, AlgType);
    n += PutBYTE(d + n, CryptoApiType);
    std::memset(d + n, 0, kReservedSize);  // always written as zero
    return n + kReservedSize;
}

int CINodeMetadataHeader_V2::WriteToFile(CFileStream* s) {
    try {
        int r;
        if ((r = CINodeMetadataHeader_V1::WriteToFile(s)) != 0) return r;
        if ((r = WriteString(s, PasswordHash)) != 0) return r;
        if ((r = WriteValue(s, AlgType)) != 0) return r;
        if ((r = WriteValue(s, CryptoApiType)) != 0) return r;
        uint8_t zero[kReservedSize] = {};
        return WriteByteArray(s, zero, kReservedSize);
    } catch (...) {
        return kMetaStreamException;
    }
}

// When this returns 0 the V1 fields may already hold new values, since they are set before the
// string is checked. Use the header only after a nonzero return.
size_t CINodeMetadataHeader_V2::DeserializeFromBuffer(const uint8_t* s, size_t available) {
    size_t n = CINodeMetadataHeader_V1::DeserializeFromBuffer(s, available);
    if (n == 0) return 0;
    std::wstring hash;
    size_t m = GetString(&hash, s + n, available - n);
    if (m == 0) return 0;
    n += m;
    // The subtraction cannot wrap as long as n stays within the input, which the checks before it
    // ensure. The two type bytes and the reserved block must all fit before any of them is read.
    if (available - n < 2 + kReservedSize) return 0;
    AlgType = s[n];
    CryptoApiType = s[n + 1];
    // Kept in memory only: both writers put zeros there, so these bytes do not survive a read and
    // a write.
    std::memcpy(HeaderReserved, s + n + 2, kReservedSize);
    PasswordHash = std::move(hash);
    return n + 2 + kReservedSize;
}

int CINodeMetadataHeader_V2::ReadFromFile(CFileStream* s) {
    try {
        CINodeMetadataHeader_V1 base;
        std::wstring hash;
        uint8_t alg = 0, api = 0;
        uint8_t reserved[kReservedSize];
        int r;
        if ((r = base.ReadFromFile(s)) != 0) return r;
        if ((r = ReadString(s, &hash)) != 0) return r;
        if ((r = ReadValue(s, &alg)) != 0) return r;
        if ((r = ReadValue(s, &api)) != 0) return r;
        if ((r = ReadByteArray(s, reserved, kReservedSize)) != 0) return r;
        // Assigns just the V1 part of this object, and only after the whole V2 header was read.
        static_cast<CINodeMetadataHeader_V1&>(*this) = base;
        PasswordHash = std::move(hash);
        AlgType = alg;
        CryptoApiType = api;
        std::memcpy(HeaderReserved, reserved, kReservedSize);
        return 0;
    } catch (...) {
        return kMetaStreamException;
    }
}

// Must equal what SerializeToBuffer writes, so a new field has to be added here as well as in the
// readers and writers.
size_t CINodeMetadataHeader_V2::GetSize() { return 28 + GetStringSize(PasswordHash) + 2 + kReservedSize; }

// ---- Header V3 ------------------------------------------------------------------------

size_t CINodeMetadataHeader_V3::SerializeToBuffer(uint8_t* d) {
    size_t n = CINodeMetadataHeader_V2::SerializeToBuffer(d);
    return n + PutString(d + n, ChunkNamePrefix);
}

int CINodeMetadataHeader_V3::WriteToFile(CFileStream* s) {
    try {
        int r = CINodeMetadataHeader_V2::WriteToFile(s);
        return r != 0 ? r : WriteString(s, ChunkNamePrefix);
    } catch (...) {
        return kMetaStreamException;
    }
}

size_t CINodeMetadataHeader_V3::DeserializeFromBuffer(const uint8_t* s, size_t available) {
    size_t n = CINodeMetadataHeader_V2::DeserializeFromBuffer(s, available);
    if (n == 0) return 0;
    std::wstring prefix;
    // The prefix starts where the V2 part ended, a position that varies with the length of the
    // password hash.
    size_t m = GetString(&prefix, s + n, available - n);
    if (m == 0) return 0;
    ChunkNamePrefix = std::move(prefix);
    return n + m;
}

int CINodeMetadataHeader_V3::ReadFromFile(CFileStream* s) {
    try {
        CINodeMetadataHeader_V2 base;
        std::wstring prefix;
        int r;
        if ((r = base.ReadFromFile(s)) != 0) return r;
        if ((r = ReadString(s, &prefix)) != 0) return r;
        static_cast<CINodeMetadataHeader_V2&>(*this) = base;
        ChunkNamePrefix = std::move(prefix);
        return 0;
    } catch (...) {
        return kMetaStreamException;
    }
}

size_t CINodeMetadataHeader_V3::GetSize() {
    return CINodeMetadataHeader_V2::GetSize() + GetStringSize(ChunkNamePrefix);
}

// ---- Entry ----------------------------------------------------------------------------

size_t CINodeMetadataEntry_V1::SerializeToBuffer(uint8_t* d) const {
    // The name comes first and varies in length, so entries have no fixed size and can only be
    // found by reading them in order.
    size_t n = PutString(d, ObjectName);
    n += PutUINT32(d + n, DataOffset);
    n += PutUINT32(d + n, DataLength);
    n += PutUINT32(d + n, StoredSize);
    return n;
}

int CINodeMetadataEntry_V1::WriteToFile(CFileStream* s) const {
    try {
        int r;
        if ((r = WriteString(s, ObjectName)) != 0) return r;
        if ((r = WriteUINT32(s, DataOffset)) != 0) return r;
        if ((r = WriteUINT32(s, DataLength)) != 0) return r;
        return WriteUINT32(s, StoredSize);
    } catch (...) {
        return kMetaStreamException;
    }
}

size_t CINodeMetadataEntry_V1::DeserializeFromBuffer(const uint8_t* s, size_t available) {
    std::wstring name;
    size_t n = GetString(&name, s, available);
    // Three 4-byte numbers follow the name. If the name ends at 30, input of 41 bytes leaves 11
    // and is refused, while 42 is enough and 42 is returned. The entry stays unchanged on refusal.
    if (n == 0 || available - n < 12) return 0;
    ObjectName = std::move(name);
    GetUINT32(&DataOffset, s + n, 4);
    GetUINT32(&DataLength, s + n + 4, 4);
    GetUINT32(&StoredSize, s + n + 8, 4);
    return n + 12;
}

// Unlike the headers, this reads straight into the members, so after an error the entry can be a
// mix of new and old values.
int CINodeMetadataEntry_V1::ReadFromFile(CFileStream* s) {
    try {
        int r;
        if ((r = ReadString(s, &ObjectName)) != 0) return r;
        if ((r = ReadUINT32(s, &DataOffset)) != 0) return r;
        if ((r = ReadUINT32(s, &DataLength)) != 0) return r;
        return ReadUINT32(s, &StoredSize);
    } catch (...) {
        return kMetaStreamException;
    }
}
