/*
 * Turns a delete record into two stored forms, a file stream and a fixed-size queue image, and
 * compares records. The stream holds the four strings back to back, while the image gives each
 * string a place of fixed size, so Fits must hold before an image can be filled. Reading either
 * form fills the fields one after another, so a failed read can leave a mix of old and new text.
 */
#include "DeleteManager/FileDeleteData.h"

#include <cstring>
#include <iterator>

namespace {

// The 6 bytes taken off are the u32 length (4) and the closing NUL (2).
constexpr size_t kFieldUnits = (4096 - 6) / 2;     // 2,045
constexpr size_t kProviderUnits = (2048 - 6) / 2;  // 1,021

}  // namespace

int CFileDeleteData::Serialize(CFileStream* s) {
    // Deserialize must read in this same order, as nothing in the stream names the fields.
    for (const std::wstring* field : {&AccountName, &FileName, &ProviderName, &CacheFilePath})
        if (WriteString(s, *field) != 0) return -1;
    return 0;
}

int CFileDeleteData::Deserialize(CFileStream* s) {
    for (std::wstring* field : {&AccountName, &FileName, &ProviderName, &CacheFilePath})
        if (ReadString(s, field) != 0) return -1;
    return 0;
}

uint64_t CFileDeleteData::GetSize() {
    return GetStringSize(AccountName) + GetStringSize(FileName) + GetStringSize(ProviderName) +
           GetStringSize(CacheFilePath);
}

bool CFileDeleteData::IsEqual(IDBSerializable* other) {
    auto* record = dynamic_cast<CFileDeleteData*>(other);
    return record && record->FileName == FileName && record->AccountName == AccountName;
}

bool CFileDeleteData::IsValid() const {
    return !AccountName.empty() && !FileName.empty() && !ProviderName.empty() && !CacheFilePath.empty();
}

bool CFileDeleteData::Fits() const {
    return AccountName.size() <= kFieldUnits && FileName.size() <= kFieldUnits &&
           ProviderName.size() <= kProviderUnits && CacheFilePath.size() <= kFieldUnits;
}

size_t CFileDeleteData::SerializeToBuffer(uint8_t* d) {
    // Zeroed before Fits is asked, so a refused record leaves a blank image, not the buffer's
    // earlier bytes.
    std::memset(d, 0, kImageSize);
    // A record that does not fit is refused before it reaches a queue; it is
    // never written past its fields.
    if (!Fits()) return 0;
    PutString(d + kAccountOffset, AccountName);
    PutString(d + kFileOffset, FileName);
    PutString(d + kProviderOffset, ProviderName);
    PutString(d + kCacheOffset, CacheFilePath);
    return kImageSize;
}

size_t CFileDeleteData::DeserializeFromBuffer(const uint8_t* s, size_t available) {
    if (available < kImageSize) return 0;
    if (GetString(&AccountName, s + kAccountOffset, 4096) == 0 || GetString(&FileName, s + kFileOffset, 4096) == 0 ||
        GetString(&ProviderName, s + kProviderOffset, 2048) == 0 ||
        GetString(&CacheFilePath, s + kCacheOffset, 4096) == 0)
        return 0;
    return kImageSize;
}

// Skipped ids do not count against a match: {0, 9} compares AccountName alone and {9} returns
// true, while an empty list returns false.
bool CFileDeleteData::IsMatch(IDBSerializable* other, const std::vector<int>& fields) {
    auto* record = dynamic_cast<CFileDeleteData*>(other);
    if (!record || fields.empty()) return false;
    // By id; an id outside the table matches anything.
    static constexpr std::wstring CFileDeleteData::*kById[] = {
        &CFileDeleteData::AccountName, &CFileDeleteData::FileName, &CFileDeleteData::ProviderName,
        &CFileDeleteData::CacheFilePath};
    for (int field : fields) {
        if (field < 0 || field >= static_cast<int>(std::size(kById))) continue;
        if (this->*kById[field] != record->*kById[field]) return false;
    }
    return true;
}
