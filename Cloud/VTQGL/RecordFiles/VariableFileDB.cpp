#include "RecordFiles/VariableFileDB.h"

#include <chrono>

#include "Files.h"
#include "Log/GLLog.h"

CVariableFileDB::CVariableFileDB() = default;
CVariableFileDB::~CVariableFileDB() {
    // An owner that forgot StopDeleteTimer must not leave a thread running
    // on a destroyed object.
    StopDeleteTimer();
}

void CVariableFileDB::LogError(const std::wstring& text) {
    if (m_log) m_log->Log(text);
}
void CVariableFileDB::LogDetail(const std::wstring& text) {
    if (m_log) m_log->LogDebug(text);
}

int CVariableFileDB::Init(CGLLog* log, const std::wstring& path, bool compactNow) {
    return Init(log, path, compactNow, 0);
}

int CVariableFileDB::Init(CGLLog* log, const std::wstring& path, bool compactNow, int32_t maximumRecordSize) {
    m_log = log;
    m_fileName = path;
    m_maximumRecordSize = maximumRecordSize;
    if (compactNow) DeleteDeletedRecords();
    std::lock_guard<std::mutex> hold(m_timerLock);
    if (!m_timerStarted) {
        m_stop = false;
        m_timerStarted = true;
        m_timerThread = std::thread([this] { DeleteTimerThread(); });
    }
    return 0;
}

int CVariableFileDB::StopDeleteTimer() {
    {
        std::lock_guard<std::mutex> hold(m_timerLock);
        if (!m_timerStarted) return 0;
        m_stop = true;
    }
    m_timerWake.notify_all();
    if (m_timerThread.joinable()) m_timerThread.join();
    std::lock_guard<std::mutex> hold(m_timerLock);
    m_timerStarted = false;
    return 0;
}

void CVariableFileDB::DeleteTimerThread() {
    std::unique_lock<std::mutex> hold(m_timerLock);
    for (;;) {
        if (m_timerWake.wait_for(hold, std::chrono::milliseconds(m_periodMs), [this] { return m_stop; })) break;
        hold.unlock();
        LogDetail(L"Calling StartDeleteOperation timer");
        DeleteDeletedRecords();
        hold.lock();
    }
}

int CVariableFileDB::AppendAt(CStdFile& file, uint64_t offset, IDBSerializable& record) {
    CFileStream* stream = file.Stream();
    stream->Seek(offset);
    m_isInserted = 0;
    int status = WriteUINT32(stream, static_cast<uint32_t>(m_isInserted));
    if (status != 0) {
        LogError(L"Failed to Serialize isInserted.");
    } else if ((status = WriteLong(stream, static_cast<int32_t>(record.GetSize()))) != 0) {
        LogError(L"Failed to Serialize record size.");
    } else if ((status = record.Serialize(stream)) != 0) {
        LogError(L"Failed to Serialize record data.");
    }
    DWORD rc = file.Sync();
    if (status == 0 && rc == ERROR_SUCCESS) return 0;
    if (status == 0) {
        LogError(L"Failed to Serialize record data.");
        status = ErrnoFromWin32(rc);
    }
    // Nothing of a record that was not written whole stays in the file.
    stream->File().SetSize(offset);
    stream->File().Sync();
    return status ? status : 5;
}

int CVariableFileDB::InsertRecord(IDBSerializable& record) {
    CScopedLock hold(m_lock);
    try {
        CStdFile file(m_fileName, "ab");
        const uint64_t offset = file.Size();
        if (AppendAt(file, offset, record) == 0) return 0;
        // The second attempt starts again at the record's own offset.
        return AppendAt(file, offset, record);
    } catch (const file_error& e) {
        LogError(L"InsertRecord. File Error: " + std::to_wstring(e.Errno()));
        return -5;
    } catch (...) {
        LogError(L"InsertRecord Exception.");
        return -5;
    }
}

int CVariableFileDB::ReadFromStream(IDBSerializable& record, bool firstRecord) {
    CFileStream* stream = m_readStream->Stream();
    const uint64_t fileSize = m_readStream->Size();
    for (;;) {
        uint32_t isInserted = 0;
        if (ReadUINT32(stream, &isInserted) != 0) {
            const bool atEnd = stream->LastError() == 0;
            if (atEnd && firstRecord) LogDetail(L"Reached end of file:" + m_fileName);
            m_readStream.reset();
            return atEnd ? 1 : -1;
        }
        int32_t size = 0;
        if (ReadLong(stream, &size) != 0) {
            const bool atEnd = stream->LastError() == 0;  // a record cut short at the end
            m_readStream.reset();
            return atEnd ? 1 : -1;
        }
        const uint64_t start = stream->Tell();
        if (size < 0 || start + static_cast<uint64_t>(size) > fileSize) {
            // A size that runs past the end: a record cut short, or damage.
            if (isInserted != 1) LogError(L"File is corrupted..");
            m_readStream.reset();
            return 1;
        }
        if (isInserted == 1) {
            stream->Seek(start + static_cast<uint64_t>(size));
            continue;
        }
        if (isInserted != 0 || (m_maximumRecordSize != 0 && size > m_maximumRecordSize)) {
            LogError(L"File is corrupted..");
            m_readStream.reset();
            return 1;
        }
        if (record.Deserialize(stream) != 0) {
            m_readStream.reset();
            return -1;
        }
        stream->Seek(start + static_cast<uint64_t>(size));
        return 0;
    }
}

int CVariableFileDB::GetFirstRecord(IDBSerializable& record) {
    CScopedLock hold(m_lock);
    try {
        m_readStream.reset();
        if (!plat::PathExists(m_fileName)) {
            plat::FileInfo info;
            if (plat::Fs().GetInfo(plat::ParentPath(m_fileName), &info) != ERROR_SUCCESS) return 1;
        }
        m_readStream = std::make_unique<CStdFile>(m_fileName, "rb");
        return ReadFromStream(record, true);
    } catch (const file_error& e) {
        m_readStream.reset();
        if (e.Errno() == 2) return 1;
        LogError(L"GetFirstRecord.Error:" + std::to_wstring(e.Errno()));
        return -5;
    } catch (...) {
        m_readStream.reset();
        LogError(L"Exception.GetFirstRecord");
        return -5;
    }
}

int CVariableFileDB::GetNextRecord(IDBSerializable& record) {
    CScopedLock hold(m_lock);
    if (!m_readStream) return -2;
    try {
        return ReadFromStream(record, false);
    } catch (const file_error& e) {
        m_readStream.reset();
        LogError(L"GetNextRecord.Error:" + std::to_wstring(e.Errno()));
        return -5;
    } catch (...) {
        m_readStream.reset();
        LogError(L"Exception.GetNextRecord");
        return -5;
    }
}

int CVariableFileDB::GetCloseRecord() {
    CScopedLock hold(m_lock);
    if (!m_readStream) return -2;
    m_readStream.reset();
    return 0;
}

int CVariableFileDB::DeleteMatchingRecord(IDBSerializable& scratch, IDBSerializable& key) {
    CScopedLock hold(m_lock);
    try {
        if (!plat::PathExists(m_fileName)) return 0;
        CStdFile file(m_fileName, "r+b");
        CFileStream* stream = file.Stream();
        const uint64_t fileSize = file.Size();
        for (;;) {
            const uint64_t recordStart = stream->Tell();
            uint32_t isInserted = 0;
            int32_t size = 0;
            if (ReadUINT32(stream, &isInserted) != 0) return stream->LastError() == 0 ? 0 : -1;
            if (ReadLong(stream, &size) != 0) return stream->LastError() == 0 ? 0 : -1;
            const uint64_t start = stream->Tell();
            if (size < 0 || start + static_cast<uint64_t>(size) > fileSize) return 0;
            if (isInserted != 1) {
                if (scratch.Deserialize(stream) != 0) return -1;
                if (scratch.IsEqual(&key)) {
                    stream->Seek(recordStart);
                    if (WriteUINT32(stream, 1) == 0) file.Sync();
                    return 0;
                }
            }
            stream->Seek(start + static_cast<uint64_t>(size));
        }
    } catch (...) {
        return 0;
    }
}

int CVariableFileDB::DeleteDeletedRecords() {
    CScopedLock hold(m_lock);
    if (m_readStream) return 0;
    const std::wstring temporary = m_fileName + L".tmp";
    try {
        if (!plat::PathExists(m_fileName)) return 0;
        std::unique_ptr<CStdFile> source = std::make_unique<CStdFile>(m_fileName, "rb");
        std::unique_ptr<CStdFile> copy = std::make_unique<CStdFile>(temporary, "wb");
        CFileStream* in = source->Stream();
        CFileStream* out = copy->Stream();
        const uint64_t fileSize = source->Size();
        std::string data;
        for (;;) {
            uint32_t isInserted = 0;
            int32_t size = 0;
            if (ReadUINT32(in, &isInserted) != 0) {
                if (in->LastError() == 0) break;
                LogError(L"DeleteDeletedRecords:Failed to DeSerialize IsInserted");
                return -1;
            }
            if (ReadLong(in, &size) != 0) {
                if (in->LastError() == 0) break;  // a record cut short at the end is dropped
                LogError(L"DeleteDeletedRecords:Failed to DeSerialize recordSize");
                return -1;
            }
            if (size < 0 || in->Tell() + static_cast<uint64_t>(size) > fileSize) break;
            data.resize(static_cast<size_t>(size));
            if (ReadByteArray(in, data.data(), data.size()) != 0) {
                LogError(L"DeleteDeletedRecords:Failed to DeSerialize recordData");
                return -1;
            }
            if (isInserted == 1) continue;
            int status = WriteUINT32(out, isInserted);
            if (status != 0) {
                LogError(L"DeleteDeletedRecords:Failed to Serialize tmpIsInserted");
                return status;
            }
            if (WriteLong(out, size) != 0) {
                LogError(L"DeleteDeletedRecords:Failed to Serialize recordSize");
                return -1;
            }
            if (WriteByteArray(out, data.data(), data.size()) != 0) {
                LogError(L"DeleteDeletedRecords:Failed to Serialize recordData");
                return -1;
            }
        }
        source.reset();
        if (copy->Sync() != ERROR_SUCCESS) {
            LogError(L"DeleteDeletedRecords:Failed to Serialize recordData");
            return -1;
        }
        copy.reset();
        DWORD rc = plat::ReplaceFileByRename(temporary, m_fileName);
        if (rc != ERROR_SUCCESS) LogError(L"DeleteDeletedRecords.Error:" + std::to_wstring(ErrnoFromWin32(rc)));
        return 0;
    } catch (const file_error& e) {
        if (e.Errno() == 2) return 0;
        LogError(L"DeleteDeletedRecords.Error:" + std::to_wstring(e.Errno()));
        return 0;
    } catch (...) {
        LogError(L"Exception.DeleteDeletedRecords.");
        return 0;
    }
}
