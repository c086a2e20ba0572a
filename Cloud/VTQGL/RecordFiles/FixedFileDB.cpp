#include "RecordFiles/FixedFileDB.h"

#include <cstring>

#include "Files.h"
#include "Log/GLLog.h"

CFixedFileDB::CFixedFileDB() = default;
CFixedFileDB::~CFixedFileDB() = default;

void CFixedFileDB::LogError(const std::wstring& text) {
    if (m_log) m_log->Log(text);
}
void CFixedFileDB::LogDetail(const std::wstring& text) {
    if (m_log) m_log->LogDebug(text);
}

uint32_t CFixedFileDB::CountSlots(uint64_t size) const {
    if (size < 4 || m_slotSize <= 0) return 0;
    return static_cast<uint32_t>((size - 4) / static_cast<uint64_t>(m_slotSize));
}

uint32_t CFixedFileDB::GetSlotCount() {
    CScopedLock hold(m_lock);
    return m_slotCount;
}

int CFixedFileDB::Init(CGLLog* log, const std::wstring& path, int32_t recordSize) {
    CScopedLock hold(m_lock);
    m_log = log;
    m_fileName = path;
    m_recordSize = recordSize;
    m_slotSize = recordSize + 16;
    RecoverAndPurge();
    try {
        if (!m_file) m_file = std::make_unique<CStdFile>(path, "r+b");
        uint64_t size = m_file->Size();
        if (size == 0) {
            CFileStream* stream = m_file->Stream();
            stream->Seek(0);
            int status = WriteUINT32(stream, kHeader);
            if (status == 0 && m_file->Sync() != ERROR_SUCCESS) status = 1;
            if (status != 0) {
                LogError(L"Init:Failed. RetVal:" + std::to_wstring(status));
                m_file->Stream()->File().SetSize(0);
                return status;
            }
            size = 4;
        }
        m_slotCount = CountSlots(size);
        m_file->Stream()->Seek(0);
        return 0;
    } catch (const file_error& e) {
        LogError(L"CFixedFileDB::Init FileException: " + std::to_wstring(e.Errno()));
        m_file.reset();
        return e.Errno();
    } catch (...) {
        LogError(L"CFixedFileDB::Init Exception.");
        m_file.reset();
        return -1;
    }
}

int CFixedFileDB::RecoverAndPurge() {
    const std::wstring temporary = m_fileName + L".tmp";
    const bool haveFile = FileExists(m_fileName);
    const bool haveTemporary = FileExists(temporary);
    if (haveFile && haveTemporary) {
        // The copy was not renamed yet: it may be incomplete, the file is whole.
        plat::Fs().Delete(temporary);
        return PurgeFile();
    }
    if (haveTemporary) {
        if (plat::ReplaceFileByRename(temporary, m_fileName) != ERROR_SUCCESS) return -1;
        return PurgeFile();
    }
    if (haveFile) return PurgeFile();
    return 0;
}

int CFixedFileDB::WriteSlotAt(uint64_t offset, const std::vector<uint8_t>& slot) {
    CFileStream* stream = m_file->Stream();
    DWORD rc = stream->Seek(offset);
    if (rc == ERROR_SUCCESS) {
        int status = WriteByteArray(stream, slot.data(), slot.size());
        rc = status == 0 ? m_file->Sync() : static_cast<DWORD>(status);
    }
    if (rc == ERROR_SUCCESS) return 0;
    // Whatever part of the slot reached the file is cut off again, so that a
    // failed insert leaves no record that could later read as live.
    stream->File().SetSize(offset);
    stream->File().Sync();
    int err = ErrnoFromWin32(rc);
    return err ? err : 5;
}

int CFixedFileDB::InsertRecord(IDBSerializable& record, uint32_t* index) {
    CScopedLock hold(m_lock);
    try {
        if (!m_file || m_recordSize <= 0) return -5;
        std::vector<uint8_t> slot(static_cast<size_t>(m_slotSize), 0);
        PutUINT32(slot.data(), kBeginMarker);
        PutUINT32(slot.data() + 4, 0);
        PutUINT32(slot.data() + 8, static_cast<uint32_t>(m_recordSize));
        size_t length = record.SerializeToBuffer(slot.data() + 12);
        if (length != static_cast<size_t>(m_recordSize)) {
            LogError(L"InsertRecord Exception.");
            return -5;
        }
        PutUINT32(slot.data() + 12 + length, kEndMarker);
        const uint64_t offset = SlotOffset(m_slotCount);
        int status = WriteSlotAt(offset, slot);
        if (status != 0) {
            LogError(L"Failed to Serialize isInserted. RetVal: " + std::to_wstring(status));
            // The second attempt starts again at the slot's own offset.
            status = WriteSlotAt(offset, slot);
            if (status != 0) return status;
        }
        if (index) *index = m_slotCount;
        ++m_slotCount;
        return 0;
    } catch (...) {
        LogError(L"InsertRecord Exception.");
        return -5;
    }
}

int CFixedFileDB::DeleteRecord(uint32_t index) {
    CScopedLock hold(m_lock);
    try {
        if (!m_file || index >= m_slotCount) return 0;
        CFileStream* stream = m_file->Stream();
        stream->Seek(SlotOffset(index) + 4);
        if (WriteUINT32(stream, 1) == 0) m_file->Sync();
        return 0;
    } catch (...) {
        LogError(L"Exception.DeleteRecord.");
        return 0;
    }
}

int CFixedFileDB::GetNextRecord(IDBSerializable& record, uint32_t* index) {
    CScopedLock hold(m_lock);
    try {
        if (!m_file) return -1;
        CFileStream* stream = m_file->Stream();
        auto endOrError = [&]() -> int {
            if (stream->LastError() == 0) {
                LogDetail(L"Reached end of file:" + m_fileName);
                return 1;
            }
            return -1;
        };
        while (m_cursor < m_slotCount) {
            stream->Seek(SlotOffset(m_cursor));
            uint32_t marker = 0, flag = 0;
            ReadValue(stream, &marker);
            if (ReadUINT32(stream, &flag) != 0) return endOrError();
            if (flag == 1) {
                ++m_cursor;
                continue;
            }
            int32_t size = 0;
            if (ReadLong(stream, &size) != 0) return endOrError();
            if (size != m_recordSize) {
                ++m_cursor;
                LogError(L"Failed to get the correct record size. Most probably corrupted");
                continue;
            }
            std::vector<uint8_t> image(static_cast<size_t>(m_recordSize));
            if (ReadByteArray(stream, image.data(), image.size()) != 0) return endOrError();
            record.DeserializeFromBuffer(image.data(), image.size());
            if (index) *index = m_cursor;
            ++m_cursor;
            return 0;
        }
        m_cursor = 0;
        return 1;
    } catch (...) {
        LogError(L"CFixedFileDB::GetNextRecord Exception.");
        return -5;
    }
}

int CFixedFileDB::FindRecord(IDBSerializable& key, IDBSerializable& record, const std::vector<int>& fields, bool* found,
                             uint32_t* index) {
    CScopedLock hold(m_lock);
    if (found) *found = false;
    const uint32_t remembered = m_cursor;
    try {
        m_cursor = 0;
        for (;;) {
            uint32_t at = 0;
            if (GetNextRecord(record, &at) != 0) {
                if (found) *found = false;
                break;
            }
            if (key.IsMatch(&record, fields)) {
                if (found) *found = true;
                if (index) *index = at;
                break;
            }
        }
        ResetCursor();
        m_cursor = remembered;
        return 0;
    } catch (...) {
        m_cursor = remembered;
        LogError(L"CFixedFileDB::FindRecord Exception.");
        return -5;
    }
}

void CFixedFileDB::ResetCursor() {
    CScopedLock hold(m_lock);
    m_cursor = 0;
}

int CFixedFileDB::IsValidSlot(CFileStream* stream, bool* valid) {
    *valid = false;
    const uint64_t at = stream->Tell();
    uint32_t begin = 0, end = 0;
    int result = 0;
    if (stream->Read(&begin, 4) != 4) {
        result = stream->LastError() == 0 ? 1 : -1;
    } else {
        stream->Seek(at + 4 + static_cast<uint64_t>(m_recordSize) + 8);
        if (stream->Read(&end, 4) != 4) result = stream->LastError() == 0 ? 1 : -1;
    }
    stream->Seek(at);
    if (result == 0) *valid = begin == kBeginMarker && end == kEndMarker;
    return result;
}

int CFixedFileDB::PurgeFile() {
    CScopedLock hold(m_lock);
    Close();
    const std::wstring temporary = m_fileName + L".tmp";
    std::unique_ptr<CStdFile> source, copy;
    try {
        if (!plat::PathExists(m_fileName)) return 0;  // nothing to compact; stays closed
        source = std::make_unique<CStdFile>(m_fileName, "rb");
        copy = std::make_unique<CStdFile>(temporary, "wb");
        CFileStream* out = copy->Stream();
        if (WriteUINT32(out, kHeader) != 0) {
            LogError(L"PurgeFile:Failed to Serialize recordData");
            copy.reset();
            source.reset();
            Reopen();
            return -1;
        }
        CFileStream* in = source->Stream();
        const uint32_t count = CountSlots(source->Size());
        std::vector<uint8_t> slot(static_cast<size_t>(m_slotSize));
        for (uint32_t i = 0; i < count; ++i) {
            in->Seek(SlotOffset(i));
            bool valid = false;
            int r = IsValidSlot(in, &valid);
            if (r == 1) break;
            if (r != 0 || !valid) continue;
            in->Seek(SlotOffset(i) + 4);
            uint32_t flag = 0;
            if (ReadUINT32(in, &flag) != 0 || flag == 1) continue;
            in->Seek(SlotOffset(i));
            if (ReadByteArray(in, slot.data(), slot.size()) != 0) {
                LogError(L"PurgeFile:Failed to DeSerialize recordData");
                continue;
            }
            if (WriteByteArray(out, slot.data(), slot.size()) != 0) {
                LogError(L"PurgeFile:Failed to Serialize recordData");
                copy.reset();
                source.reset();
                Reopen();
                return -1;
            }
        }
        source.reset();
        if (copy->Sync() != ERROR_SUCCESS) {
            LogError(L"PurgeFile:Failed to Serialize recordData");
            copy.reset();
            Reopen();
            return -1;
        }
        copy.reset();
        // One rename replaces the file: it is never missing, and never half new.
        DWORD rc = plat::ReplaceFileByRename(temporary, m_fileName);
        if (rc != ERROR_SUCCESS) LogError(L"PurgeFile.Error:" + std::to_wstring(ErrnoFromWin32(rc)));
        Reopen();
        return 0;
    } catch (const file_error& e) {
        copy.reset();
        source.reset();
        if (e.Errno() == 2) return 0;
        LogError(L"PurgeFile.Error:" + std::to_wstring(e.Errno()));
        Reopen();
        return 0;
    } catch (...) {
        copy.reset();
        source.reset();
        LogError(L"Exception.PurgeFile.");
        Reopen();
        return 0;
    }
}

void CFixedFileDB::Close() {
    CScopedLock hold(m_lock);
    m_file.reset();
    m_slotCount = 0;
}

void CFixedFileDB::Reopen() {
    CScopedLock hold(m_lock);
    m_file.reset();
    m_slotCount = 0;
    try {
        // Never create the file here: a missing file after a failed rename
        // must leave its copy for the next Init.
        if (!plat::PathExists(m_fileName)) return;
        m_file = std::make_unique<CStdFile>(m_fileName, "r+b");
        m_slotCount = CountSlots(m_file->Size());
    } catch (...) {
        m_file.reset();
    }
}
