// The body of an open cloud file's metadata, one class per format version
// (CINodeMetadataChild_V1, _V2 derived from it, _V3 derived from V2): the
// header, the chunk table, the sizes, the chunk cipher, and the chunk
// pipeline over them (ChunkRead.cpp, ChunkWrite.cpp, INodeMetadataSave.cpp).
//
// Locks: lock A is the busy-chunk set (its own lock), lock B guards the
// entry table and the image, lock C the two sizes; when both are needed,
// lock C first, then lock B.
//
// State: 1 opened, 2 created or reloaded from the local copy (must be
// uploaded), +4 written, 8 deleted.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "Chunks/ChunkJob.h"
#include "Helpers/CloudHelpers.h"
#include "MetadataFormat/INodeMetadataFormat.h"
#include "Session/CloudSessionContext.h"

struct CloudFileParams;
class CCrypto;
class CFileDeleteData;

constexpr uint32_t kStateOpened = 1;
constexpr uint32_t kStateCreated = 2;
constexpr uint32_t kStateChanged = 4;
constexpr uint32_t kStateDeleted = 8;
constexpr uint32_t kDefaultChunkSize = 0x200000;

// Library codes of the metadata layer.
constexpr int kMetaInternalFailure = 410;
constexpr int kMetaObjectNotAvailable = 416;
constexpr int kMetaInvalidChunkSize = 413;
constexpr int kMetaBadFilePosition = 131;
constexpr int kMetaWrongAlgType = 422;
constexpr int kMetaWrongCryptoApiType = 423;
constexpr int kMetaWrongPassword = 424;
constexpr int kMetaNewerVersion = 503;
constexpr int kMetaLocalCopyUnreadable = -554;
constexpr int kMetaProviderIssue = 15;
constexpr int kMetaLocalCopyNotWritten = 37;
constexpr int kMetaDeleteNotQueued = 38;

class CINodeMetadataChild_V1 {
public:
    explicit CINodeMetadataChild_V1(const CloudSessionContext& context);
    virtual ~CINodeMetadataChild_V1();
    CINodeMetadataChild_V1(const CINodeMetadataChild_V1&) = delete;
    CINodeMetadataChild_V1& operator=(const CINodeMetadataChild_V1&) = delete;

    // ---- Image (lock B)
    // Reads an image of this version: 0; 416 when it is cut or damaged.
    virtual int DeserializeINodeMetadata(const uint8_t* image, size_t length);
    // Writes the image into a buffer of GetSerializedSize bytes; its length.
    virtual size_t SerializeINodeMetadata(uint8_t* buffer);
    virtual int GetSerializedSize(size_t* size);

    // ---- Open and create
    virtual int GetOpenInfo(int checkFlag, CloudFileParams* params);
    // The object name of chunk `chunk` whose entry holds `storedName`.
    virtual std::wstring GetChunkObjectName(uint32_t chunk, const std::wstring& storedName);
    virtual int CommitChunkJobs(ChunkJobList& jobs, std::list<std::wstring>* names, uint32_t* counters);
    virtual int CollectReadJobs(ChunkJobList& jobs, uint64_t* bytesRead, uint32_t* counter);
    virtual int CreateINodeMetadata(const std::wstring& name, const std::wstring& metadataName,
                                    const std::wstring& localPath, int ignored, CloudFileParams* params);
    virtual int OpenINodeMetadata(const std::wstring& name, const std::wstring& metadataName, const uint8_t* image,
                                  size_t length, int checkFlag, CloudFileParams* params);
    virtual int OpenINodeMetadataFromFile(const std::wstring& name, const std::wstring& metadataName,
                                          const std::wstring& localPath, int checkFlag, CloudFileParams* params);
    virtual void CreateHeaders();
    virtual void FreeHeaders();
    virtual int GetFirstJobError(const ChunkJobList& jobs);
    virtual int SetEntry(uint32_t chunk, const CINodeMetadataEntry_V1& entry);

    // ---- Entry table (lock B)
    bool HasEntry(uint32_t chunk);
    CINodeMetadataEntry_V1 GetEntry(uint32_t chunk);
    int RemoveEntry(uint32_t chunk);
    size_t GetEntryCount();
    std::map<uint32_t, CINodeMetadataEntry_V1> GetEntries();

    // ---- Chunk pipeline
    // Fills the job from the chunk's entry (name, stored range, entry) when the
    // table holds one; HadEntry tells which.
    void LoadJobEntry(ChunkJob* job);
    int ReadChunks(uint8_t* buffer, uint64_t position, uint64_t count, uint64_t* bytesRead, uint32_t* counter);
    int WriteChunks(const uint8_t* data, uint64_t position, uint64_t count, uint64_t* bytesWritten,
                    std::list<std::wstring>* names, uint32_t* counters);
    static unsigned ReadChunkThreadFunc(void* job);
    static unsigned WriteChunkThreadFunc(void* job);
    // A job routine's frame: the job's entry loaded, work(job) run, and the
    // job's latch signalled whatever happens (an escape logged as failure
    // when one is given).
    static unsigned RunChunkJob(void* parameter, void (CINodeMetadataChild_V1::*work)(ChunkJob*),
                                const wchar_t* failure);
    // A read job: the stored object's bytes, or the length a hole gives.
    void ReadChunk(ChunkJob* job);
    // A write job: a new object, a whole rewrite, or a merge with the stored bytes.
    void WriteChunk(ChunkJob* job);
    void ReadCloudObject(ChunkJob* job);
    void CreateNewObj(ChunkJob* job);
    void UpdateObj(ChunkJob* job);
    void UpdatePartialChunk(ChunkJob* job);
    // An upload of the job's chunk done: its log line (under the label, with
    // the time, the size and the size the store counts) and the job's result.
    void CompleteUpload(ChunkJob* job, const wchar_t* label, uint64_t actual, uint32_t storedSize);

    // ---- Save and delete
    int SaveINodeMetadata();
    int FlushINodeMetadata();
    int OnINodeMetadataOperationError(std::list<std::pair<std::wstring, std::wstring>>* pairs);
    int DeleteChunkObjects();
    int ListChunksForDelete(const std::wstring& fileObjectName, CFileDeleteData* record);
    // After the file's objects went (or were queued to go): the tables empty
    // and the bytes they held on the cloud taken off the statistics.
    void ForgetDeletedObjects(int64_t onCloud);
    // Sizes from the table into the header before an image is written.
    int UpdateHeaderForSave();
    // Serialises and uploads the image as the metadata object.
    int UploadImage();

    // ---- Sizes (lock C)
    uint64_t GetFileSize();
    uint64_t GetFileSizeOnCloud();
    uint32_t GetChunkSize() const { return m_chunkSize; }
    uint32_t GetVersion() const { return m_version; }
    uint32_t GetState() const { return m_state; }
    void AddState(uint32_t bits) { m_state |= bits; }
    uint32_t GetHeaderFlags() const { return m_header ? m_header->HeaderFlags : 0; }
    CINodeMetadataHeader_V1* GetHeader() { return m_header.get(); }
    CCrypto* GetCrypto() { return m_crypto.get(); }
    const std::wstring& GetFileObjectName() const { return m_fileObjectName; }
    const std::wstring& GetMetadataObjectName() const { return m_metadataObjectName; }
    const std::wstring& GetLocalCopyPath() const { return m_localCopyPath; }
    CBusyChunkSet& BusyChunks() { return m_busyChunks; }
    CINodeMetadataPreHeader_V3* GetPreHeader() { return m_preHeader.get(); }
    CINodeMetadataTrailer_V3* GetTrailer() { return m_trailer.get(); }

protected:
    // Fills the results of an open into the parameters.
    void FillOpenInfo(CloudFileParams* params);
    // Chunk size, file size and size on cloud from the header.
    void LoadHeaderValues();
    // The chunk size for a request: 0 and the size, or 413.
    int SelectChunkSize(int64_t requested, uint32_t* chunkSize);
    int SetUpCipher(uint8_t cryptoApiType, uint8_t algType, const std::wstring& password);
    // Common open steps after the image was parsed.
    int FinishOpen(int checkFlag, CloudFileParams* params);
    // Keeps the table's entry of a finished write job (V3: its name scheme).
    virtual void KeepJobEntry(ChunkJob* job);
    // Where a rewrite of the chunk whose object is `current` goes: in place
    // when no stored image names that object, else to the chunk's other name.
    std::wstring RewriteObjectName(uint32_t chunk, const std::wstring& current);
    // Book-keeping of a kept write job: its object is fresh, the object it
    // took over from waits for the next stored image. Under lock B.
    void NoteKeptObject(const ChunkJob* job);
    // After an image was stored: the objects it names are no longer fresh and
    // the objects they replaced are deleted.
    void ReleaseReplacedObjects(const std::set<std::wstring>& fresh, const std::set<std::wstring>& replaced);
    void UpdateFileSizeFromTable();
    // Keeps the entry of a job's chunk as stored under objectName (empty: the
    // name the chunk's number gives), and the file size that follows.
    void KeepEntryAs(ChunkJob* job, std::wstring objectName);
    void LogError(const std::wstring& text);
    void LogVerbose(const std::wstring& text);
    void LogDebug(const std::wstring& text);

    uint32_t m_version = 1;
    std::wstring m_fileObjectName;
    std::wstring m_metadataObjectName;
    std::wstring m_localCopyPath;
    std::unique_ptr<CINodeMetadataHeader_V1> m_header;
    std::unique_ptr<CINodeMetadataPreHeader_V3> m_preHeader;
    std::unique_ptr<CINodeMetadataTrailer_V3> m_trailer;
    CloudSessionContext m_context;
    std::unique_ptr<CCrypto> m_crypto;
    CBusyChunkSet m_busyChunks;  // lock A
    CLockObject m_lockB;
    CLockObject m_lockC;
    uint32_t m_chunkSize = kDefaultChunkSize;
    std::map<uint32_t, CINodeMetadataEntry_V1> m_entries;
    // Lock B. Objects written since the last stored image (no stored image
    // names them, so they may be rewritten in place), and objects the stored
    // image names that a newer object replaced (deleted once an image naming
    // the newer one is stored).
    std::set<std::wstring> m_freshObjects;
    std::set<std::wstring> m_replacedObjects;
    uint64_t m_fileSize = 0;
    uint64_t m_sizeOnCloud = 0;
    uint32_t m_state = kStateOpened;
};

class CINodeMetadataChild_V2 : public CINodeMetadataChild_V1 {
public:
    explicit CINodeMetadataChild_V2(const CloudSessionContext& context);
    int GetOpenInfo(int checkFlag, CloudFileParams* params) override;
    int CreateINodeMetadata(const std::wstring& name, const std::wstring& metadataName, const std::wstring& localPath,
                            int ignored, CloudFileParams* params) override;
    void CreateHeaders() override;
    // The caller's types and password against the header: 0, 410, 422, 423, 424.
    virtual int CheckPassword(CloudFileParams* params);
};

class CINodeMetadataChild_V3 : public CINodeMetadataChild_V2 {
public:
    explicit CINodeMetadataChild_V3(const CloudSessionContext& context);
    ~CINodeMetadataChild_V3() override;
    int DeserializeINodeMetadata(const uint8_t* image, size_t length) override;
    size_t SerializeINodeMetadata(uint8_t* buffer) override;
    int GetSerializedSize(size_t* size) override;
    std::wstring GetChunkObjectName(uint32_t chunk, const std::wstring& storedName) override;
    int CommitChunkJobs(ChunkJobList& jobs, std::list<std::wstring>* names, uint32_t* counters) override;
    void CreateHeaders() override;
    // 0 when both markers are right, else 416.
    int CheckMarkers();

protected:
    void KeepJobEntry(ChunkJob* job) override;
};

// The body of a stored version (1 to 3); null for another.
std::unique_ptr<CINodeMetadataChild_V1> MakeINodeMetadataChild(uint32_t version, const CloudSessionContext& context);
