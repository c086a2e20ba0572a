// The binary encodings of every file and image the library keeps for itself.
//
// All numbers are little-endian; a record is the plain concatenation of its
// fields, without padding, tags or separators.
//   BYTE 1, UINT16 2, UINT32 4, long 4 (signed), UINT64/ULONG64/INT64 8,
//   DOUBLE 8 (IEEE 754), DateTime 8 (signed seconds since 1970 UTC),
//   ByteArray(n) n raw bytes (no length),
//   string: UINT32 L, then L bytes of UTF-16LE code units, where
//           L = 2 x units + 2 counts one terminating NUL unit; so the empty
//           string is 02 00 00 00 00 00 and a string takes 2 x units + 6 bytes.
// A reader keeps the units up to the first NUL unit among the L bytes (an odd
// last byte is dropped).
//
// Two forms produce the same bytes:
//   - the stream form over a CFileStream: 0 on success, 1 on failure (the
//     byte-array pair answers the failure's error value), and one line in the
//     library log naming the failure and its error value (0 at the end of a
//     file);
//   - the buffer form: Put writes at a position of a buffer the caller sized
//     with the record's size operation and answers the bytes it used; Get
//     reads from a position with `available` bytes left and answers the bytes
//     it used, or 0 when the buffer holds too few (a damaged or cut image).
// Every stored length is checked against what is left of the buffer or the
// file before it is used: a damaged length is a failure, never a read past
// the end or an allocation of its size.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "FileStream.h"
#include "WinTypes.h"

// ---- Stream form ---------------------------------------------------------------

int WriteByteArray(CFileStream* stream, const void* data, size_t n);
int ReadByteArray(CFileStream* stream, void* destination, size_t n);
int WriteString(CFileStream* stream, const std::wstring& value);
int ReadString(CFileStream* stream, std::wstring* destination);
// Also fails, with "Greater than expected length", when L is above maxBytes.
int ReadStringBounded(CFileStream* stream, std::wstring* destination, uint32_t maxBytes);
int WriteDateTime(CFileStream* stream, int64_t value);
int ReadDateTime(CFileStream* stream, int64_t* value);
int WriteULONG64(CFileStream* stream, uint64_t value);
int ReadULONG64(CFileStream* stream, uint64_t* value);
int WriteUINT64(CFileStream* stream, uint64_t value);
int ReadUINT64(CFileStream* stream, uint64_t* value);
int WriteINT64(CFileStream* stream, int64_t value);
int ReadINT64(CFileStream* stream, int64_t* value);
int WriteDOUBLE(CFileStream* stream, double value);
int ReadDOUBLE(CFileStream* stream, double* value);
int WriteUINT32(CFileStream* stream, uint32_t value);
int ReadUINT32(CFileStream* stream, uint32_t* value);
int WriteLong(CFileStream* stream, int32_t value);
int ReadLong(CFileStream* stream, int32_t* value);

// The generic pair for 1-, 4- and 8-byte values.
int WriteRawValue(CFileStream* stream, const void* value, size_t width);
int ReadRawValue(CFileStream* stream, void* value, size_t width);
template <class T>
int WriteValue(CFileStream* stream, const T& value) {
    static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8));
    return WriteRawValue(stream, &value, sizeof(T));
}
template <class T>
int ReadValue(CFileStream* stream, T* value) {
    static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8));
    return ReadRawValue(stream, value, sizeof(T));
}

// ---- Buffer form ---------------------------------------------------------------

size_t PutBYTE(uint8_t* destination, uint8_t value);
size_t PutUINT16(uint8_t* destination, uint16_t value);
size_t PutUINT32(uint8_t* destination, uint32_t value);
size_t PutUINT64(uint8_t* destination, uint64_t value);
size_t PutBytes(uint8_t* destination, const void* source, size_t n);
size_t PutString(uint8_t* destination, const std::wstring& value);
size_t GetBYTE(uint8_t* value, const uint8_t* source, size_t available);
size_t GetUINT16(uint16_t* value, const uint8_t* source, size_t available);
size_t GetUINT32(uint32_t* value, const uint8_t* source, size_t available);
size_t GetUINT64(uint64_t* value, const uint8_t* source, size_t available);
size_t GetBytes(void* destination, const uint8_t* source, size_t n, size_t available);
size_t GetString(std::wstring* value, const uint8_t* source, size_t available);
// 2 x UTF-16 units + 6: the bytes a string takes.
size_t GetStringSize(const std::wstring& value);

// ---- Time, GUIDs and numbers -------------------------------------------------------

// Seconds since 1970 UTC.
int64_t GetCurrentTime64();
// "%Y-%m-%dT%H:%M:%S" in UTC (19 characters for years 1000 to 9999). A time
// before 1970 or after the year 9999 answers 22 (EINVAL) with an empty text.
int convertTime_tToXMLDateTime(int64_t time, std::wstring* text);
// Reads that form as UTC. 22 (output unchanged) when the text holds fewer than
// six numbers or a month outside 1 to 12.
int convertXMLDateTimeToTime_t(const std::wstring& text, int64_t* time);
// The 16 bytes of a compared below those of b, as unsigned bytes in memory order.
bool GuidLess(const GUID& a, const GUID& b);
struct GuidLessOrder {
    bool operator()(const GUID& a, const GUID& b) const { return GuidLess(a, b); }
};

// ---- Records ---------------------------------------------------------------------

// A record kept in the library's record files.
class IDBSerializable {
public:
    virtual ~IDBSerializable() = default;
    // 0, or -1 as soon as a field failed.
    virtual int Serialize(CFileStream* stream) = 0;
    virtual int Deserialize(CFileStream* stream) = 0;
    // The exact number of bytes Serialize writes.
    virtual uint64_t GetSize() = 0;
    // True when the key fields equal those of other (each record chooses its key).
    virtual bool IsEqual(IDBSerializable* other) = 0;
    // The fixed-size image of records that have one (zero-filled first); its size.
    virtual size_t SerializeToBuffer(uint8_t* destination) { return 0; }
    // Reads that image from a buffer with `available` bytes; its size, or 0
    // when the image is cut or damaged.
    virtual size_t DeserializeFromBuffer(const uint8_t* source, size_t available) { return 0; }
    // Compares the listed fields only: false at the first difference, true when
    // at least one known field was listed and all matched; unknown ids are skipped.
    virtual bool IsMatch(IDBSerializable* other, const std::vector<int>& fields) { return false; }
};
