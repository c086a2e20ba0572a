#include "RecordFiles/SlotRecordFiles.h"

#include "Coding.h"
#include "Log/GLLog.h"
#include "RollingLog.h"
#include "Serialize/Serialization.h"

namespace {

void LogErrorTo(CGLLog* log, const std::wstring& text) {
    if (log) log->Log(text);
}
void LogDetailTo(CGLLog* log, const std::wstring& text) {
    if (log) log->LogDebug(text);
}

std::unique_ptr<CStdFile> OpenForWriting(CGLLog* log, const std::wstring& path,
                                         NewFileName newName = NewFileName::Durable) {
    try {
        return std::make_unique<CStdFile>(path, "r+b", newName);
    } catch (const file_error& e) {
        LogErrorTo(log, L"File Error: " + std::to_wstring(e.Errno()));
    } catch (...) {
        LogErrorTo(log, L"Exception.");
    }
    return nullptr;
}

// Seeks and writes the whole slot, then flushes: 0, or the errno-style status.
int32_t WriteAt(CStdFile* file, uint64_t offset, const std::vector<uint8_t>& slot) {
    CFileStream* stream = file->Stream();
    DWORD rc = stream->Seek(offset);
    if (rc == ERROR_SUCCESS) {
        int status = WriteByteArray(stream, slot.data(), slot.size());
        if (status != 0) return status;
        rc = stream->Flush();
    }
    if (rc == ERROR_SUCCESS) return 0;
    int err = ErrnoFromWin32(rc);
    return err ? err : 5;
}

}  // namespace

// ---- CFileRecordManger -------------------------------------------------------------

CFileRecordManger::CFileRecordManger(CGLLog* log, const std::wstring& path, int32_t recordSize, NewFileName newName)
    : m_fileName(path), m_log(log), m_recordSize(recordSize) {
    m_writeStream = OpenForWriting(log, path, newName);
}

CFileRecordManger::~CFileRecordManger() = default;

int32_t CFileRecordManger::WriteSlot(int32_t index, const std::vector<uint8_t>& slot) {
    CScopedLock hold(m_lock);
    if (!m_writeStream) return -2;
    if (index < 0) return -5;
    const uint64_t offset = static_cast<uint64_t>(index) * slot.size();
    int32_t status = WriteAt(m_writeStream.get(), offset, slot);
    if (status != 0) {
        LogErrorTo(m_log, L"Failed to Serialize record.");
        // The second attempt starts again at the slot's own offset.
        status = WriteAt(m_writeStream.get(), offset, slot);
    }
    return status;
}

int32_t CFileRecordManger::InsertRecord(int32_t index, IRecord& record) {
    try {
        if (!m_writeStream) return -2;
        std::vector<uint8_t> slot(1 + static_cast<size_t>(m_recordSize), 0);
        slot[0] = kInUse;
        if (record.Serialize(slot.data() + 1) != static_cast<uint32_t>(m_recordSize)) {
            LogErrorTo(m_log, L"InsertRecord Exception.");
            return -5;
        }
        return WriteSlot(index, slot);
    } catch (...) {
        LogErrorTo(m_log, L"InsertRecord Exception.");
        return -5;
    }
}

int32_t CFileRecordManger::DeleteRecord(int32_t index) {
    try {
        if (!m_writeStream) return -2;
        // Only the flag is meaningful; the rest of the slot is written as zeros
        // so that the slot exists whole.
        std::vector<uint8_t> slot(1 + static_cast<size_t>(m_recordSize), 0);
        slot[0] = kDeleted;
        return WriteSlot(index, slot);
    } catch (...) {
        LogErrorTo(m_log, L"DeleteRecord Exception.");
        return -5;
    }
}

int32_t CFileRecordManger::ScanFromCurrent(IRecord& record, bool first) {
    CFileStream* stream = m_readStream->Stream();
    for (;;) {
        uint8_t flag = 0;
        if (stream->Read(&flag, 1) != 1) {
            const bool atEnd = stream->LastError() == 0;
            if (atEnd && first) LogDetailTo(m_log, L"Reached end of file:" + m_fileName);
            m_readStream.reset();
            return atEnd ? 1 : -1;
        }
        if (flag == kInUse) break;
        if (stream->Seek(stream->Tell() + static_cast<uint64_t>(m_recordSize)) != ERROR_SUCCESS) {
            m_readStream.reset();
            return -1;
        }
    }
    std::vector<uint8_t> image(static_cast<size_t>(m_recordSize));
    if (stream->Read(image.data(), image.size()) != image.size()) {
        LogErrorTo(m_log, (first ? L"CFileRecordManger: File Corrupted. FileName: "
                                 : L"CFileRecordManger:GetNextRecord File Corrupted. FileName: ") +
                              m_fileName);
        return -1;
    }
    record.Deserialize(image.data());
    return 0;
}

int32_t CFileRecordManger::GetFirstRecord(IRecord& record) {
    CScopedLock hold(m_lock);
    try {
        m_readStream.reset();
        // A missing file has no records; the read stream never creates one.
        if (!FileExists(m_fileName)) return 1;
        m_readStream = std::make_unique<CStdFile>(m_fileName, "rb");
        return ScanFromCurrent(record, true);
    } catch (const file_error& e) {
        m_readStream.reset();
        if (e.Errno() == 2) return 1;
        LogErrorTo(m_log, L"GetFirstRecord.Error:" + std::to_wstring(e.Errno()));
        return -5;
    } catch (...) {
        m_readStream.reset();
        LogErrorTo(m_log, L"Exception.GetFirstRecord");
        return -5;
    }
}

int32_t CFileRecordManger::GetNextRecord(IRecord& record) {
    CScopedLock hold(m_lock);
    try {
        if (!m_readStream) return -2;
        return ScanFromCurrent(record, false);
    } catch (...) {
        m_readStream.reset();
        LogErrorTo(m_log, L"Exception.GetNextRecord");
        return -5;
    }
}

int32_t CFileRecordManger::GetCloseRecord() {
    CScopedLock hold(m_lock);
    if (!m_readStream) return -2;
    m_readStream.reset();
    return 0;
}

// ---- CSharedRecordFile ---------------------------------------------------------------

CSharedRecordFile::CSharedRecordFile(CGLLog* log, const std::wstring& path, int32_t recordSize)
    : m_fileName(path), m_log(log), m_recordSize(recordSize) {
    m_stream = OpenForWriting(log, path);
    m_mutex = CreateLogMutex(false, kMutexName);
    if (m_stream) {
        plat::NamedMutexHold hold(m_mutex.get());
        m_slotCount = static_cast<uint32_t>(m_stream->Size() / SlotSize());
        LoadOccupancy();
    }
}

CSharedRecordFile::~CSharedRecordFile() = default;

void CSharedRecordFile::LoadOccupancy() {
    // Slots in use when the file is opened belong to earlier runs or other
    // processes: they are taken, so that no insert overwrites them.
    m_occupancy.assign(m_slotCount, false);
    for (uint32_t i = 0; i < m_slotCount; ++i) m_occupancy[i] = FlagOnDisk(i) == kInUse;
}

uint16_t CSharedRecordFile::FlagOnDisk(uint32_t index) {
    CFileStream* stream = m_stream->Stream();
    if (stream->Seek(index * SlotSize()) != ERROR_SUCCESS) return 0;
    uint8_t bytes[2] = {0, 0};
    if (stream->Read(bytes, 2) != 2) return 0;
    return plat::LoadLe<uint16_t>(bytes);
}

bool CSharedRecordFile::BuildSlot(IRecord& record, std::vector<uint8_t>* slot) {
    slot->assign(SlotSize(), 0);
    PutUINT16(slot->data(), kInUse);
    return record.Serialize(slot->data() + 2) == static_cast<uint32_t>(m_recordSize);
}

int32_t CSharedRecordFile::WriteSlot(uint32_t index, const std::vector<uint8_t>& slot) {
    const uint64_t offset = index * SlotSize();
    int32_t status = WriteAt(m_stream.get(), offset, slot);
    if (status != 0) {
        LogErrorTo(m_log, L"Failed to Serialize record.");
        status = WriteAt(m_stream.get(), offset, slot);
    }
    return status;
}

int32_t CSharedRecordFile::InsertRecord(IRecord& record, uint32_t* index) {
    CScopedLock lock(m_lock);
    try {
        if (!m_stream) return -2;
        std::vector<uint8_t> slot;
        if (!BuildSlot(record, &slot)) {
            LogErrorTo(m_log, L"InsertRecord Exception.");
            return -5;
        }
        plat::NamedMutexHold hold(m_mutex.get());
        // Another process may have appended slots since the file was opened.
        const uint32_t onDisk = static_cast<uint32_t>(m_stream->Size() / SlotSize());
        if (onDisk > m_slotCount) m_slotCount = onDisk;
        if (m_occupancy.size() < m_slotCount) m_occupancy.resize(m_slotCount, false);
        // The file is the truth: a slot is free when no writer has it in use,
        // whatever this object remembers.
        uint32_t chosen = static_cast<uint32_t>(m_occupancy.size());
        for (uint32_t i = 0; i < m_occupancy.size(); ++i) {
            m_occupancy[i] = FlagOnDisk(i) == kInUse;
            if (!m_occupancy[i]) {
                chosen = i;
                break;
            }
        }
        int32_t status = WriteSlot(chosen, slot);
        if (status != 0) return status;
        if (chosen == m_occupancy.size()) {
            m_occupancy.push_back(true);
            if (chosen >= m_slotCount) m_slotCount = chosen + 1;
        } else {
            m_occupancy[chosen] = true;
        }
        if (index) *index = chosen;
        return 0;
    } catch (...) {
        LogErrorTo(m_log, L"InsertRecord Exception.");
        return -5;
    }
}

int32_t CSharedRecordFile::UpdateRecord(uint32_t index, IRecord& record) {
    CScopedLock lock(m_lock);
    try {
        if (!m_stream) return -2;
        std::vector<uint8_t> slot;
        if (!BuildSlot(record, &slot)) {
            LogErrorTo(m_log, L"UpdateRecord Exception.");
            return -5;
        }
        plat::NamedMutexHold hold(m_mutex.get());
        int32_t status = WriteSlot(index, slot);
        if (status != 0) return status;
        if (m_occupancy.size() <= index) m_occupancy.resize(index + 1, false);
        m_occupancy[index] = true;
        if (index >= m_slotCount) m_slotCount = index + 1;
        return static_cast<int32_t>(index);
    } catch (...) {
        LogErrorTo(m_log, L"UpdateRecord Exception.");
        return -5;
    }
}

int32_t CSharedRecordFile::DeleteRecord(uint32_t index) {
    CScopedLock lock(m_lock);
    try {
        if (!m_stream) return -2;
        std::vector<uint8_t> slot(SlotSize(), 0);
        PutUINT16(slot.data(), kDeleted);
        plat::NamedMutexHold hold(m_mutex.get());
        int32_t status = WriteSlot(index, slot);
        if (status != 0) return status;
        if (m_occupancy.size() <= index) m_occupancy.resize(index + 1, false);
        m_occupancy[index] = false;
        if (index >= m_slotCount) m_slotCount = index + 1;
        return 0;
    } catch (...) {
        LogErrorTo(m_log, L"DeleteRecord Exception.");
        return -5;
    }
}

int32_t CSharedRecordFile::GetRecord(uint32_t index, IRecord& record) {
    CScopedLock lock(m_lock);
    try {
        if (!m_stream) return -2;
        plat::NamedMutexHold hold(m_mutex.get());
        if (index >= m_slotCount) {
            // Another writer may have appended slots since.
            const uint32_t onDisk = static_cast<uint32_t>(m_stream->Size() / SlotSize());
            if (onDisk > m_slotCount) m_slotCount = onDisk;
            if (index >= m_slotCount) return -2;
        }
        std::vector<uint8_t> slot(SlotSize(), 0);
        CFileStream* stream = m_stream->Stream();
        int status = 1;
        for (int attempt = 0; attempt < 2 && status != 0; ++attempt) {
            DWORD rc = stream->Seek(index * SlotSize());
            status = rc != ERROR_SUCCESS ? static_cast<int>(rc) : ReadByteArray(stream, slot.data(), slot.size());
            if (status != 0 && attempt == 0) LogErrorTo(m_log, L"GetRecord: read failed: " + std::to_wstring(status));
        }
        if (status != 0) return status;  // -1 for a short slot
        uint16_t flag = 0;
        GetUINT16(&flag, slot.data(), 2);
        record.Deserialize(slot.data() + 2);
        return flag == kInUse ? 0 : -3;
    } catch (...) {
        LogErrorTo(m_log, L"GetRecord Exception.");
        return -5;
    }
}
