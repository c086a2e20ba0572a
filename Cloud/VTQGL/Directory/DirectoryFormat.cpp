/*
 * Converts directory entries and pending-upload records between memory and their stored bytes, and
 * defines how entry names are ordered and paths are split. Names live in fixed arrays of UTF-16
 * units that are zero-filled, cut to fit and read back up to the first NUL. The record classes
 * write at fixed offsets and return their constant image size, so callers provide buffers of at
 * least that size. The stream forms of an entry report failures by code and let no exception out.
 */
#include "Directory/DirectoryFormat.h"

#include <cstring>
#include <sstream>

#include "Globals/CloudGlobals.h"
#include "Serialize/Serialization.h"
#include "Text.h"
#include "Time.h"

namespace {

wchar_t Fold(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Copies text into a zero-filled field of `capacity` units, cut to leave room
// for the NUL.
void PutField(char16_t* field, size_t capacity, const std::wstring& text) {
    std::memset(field, 0, capacity * sizeof(char16_t));
    std::u16string units = plat::ToU16(text);
    // With a capacity of 1,024, a text of 1,030 units keeps its first 1,023.
    if (units.size() > capacity - 1) units.resize(capacity - 1);
    std::memcpy(field, units.data(), units.size() * sizeof(char16_t));
}

// Stops at the capacity as well as at a NUL, so a field loaded without a terminator is not read
// past its end.
std::wstring GetField(const char16_t* field, size_t capacity) {
    size_t n = 0;
    while (n < capacity && field[n] != 0) ++n;
    return plat::FromU16(std::u16string_view(field, n));
}

void PutUnits(uint8_t* buffer, const char16_t* field, size_t units) {
    for (size_t i = 0; i < units; ++i) PutUINT16(buffer + 2 * i, static_cast<uint16_t>(field[i]));
}
void GetUnits(char16_t* field, const uint8_t* buffer, size_t units) {
    for (size_t i = 0; i < units; ++i) {
        uint16_t u = 0;
        GetUINT16(&u, buffer + 2 * i, 2);
        field[i] = static_cast<char16_t>(u);
    }
}

}  // namespace

// Gives the order of the entry map and of the stored image, so a change here changes both. "Docs"
// and "docs" give 0 and are one entry; "ab" comes before "abc" because a prefix is smaller.
// Folding goes to lower case, so "a_" comes before "aB": '_' is 0x5F and 'b' is 0x62.
int CompareEntryNames(const std::wstring& a, const std::wstring& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        wchar_t x = Fold(a[i]), y = Fold(b[i]);
        // The casts compare code values as unsigned, whether or not wchar_t is signed on the
        // platform.
        if (x != y) return static_cast<uint32_t>(x) < static_cast<uint32_t>(y) ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// ---- CDirectoryObjectEntry -------------------------------------------------------

int32_t CDirectoryObjectEntry::Serialize(CFileStream* stream) {
    try {
        int r = WriteLong(stream, static_cast<int32_t>(EntryType));
        if (r == 0) r = WriteUINT64(stream, FileSize);
        if (r == 0) r = WriteUINT64(stream, FileSizeOnCloud);
        return r;
    } catch (...) {
        return -555;
    }
}

int32_t CDirectoryObjectEntry::DeSerialize(CFileStream* stream) {
    try {
        // Reads into locals and assigns after all three reads succeeded, so a failed read leaves
        // the entry as it was.
        int32_t type = 0;
        uint64_t size = 0, onCloud = 0;
        int r = ReadLong(stream, &type);
        if (r == 0) r = ReadUINT64(stream, &size);
        if (r == 0) r = ReadUINT64(stream, &onCloud);
        if (r != 0) return r;
        EntryType = static_cast<uint32_t>(type);
        FileSize = size;
        FileSizeOnCloud = onCloud;
        return 0;
    } catch (...) {
        return -555;
    }
}

uint32_t CDirectoryObjectEntry::SerializeToBuffer(uint8_t* buffer) const {
    size_t at = PutUINT32(buffer, EntryType);
    at += PutUINT64(buffer + at, FileSize);
    at += PutUINT64(buffer + at, FileSizeOnCloud);
    return static_cast<uint32_t>(at);
}

uint32_t CDirectoryObjectEntry::DeSerializeFromBuffer(const uint8_t* buffer, size_t available) {
    if (available < 20) return 0;
    GetUINT32(&EntryType, buffer, 4);
    GetUINT64(&FileSize, buffer + 4, 8);
    GetUINT64(&FileSizeOnCloud, buffer + 12, 8);
    return 20;
}

// ---- CDirectoryObjectEntryDiskCachedData -------------------------------------------

CDirectoryObjectEntryDiskCachedData::CDirectoryObjectEntryDiskCachedData() { std::memset(m_name, 0, sizeof m_name); }

CDirectoryObjectEntryDiskCachedData::CDirectoryObjectEntryDiskCachedData(const std::wstring& name,
                                                                         const CDirectoryObjectEntry& entry)
    : m_entry(entry.EntryType, entry.FileSize, entry.FileSizeOnCloud) {
    PutField(m_name, 1024, name);
}

// The name takes bytes 0 to 2,047 and the entry the next 20, which makes 2,068.
uint32_t CDirectoryObjectEntryDiskCachedData::Serialize(uint8_t* buffer) {
    PutUnits(buffer, m_name, 1024);
    m_entry.SerializeToBuffer(buffer + kNameBytes);
    return kImageSize;
}

uint32_t CDirectoryObjectEntryDiskCachedData::Deserialize(const uint8_t* buffer) {
    GetUnits(m_name, buffer, 1024);
    m_entry.DeSerializeFromBuffer(buffer + kNameBytes, 20);
    return kImageSize;
}

std::wstring CDirectoryObjectEntryDiskCachedData::GetName() const { return GetField(m_name, 1024); }

// ---- Pending directory-upload records -----------------------------------------------

CDirectoryObjectMgrDiskCachedData::CDirectoryObjectMgrDiskCachedData() {
    std::memset(m_objectName, 0, sizeof m_objectName);
    std::memset(m_localFile, 0, sizeof m_localFile);
}

uint32_t CDirectoryObjectMgrDiskCachedData::Serialize(uint8_t* buffer) {
    PutUnits(buffer, m_objectName, kNameUnits);
    PutUnits(buffer + kNameUnits * 2, m_localFile, kNameUnits);
    PutUINT16(buffer + kNameUnits * 4, unchanged);
    return kImageSize;
}

uint32_t CDirectoryObjectMgrDiskCachedData::Deserialize(const uint8_t* buffer) {
    GetUnits(m_objectName, buffer, kNameUnits);
    GetUnits(m_localFile, buffer + kNameUnits * 2, kNameUnits);
    GetUINT16(&unchanged, buffer + kNameUnits * 4, 2);
    return kImageSize;
}

void CDirectoryObjectMgrDiskCachedData::SetObjectName(const std::wstring& name) {
    PutField(m_objectName, kNameUnits, name);
}
void CDirectoryObjectMgrDiskCachedData::SetLocalFile(const std::wstring& path) {
    PutField(m_localFile, kNameUnits, path);
}
std::wstring CDirectoryObjectMgrDiskCachedData::GetObjectName() const { return GetField(m_objectName, kNameUnits); }
std::wstring CDirectoryObjectMgrDiskCachedData::GetLocalFile() const { return GetField(m_localFile, kNameUnits); }

// One tick value goes into both stamps: a count of 0x0001A2B3 gives 0xA2B3 twice. As the stamps
// enclose the record, one that was written in part can show up as a mismatch in StampsMatch.
CDirectoryObjectMgrDiskCachedData_V2::CDirectoryObjectMgrDiskCachedData_V2() {
    m_stamp1 = m_stamp2 = static_cast<uint16_t>(::GetTickCount() & 0xFFFF);
}

uint32_t CDirectoryObjectMgrDiskCachedData_V2::Serialize(uint8_t* buffer) {
    PutUINT16(buffer, m_stamp1);
    // The base class is named in the call because a plain Serialize would call this override
    // again. Its image starts at 2 and ends at 8,192, where the second stamp goes.
    CDirectoryObjectMgrDiskCachedData::Serialize(buffer + 2);
    PutUINT16(buffer + 2 + CDirectoryObjectMgrDiskCachedData::kImageSize, m_stamp2);
    return kImageSize;
}

uint32_t CDirectoryObjectMgrDiskCachedData_V2::Deserialize(const uint8_t* buffer) {
    // Replaces the stamps set at construction, so StampsMatch then speaks about the stored record.
    GetUINT16(&m_stamp1, buffer, 2);
    CDirectoryObjectMgrDiskCachedData::Deserialize(buffer + 2);
    GetUINT16(&m_stamp2, buffer + 2 + CDirectoryObjectMgrDiskCachedData::kImageSize, 2);
    return kImageSize;
}

// ---- Names -------------------------------------------------------------------------

std::wstring MakeErrorCacheFilePath(const std::wstring& name) {
    return CCloudGlobals::InFolder(CCloudGlobals::GetInstance()->GetErrorCacheFolder(), name);
}

std::wstring BoolToWString(bool value) { return value ? L"1" : L"0"; }

// "A\B\C" gives ("A\B", "C"), and "A\" gives ("A", ""). A path without a backslash gives itself
// twice, which CreateInParent uses to recognise a path that has no parent.
std::pair<std::wstring, std::wstring> SplitParentPath(const std::wstring& path) {
    size_t at = path.rfind(L'\\');
    if (at == std::wstring::npos) return {path, path};
    return {path.substr(0, at), path.substr(at + 1)};
}
