#include "Store/DataManager.h"

#include <vector>

#include "CloudGateExports.h"
#include "Log/ArchiveLog.h"
#include "Paths/ArchivePaths.h"

namespace archive {
namespace {

int32_t Seek(CCloudFileInfo& f, uint64_t offset) {
    CCloudSession* s = GetSession();
    f.params.distanceToMove = static_cast<int64_t>(offset);
    f.params.MoveMethod = 0;
    return CloudSetFilePointer(s->libraryId, &s->sessionId, f.handle, &f.params);
}

}  // namespace

int32_t WriteDataFileAt(CCloudFileInfo& f, uint64_t offset, const uint8_t* data, uint64_t length,
                        const std::wstring& sourcePath) {
    int32_t rc = Seek(f, offset);
    if (rc != 0) {
        ArchLog(kLogError, L"UploadData2 ERROR :CloudSetFilePointer [Error:%d]\n", rc);
        return rc;
    }
    CCloudSession* s = GetSession();
    uint64_t done = 0;
    rc = CloudWriteFile(s->libraryId, &s->sessionId, f.handle, data, length, nullptr, &done);
    if (rc == 0 && done != length) rc = 410;
    if (rc == 0) {
        ArchLog(kLogDetail, L"UploadData2 [BytesWritten : %I64u]\n", done);
        return 0;
    }
    ArchLog(kLogError, L"UploadData2 : ERROR : CloudWriteFile , Error[%d]\n", rc);
    ArchLog(kLogError, L"UploadData2:: CloudWriteFile fails\n");
    ReportCloudError(rc, sourcePath);
    return rc;
}

int32_t CloseDataFile(CCloudFileInfo& f) {
    CCloudSession* s = GetSession();
    const int32_t rc = CloudCloseFile(s->libraryId, &s->sessionId, f.handle);
    f.handle = 0;
    if (rc == 0) return 0;
    std::wstring source;
    if (!f.directory.empty() && !f.name.empty() && SourcePathOfCloudPath(f.Path(), &source) == 0) {
        ArchLog(kLogError, L"CloseFile:: CloudCloseFile fails \n");
        ReportCloudError(rc, source);
    }
    return rc;
}

CDataManager::~CDataManager() {
    if (m_file && m_file->handle != 0) (void)CloseFile();
    if (m_behind) (void)m_writer->Wait(m_behind);
}

BOOL CDataManager::OpenForArchive(CFileInfo* info, uint32_t* error, bool mustExist) {
    m_fileInfo = info;
    m_file = std::make_unique<CCloudFileInfo>();
    m_file->directory = info->cloudDestinationDir;
    m_file->name = info->sourceFileName;
    int32_t rc = CreateDestFile_Store(m_file->directory, m_file->name, mustExist);
    *error = static_cast<uint32_t>(rc);
    if (rc == 8 && mustExist) {
        ArchLog(kLogError, L"FAILED: the destination holds no folder [%s] for the versions the catalog lists\n",
                m_file->directory.c_str());
        *error = 202;
        return FALSE;
    }
    if (rc == 8) {
        if (!CreateDestDir(m_file->directory)) return FALSE;
        rc = CreateDestFile_Store(m_file->directory, m_file->name);
        *error = static_cast<uint32_t>(rc);
    }
    return rc == 0 ? TRUE : FALSE;
}

int CDataManager::CreateDestDir(const std::wstring& directory) {
    CCloudSession* s = GetSession();
    std::wstring limited = directory.substr(0, 511);
    ArchLog(kLogDetail, L"Creating VTQ Destination Directory: [%s]\n", limited.c_str());
    std::wstring path = L"\\\\";
    bool first = true;
    for (const std::wstring& part : SplitPathComponents(limited)) {
        path += (first ? L"" : L"\\") + part;
        first = false;
        int32_t rc = CloudCreateDirectory(s->libraryId, &s->sessionId, path.c_str());
        if (rc != 0 && rc != 22 && rc != 100) {
            ArchLog(kLogError, L"CreateDestDir:: CloudCreateDirectory fails\n");
            ReportCloudError(rc, m_fileInfo ? m_fileInfo->sourcePath : std::wstring());
            return 0;
        }
        ArchLog(kLogDetail, L"CloudCreateDirectory [Dir:%s] [Error:%d]\n", path.c_str(), rc);
    }
    return 1;
}

int32_t CDataManager::CreateDestFile_Store(const std::wstring& directory, const std::wstring& name, bool mustExist) {
    CCloudSession* s = GetSession();
    CCloudFileInfo& f = *m_file;
    std::wstring path = directory + L"\\" + name;
    if (path.size() >= 512) return 26;
    f.params = NewFileParams(2);
    ArchLog(kLogDetail, L"CloudOpenFile [File:%s]\n", path.c_str());
    ApplyEncryption(*s, &f.params);
    int32_t rc = CloudOpenFile(s->libraryId, &s->sessionId, path.c_str(), &f.params, &f.handle);
    ArchLog(kLogDetail, L"CloudOpenFile [File:%s], Error[%d]\n", path.c_str(), rc);
    if (rc == 8) {
        ArchLog(kLogDetail, L"CloudOpenFile [File:%s] parent directory does not exist\n", path.c_str());
        return 8;
    }
    if (rc == 202 && mustExist) {
        ArchLog(kLogError, L"FAILED: the destination holds no data file [%s] for the versions the catalog lists\n",
                path.c_str());
        f.handle = 0;
        return 202;
    }
    if (rc == 202) {
        ArchLog(kLogDetail, L"CloudOpenFile [File:%s] does not exist, so creating\n", path.c_str());
        f.params = NewFileParams(0);
        const uint32_t level = s->job ? s->job->dwCompressionLevel : 0;
        if (level != 0) {
            ArchLog(kLogDetail, L"Compression level <%d>\n", static_cast<int>(level));
            f.params.Option |= kCloudFileCompress;
            if (level == 9) f.params.Option |= kCloudFileBestCompression;
        }
        ApplyEncryption(*s, &f.params);
        rc = CloudCreateFile(s->libraryId, &s->sessionId, path.c_str(), &f.params, &f.handle);
        ArchLog(kLogDetail, L"CloudCreateFile [File:%s] [Error:%d]\n", path.c_str(), rc);
        if (rc != 0) {
            ArchLog(kLogError, L"CreateDestFile_Store:: CloudCreateFile fails\n");
            ReportCloudError(rc, m_fileInfo ? m_fileInfo->sourcePath : std::wstring());
            f.handle = 0;
            return rc;
        }
        m_dataSize = kSessionChunkSize;
        return Seek(f, kSessionChunkSize);
    }
    if (rc != 0) {
        f.handle = 0;
        return rc;
    }
    uint64_t size = f.params.FileSize;
    ArchLog(kLogDetail, L"BEFORE Setting 1 MB Boundary: CloudSetFilePointer [File:%s] [distanceToMove:=%I64d]\n",
            path.c_str(), static_cast<int64_t>(size));
    uint64_t rounded = (size + kSessionChunkSize - 1) / kSessionChunkSize * kSessionChunkSize;
    rc = Seek(f, rounded);
    if (rc != 0) {
        ArchLog(kLogError, L"FAILED :CloudSetFilePointer [File:%s] ][Error:%d]\n", path.c_str(), rc);
        return rc;
    }
    m_dataSize = rounded;
    ArchLog(kLogDetail, L"AFTER Setting 1 MB Boundary:m_i64CurrentFileSizeInBYTES [File:%s] [fileSize:=%I64d]\n",
            path.c_str(), static_cast<int64_t>(rounded));
    return 0;
}

int32_t CDataManager::CreateDestFile_Restore(const std::wstring& directory, const std::wstring& name) {
    CCloudSession* s = GetSession();
    if (m_file && m_file->handle != 0) (void)CloseFile();
    m_file = std::make_unique<CCloudFileInfo>();
    m_file->directory = directory;
    m_file->name = name;
    m_file->params = NewFileParams(1);
    std::wstring path = m_file->Path();
    ArchLog(kLogProgress, L"RESTORE: CloudOpenFile [File:%s]\n", path.c_str());
    ApplyEncryption(*s, &m_file->params);
    int32_t rc = CloudOpenFile(s->libraryId, &s->sessionId, path.c_str(), &m_file->params, &m_file->handle);
    if (rc == 0) {
        ArchLog(kLogDetail, L"SUCCESS: CloudOpenFile [File:%s] [Error:%d]\n", path.c_str(), rc);
        return 0;
    }
    m_file->handle = 0;
    ArchLog(kLogError, L"FAILED: CloudOpenFile [File:%s] [Error:%d]\n", path.c_str(), rc);
    ArchLog(kLogError, L"CreateDestFile_Restore:: CloudOpenFile fails\n");
    std::wstring source;
    (void)SourcePathOfCloudPath(path, &source);
    ReportCloudError(rc, source);
    return rc;
}

int32_t CDataManager::UploadData2(const DataRecord& r, CBlockAllocMgr* bitmap, CMetaDataMngr* metadata) {
    if (!m_file || m_file->handle == 0) return 410;
    ArchLog(kLogDetail, L"UploadData2: Uploading Data.........\n");
    const uint32_t bs = bitmap->ClusterSize();
    const uint32_t per = bitmap->ClustersPerChunk();
    const uint32_t n = r.blockCount;
    // The data hold n blocks: the last may be short, none may be missing.
    if (n == 0 || bs == 0 || r.length > uint64_t{n} * bs || r.length <= uint64_t{n - 1} * bs) {
        ArchLog(kLogError, L"UploadData2 : ERROR: %I64u bytes do not hold %u blocks of %u bytes\n", r.length, n, bs);
        return -1;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (r.blockNumbers[i] >= metadata->BlockDataCount()) {
            ArchLog(kLogError, L"UploadData2 : ERROR: source block %u is outside the block\n", r.blockNumbers[i]);
            return -1;
        }
    }
    const uint32_t k = (n + per - 1) / per;
    std::vector<uint32_t> chunks;
    for (uint32_t j = 0; j < k; ++j) {
        uint32_t c = bitmap->FindFreeChunk(per);
        if (c != 0) {
            ArchLog(kLogDetail, L"UploadData2 : found a free chunk <%d>\n", static_cast<int>(c));
        } else {
            ArchLog(kLogDetail, L"UploadData2 : couldn't find a free chunk ... trying to create a new one\n");
            if (!bitmap->CreateNewChunk(&c)) {
                ArchLog(kLogError, L"UploadData2 : ERROR: Failed to created a new chunk\n");
                for (uint32_t taken : chunks) bitmap->ClearChunk(taken);
                return -1;
            }
            ArchLog(kLogDetail, L"UploadData2 : created a new chunk <%d>\n", static_cast<int>(c));
        }
        bitmap->MarkChunkUsed(c);
        chunks.push_back(c);
    }
    bool contiguous = k >= 2;
    for (uint32_t j = 1; j < k && contiguous; ++j) contiguous = chunks[j] == chunks[j - 1] + 1;
    for (uint32_t c : chunks) bitmap->ClearChunk(c);

    auto record = [&](uint32_t firstBlock, uint32_t count, uint64_t firstCluster) {
        for (uint32_t i = 0; i < count; ++i) {
            bitmap->SetCluster(firstCluster + i);
            metadata->SetBlockEntry(r.blockNumbers[firstBlock + i], firstCluster + i);
        }
    };
    const std::wstring source = m_fileInfo ? m_fileInfo->sourcePath : std::wstring();
    // With writes behind, they are queued: a failure shows at the writer's
    // Wait, and the version is then not listed.
    if (m_writer && !m_behind) m_behind = m_writer->Open(*m_file, source);
    auto put = [&](uint32_t chunk, const uint8_t* data, uint64_t bytes) -> int32_t {
        const uint64_t at = uint64_t{kSessionChunkSize} * chunk;
        if (!m_writer) return WriteDataFileAt(*m_file, at, data, bytes, source);
        m_writer->Write(m_behind, at, data, bytes);
        return 0;
    };
    if (contiguous) {
        const int32_t rc = put(chunks[0], r.data, r.length);
        if (rc != 0) return rc;
        record(0, n, uint64_t{per} * chunks[0]);
    } else {
        for (uint32_t j = 0; j < k; ++j) {
            const uint32_t m = std::min(n - j * per, per);
            const uint64_t offset = uint64_t{kSessionChunkSize} * j;
            const uint64_t bytes = std::min<uint64_t>(uint64_t{m} * bs, r.length - offset);
            const int32_t rc = put(chunks[j], r.data + offset, bytes);
            if (rc != 0) return rc;
            record(j * per, m, uint64_t{per} * chunks[j]);
        }
    }
    m_dataSize = uint64_t{kSessionChunkSize} * bitmap->ChunkCount();
    ArchLog(kLogDetail, L"Total num of chunks on destination [%d]\n", static_cast<int>(bitmap->ChunkCount()));
    ArchLog(kLogDetail, L"END: UploadData2 .........\n");
    return 0;
}

int CDataManager::CloseFile() {
    if (!m_file || m_file->handle == 0) return 1;
    if (m_behind) {
        m_writer->Close(m_behind);
        m_file->handle = 0;
        return 1;
    }
    return CloseDataFile(*m_file) == 0 ? 1 : 0;
}

int CDataManager::DeleteDataFile() {
    if (!m_file) return 1;
    ArchLog(kLogError, L"CloseFile:: DeleteDataFile Called for %s \n",
            m_fileInfo ? m_fileInfo->sourcePath.c_str() : L"");
    if (m_behind) {
        if (m_file->handle != 0) m_writer->Close(m_behind);
        m_file->handle = 0;
        (void)m_writer->Wait(m_behind);
        m_behind.reset();
    }
    if (m_file->handle != 0) {
        CCloudSession* s = GetSession();
        int32_t rc = CloudCloseFile(s->libraryId, &s->sessionId, m_file->handle);
        m_file->handle = 0;
        if (rc != 0) {
            ArchLog(kLogError, L"CloseFile:: CloudCloseFile fails\n");
            ReportCloudError(rc, m_fileInfo ? m_fileInfo->sourcePath : std::wstring());
        }
    }
    return 1;
}

}  // namespace archive
