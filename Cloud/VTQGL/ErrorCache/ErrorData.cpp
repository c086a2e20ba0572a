#include "ErrorCache/ErrorData.h"

#include <cstring>

int CErrorData::Serialize(CFileStream* stream) {
    if (WriteValue(stream, m_time) != 0) return -1;
    if (WriteValue(stream, m_kind) != 0) return -1;
    if (WriteString(stream, m_key->objectName) != 0) return -1;
    if (WriteString(stream, m_key->cacheFilePath) != 0) return -1;
    return 0;
}

int CErrorData::Deserialize(CFileStream* stream) {
    if (ReadValue(stream, &m_time) != 0) return -1;
    if (ReadValue(stream, &m_kind) != 0) return -1;
    if (ReadString(stream, &m_key->objectName) != 0) return -1;
    if (ReadString(stream, &m_key->cacheFilePath) != 0) return -1;
    return 0;
}

uint64_t CErrorData::GetSize() { return 12 + GetStringSize(m_key->objectName) + GetStringSize(m_key->cacheFilePath); }

size_t CErrorData::SerializeToBuffer(uint8_t* destination) {
    std::memset(destination, 0, kImageSize);
    PutUINT64(destination, static_cast<uint64_t>(m_time));
    PutUINT32(destination + 8, m_kind);
    // A string too long for its field is never written past it (callers
    // refuse such keys before they reach the file).
    if (Fits()) {
        PutString(destination + 12, m_key->objectName);
        PutString(destination + 12 + kFieldSize, m_key->cacheFilePath);
    }
    return kImageSize;
}

size_t CErrorData::DeserializeFromBuffer(const uint8_t* source, size_t available) {
    if (available < kImageSize) return 0;
    uint64_t time = 0;
    GetUINT64(&time, source, 8);
    GetUINT32(&m_kind, source + 8, 4);
    m_time = static_cast<int64_t>(time);
    m_key->objectName.clear();
    m_key->cacheFilePath.clear();
    if (GetString(&m_key->objectName, source + 12, kFieldSize) == 0) return 0;
    if (GetString(&m_key->cacheFilePath, source + 12 + kFieldSize, kFieldSize) == 0) return 0;
    return kImageSize;
}

bool CErrorData::IsMatch(IDBSerializable* other, const std::vector<int>& fields) {
    auto* record = dynamic_cast<CErrorData*>(other);
    if (!record) return false;
    bool result = false;
    for (int field : fields) {
        bool equal;
        switch (field) {
            case 0:
                equal = m_time == record->m_time;
                break;
            case 1:
                equal = m_kind == record->m_kind;
                break;
            case 2:
                equal = m_key->objectName == record->m_key->objectName;
                break;
            case 3:
                equal = m_key->cacheFilePath == record->m_key->cacheFilePath;
                break;
            default:
                continue;
        }
        if (!equal) return false;
        result = true;
    }
    return result;
}
