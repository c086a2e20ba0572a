/*
 * Turns numbers, strings and raw byte blocks into the library's stored form and back, once against
 * a CFileStream and once against plain memory, and converts between seconds since 1970 and date
 * text. Fixed-width stream calls go through WriteFixed and ReadFixed, and fixed-width buffer calls
 * through PutBytes and GetBytes, which copy values as they lie in memory. Both string forms share
 * StoredUnits and UnitsUpToNul, so the bytes of one can be read by the other. No state is kept
 * between calls except the position of the caller's stream; fields must be read in the order they
 * were written.
 */
#include "Serialization.h"

#include <cstring>
#include <ctime>
#include <cwchar>

#include "Log/GLLog.h"
#include "Text.h"

namespace {

// Strings are read in pieces of this size, so that memory grows with the bytes
// really in the file, not with a stored length.
constexpr size_t kStringPiece = 64 * 1024;

void LogFailure(const wchar_t* message, long long value) {
    if (CGLLog* log = CGLLog::Instance()) log->Log(message + std::to_wstring(value));
}

// A short write counts as failure. The stream's error value goes to the log only; the caller just
// gets 1.
int WriteFixed(CFileStream* stream, const void* value, size_t width, const wchar_t* message) {
    if (stream->Write(value, width) == width) return 0;
    LogFailure(message, stream->LastError());
    return 1;
}

int ReadFixed(CFileStream* stream, void* value, size_t width, const wchar_t* message) {
    if (stream->Read(value, width) == width) return 0;
    LogFailure(message, stream->LastError());
    return 1;
}

// The UTF-16 units of text with the terminating NUL unit, as stored.
std::string StoredUnits(const std::wstring& value) {
    std::string bytes = plat::ToUtf16LeBytes(value);
    // One UTF-16 NUL unit is two zero bytes: "AB" becomes 41 00 42 00 00 00, six bytes in all.
    bytes.push_back('\0');
    bytes.push_back('\0');
    return bytes;
}

// The units of L stored bytes up to the first NUL unit (an odd last byte dropped).
std::wstring UnitsUpToNul(const uint8_t* bytes, size_t length) {
    // Integer division drops an odd last byte: 7 bytes give 3 units. A text without any NUL unit
    // is therefore kept up to its last whole unit.
    size_t units = length / 2;
    size_t end = 0;
    while (end < units && (bytes[2 * end] != 0 || bytes[2 * end + 1] != 0)) ++end;
    return plat::FromUtf16LeBytes(bytes, end * 2);
}

int ReadStringBody(CFileStream* stream, std::wstring* destination, bool bounded, uint32_t maxBytes) {
    // Cleared first and assigned only after the last piece has arrived, so a failure on any path
    // leaves an empty string.
    destination->clear();
    uint32_t length = 0;
    if (stream->Read(&length, 4) != 4) {
        LogFailure(L"Unable to Deserialize string: ", stream->LastError());
        return 1;
    }
    // With a bound, a length of 2^31 or more is refused even if maxBytes is larger, because it is
    // negative as a signed number.
    if (bounded && (length > maxBytes || static_cast<int32_t>(length) < 0)) {
        if (CGLLog* log = CGLLog::Instance()) log->Log(L"Greater than expected length");
        return 1;
    }
    // Zero cannot come from WriteString, whose length includes the terminating NUL unit and so is
    // at least 2.
    if (length == 0) {
        LogFailure(L"Unable to Deserialize string: ", stream->LastError());
        return 1;
    }
    std::string bytes;
    while (bytes.size() < length) {
        // A length of 150000 is read as 65536, 65536 and 18928 bytes. If the file ends early, at
        // most one piece beyond the bytes really there has been added to the buffer.
        size_t piece = std::min<size_t>(kStringPiece, length - bytes.size());
        size_t at = bytes.size();
        bytes.resize(at + piece);
        if (stream->Read(bytes.data() + at, piece) != piece) {
            LogFailure(L"Unable to Deserialize string: ", stream->LastError());
            return 1;
        }
    }
    *destination = UnitsUpToNul(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // January and February count as months of the year before, so a leap day is the last day of
    // its year and needs no special case.
    y -= m <= 2;
    // Division in C++ rounds toward zero, so negative years are shifted first to round down: year
    // -1 belongs to era -1, not 0. That keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of a year that begins on March 1, counted from 0: March 1 gives 0, April 1 gives 31,
    // January 1 gives 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 Gregorian years, and 719468 the days from March 1 of
    // year 0 to 1970-01-01. For 1970-01-01 the sum is 4 * 146097 + 135080 = 719468, so the result
    // is 0.
    return era * 146097 + doe - 719468;
}

constexpr int kEinval = 22;
constexpr int64_t kLastSecondOfYear9999 = 253402300799;

}  // namespace

// ---- Stream form ---------------------------------------------------------------

int WriteByteArray(CFileStream* stream, const void* data, size_t n) {
    if (n == 0 || stream->Write(data, n) == n) return 0;
    // A short write may leave an error value of 0; -1 replaces it so that a failure is not
    // returned as success.
    int failure = stream->LastError() ? static_cast<int>(stream->LastError()) : -1;
    LogFailure(L"Unable to Serialize ByteArray: ", failure);
    return failure;
}

int ReadByteArray(CFileStream* stream, void* destination, size_t n) {
    if (n == 0 || stream->Read(destination, n) == n) return 0;
    int failure = stream->LastError() ? static_cast<int>(stream->LastError()) : -1;
    // The log gets the stream's own error value, so a read cut by the end of the file logs 0 while
    // the caller receives -1.
    LogFailure(L"Unable to Deserialize ByteArray: ", stream->LastError());
    return failure;
}

int WriteString(CFileStream* stream, const std::wstring& value) {
    std::string units = StoredUnits(value);
    // Counts bytes, not characters, and includes the NUL unit. The length goes out before the
    // units, so a failure in the second write leaves the length already in the stream.
    uint32_t length = static_cast<uint32_t>(units.size());
    if (stream->Write(&length, 4) == 4 && stream->Write(units.data(), units.size()) == units.size()) return 0;
    LogFailure(L"Unable to serialize string: ", stream->LastError());
    return 1;
}

// Without a bound, the length is limited only by the bytes the stream can still deliver.
int ReadString(CFileStream* stream, std::wstring* destination) { return ReadStringBody(stream, destination, false, 0); }

int ReadStringBounded(CFileStream* stream, std::wstring* destination, uint32_t maxBytes) {
    return ReadStringBody(stream, destination, true, maxBytes);
}

// The pairs from here on differ only in width and in the text they log; ULONG64 and UINT64 store
// the same eight bytes.
int WriteDateTime(CFileStream* s, int64_t v) { return WriteFixed(s, &v, 8, L"Unable to serialize DateTime: "); }
int ReadDateTime(CFileStream* s, int64_t* v) { return ReadFixed(s, v, 8, L"Unable to Deserialize DateTime: "); }
int WriteULONG64(CFileStream* s, uint64_t v) { return WriteFixed(s, &v, 8, L"Unable to serialize ULONG64: "); }
int ReadULONG64(CFileStream* s, uint64_t* v) { return ReadFixed(s, v, 8, L"Unable to Deserialize ULONG64: "); }
int WriteUINT64(CFileStream* s, uint64_t v) { return WriteFixed(s, &v, 8, L"Unable to serialize UINT64: "); }
int ReadUINT64(CFileStream* s, uint64_t* v) { return ReadFixed(s, v, 8, L"Unable to Deserialize UINT64: "); }
int WriteINT64(CFileStream* s, int64_t v) { return WriteFixed(s, &v, 8, L"Unable to serialize INT64: "); }
int ReadINT64(CFileStream* s, int64_t* v) { return ReadFixed(s, v, 8, L"Unable to Deserialize INT64: "); }
int WriteDOUBLE(CFileStream* s, double v) { return WriteFixed(s, &v, 8, L"Unable to serialize DOUBLE: "); }
int ReadDOUBLE(CFileStream* s, double* v) { return ReadFixed(s, v, 8, L"Unable to Deserialize DOUBLE: "); }
int WriteUINT32(CFileStream* s, uint32_t v) { return WriteFixed(s, &v, 4, L"Unable to serialize UINT32: "); }
int ReadUINT32(CFileStream* s, uint32_t* v) { return ReadFixed(s, v, 4, L"Unable to Deserialize UINT32: "); }
int WriteLong(CFileStream* s, int32_t v) { return WriteFixed(s, &v, 4, L"Unable to serialize long: "); }
int ReadLong(CFileStream* s, int32_t* v) { return ReadFixed(s, v, 4, L"Unable to Deserialize long: "); }
int WriteRawValue(CFileStream* s, const void* v, size_t width) {
    return WriteFixed(s, v, width, L"Unable to serialize");
}
int ReadRawValue(CFileStream* s, void* v, size_t width) { return ReadFixed(s, v, width, L"Unable to Deserialize: "); }

// ---- Buffer form ---------------------------------------------------------------

size_t PutBYTE(uint8_t* d, uint8_t v) { return PutBytes(d, &v, 1); }
size_t PutUINT16(uint8_t* d, uint16_t v) { return PutBytes(d, &v, 2); }
size_t PutUINT32(uint8_t* d, uint32_t v) { return PutBytes(d, &v, 4); }
size_t PutUINT64(uint8_t* d, uint64_t v) { return PutBytes(d, &v, 8); }
// Does no bounds check: the destination must have room for n bytes, for a string the number
// GetStringSize gives.
size_t PutBytes(uint8_t* destination, const void* source, size_t n) {
    if (n) std::memcpy(destination, source, n);
    return n;
}
size_t PutString(uint8_t* destination, const std::wstring& value) {
    std::string units = StoredUnits(value);
    size_t used = PutUINT32(destination, static_cast<uint32_t>(units.size()));
    return used + PutBytes(destination + used, units.data(), units.size());
}

size_t GetBytes(void* destination, const uint8_t* source, size_t n, size_t available) {
    // Too few bytes copy nothing and answer 0, leaving the destination as it was. A request for 0
    // bytes also answers 0, so the result signals failure only when n is above 0.
    if (n > available) return 0;
    if (n) std::memcpy(destination, source, n);
    return n;
}
size_t GetBYTE(uint8_t* v, const uint8_t* s, size_t available) { return GetBytes(v, s, 1, available); }
size_t GetUINT16(uint16_t* v, const uint8_t* s, size_t available) { return GetBytes(v, s, 2, available); }
size_t GetUINT32(uint32_t* v, const uint8_t* s, size_t available) { return GetBytes(v, s, 4, available); }
size_t GetUINT64(uint64_t* v, const uint8_t* s, size_t available) { return GetBytes(v, s, 8, available); }
size_t GetString(std::wstring* value, const uint8_t* source, size_t available) {
    value->clear();
    uint32_t length = 0;
    if (GetUINT32(&length, source, available) != 4) return 0;
    // The successful read above proves that available is at least 4, so the subtraction cannot
    // wrap. With 10 bytes available a length of 6 passes and 7 is refused.
    if (length == 0 || length > available - 4) return 0;
    *value = UnitsUpToNul(source + 4, length);
    return 4 + static_cast<size_t>(length);
}
// Must agree with PutString: 4 bytes of length, 2 for each unit and 2 for the NUL. "AB" takes 10.
size_t GetStringSize(const std::wstring& value) { return plat::ToU16(value).size() * 2 + 6; }

// ---- Time, GUIDs and numbers -------------------------------------------------------

int64_t GetCurrentTime64() { return static_cast<int64_t>(std::time(nullptr)); }

int convertTime_tToXMLDateTime(int64_t time, std::wstring* text) {
    text->clear();
    // Excluding negative times lets the divisions below round down without the correction
    // DaysFromCivil needs.
    if (time < 0 || time > kLastSecondOfYear9999) return kEinval;
    int64_t days = time / 86400;
    int64_t rest = time % 86400;
    // Civil date of a day count (the inverse of DaysFromCivil).
    int64_t z = days + 719468;
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    // Takes the leap days out of the day count before dividing by 365, which gives the year within
    // the era. Day 0 of 1970 has doe 135080, so (135080 - 92 + 3 - 0) / 365 = 369.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are numbered from March as 0. For 1970-01-01, doy is 306, mp is 10, and the lines
    // below give day 1, month 1 and, with the January and February correction, year 369 + 1600 + 1
    // = 1970.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2);
    *text = plat::Format(L"%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(year), static_cast<int>(month),
                         static_cast<int>(day), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                         static_cast<int>(rest % 60));
    return 0;
}

int convertXMLDateTimeToTime_t(const std::wstring& text, int64_t* time) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::swscanf(text.c_str(), L"%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6)
        return kEinval;
    // DaysFromCivil relies on a month from 1 to 12. The other fields enter the sum as plain
    // offsets, so January 32 yields the time of February 1.
    if (month < 1 || month > 12) return kEinval;
    *time = DaysFromCivil(year, month, 1) * 86400 + (static_cast<int64_t>(day) - 1) * 86400 +
            static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
    return 0;
}

// This is a stable order for sorted containers, not the numeric order of the GUID's fields, whose
// bytes lie in memory low byte first.
bool GuidLess(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
