// CINodeMetadata: the shared metadata object of one open cloud file path.
// The file objects of the path use it together: it counts its users,
// creates a new file's metadata or downloads and parses the existing ".meta"
// object (choosing the body by the stored version), and passes reads,
// writes, saves and deletes on to the body.
//
// Every operation but ReadChunks holds the object's recursive lock for its
// whole run, so creates, opens, saves and size questions of one path are
// serialised; the chunk jobs meet in the body's own locks.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "Helpers/CloudHelpers.h"
#include "Metadata/INodeMetadataChild.h"
#include "Session/CloudSessionContext.h"

struct CloudFileParams;
class CFileDeleteData;

constexpr uint32_t kCurrentINodeMetadataVersion = 3;

class IINodeMetadata {
public:
    // A new file's metadata (version 3); an open object only gains a user. 0 or a code.
    virtual int CreateINodeMetadata(const std::wstring& name, int ignored, CloudFileParams* params) = 0;
    // The stored metadata; checkFlag: check an encrypted file's password and
    // types (and set up its cipher). 0 or a code.
    virtual int OpenINodeMetadata(const std::wstring& name, int checkFlag, CloudFileParams* params) = 0;
    // One user fewer; the last one uploads a new or changed image.
    virtual int SaveINodeMetadata() = 0;
    virtual int DeleteINodeMetadata(const std::wstring& name) = 0;
    virtual int DeleteINodeMetadataDeferred(const std::wstring& name, CFileDeleteData* record) = 0;
    virtual int ReadChunks(uint8_t* buffer, uint64_t position, uint64_t count, uint64_t* bytesRead,
                           uint32_t* counter) = 0;
    virtual int WriteChunks(const uint8_t* data, uint64_t position, uint64_t count, uint64_t* bytesWritten,
                            std::list<std::wstring>* names, uint32_t* counters) = 0;
    virtual uint64_t GetFileSize() = 0;
    virtual uint64_t GetFileSizeOnCloud() = 0;
    virtual std::wstring GetMetadataObjectName() = 0;
    virtual int FlushINodeMetadata() = 0;
    virtual int32_t GetRefCount() = 0;
    virtual int OnINodeMetadataOperationError(std::list<std::pair<std::wstring, std::wstring>>* pairs) = 0;
    virtual ~IINodeMetadata() = default;
    virtual void Init() = 0;
    virtual void ReleaseChild() = 0;
};

class CINodeMetadata : public IINodeMetadata {
public:
    explicit CINodeMetadata(const CloudSessionContext& context);
    ~CINodeMetadata() override;
    CINodeMetadata(const CINodeMetadata&) = delete;
    CINodeMetadata& operator=(const CINodeMetadata&) = delete;

    int CreateINodeMetadata(const std::wstring& name, int ignored, CloudFileParams* params) override;
    int OpenINodeMetadata(const std::wstring& name, int checkFlag, CloudFileParams* params) override;
    int SaveINodeMetadata() override;
    int DeleteINodeMetadata(const std::wstring& name) override;
    int DeleteINodeMetadataDeferred(const std::wstring& name, CFileDeleteData* record) override;
    int ReadChunks(uint8_t* buffer, uint64_t position, uint64_t count, uint64_t* bytesRead, uint32_t* counter) override;
    int WriteChunks(const uint8_t* data, uint64_t position, uint64_t count, uint64_t* bytesWritten,
                    std::list<std::wstring>* names, uint32_t* counters) override;
    uint64_t GetFileSize() override;
    uint64_t GetFileSizeOnCloud() override;
    std::wstring GetMetadataObjectName() override;
    int FlushINodeMetadata() override;
    int32_t GetRefCount() override;
    int OnINodeMetadataOperationError(std::list<std::pair<std::wstring, std::wstring>>* pairs) override;
    void Init() override {}
    void ReleaseChild() override;

    uint32_t GetVersion() const { return m_version; }
    // The body (null before a create or open); for the layers above and tests.
    CINodeMetadataChild_V1* GetChild() { return m_child.get(); }

private:
    // Deletes the ".meta" object of the file: the mapped plug-in code.
    int DeleteMetadataObject(const std::wstring& name);
    // Opens the file's metadata for its delete (lock held): 0 or the open's code.
    int OpenForDelete(const std::wstring& name);
    void LogError(const std::wstring& text);
    void LogVerbose(const std::wstring& text);
    void LogDebug(const std::wstring& text);

    CLockObject m_lock;
    uint32_t m_version = kCurrentINodeMetadataVersion;
    std::unique_ptr<CINodeMetadataChild_V1> m_child;
    const std::wstring m_extension = L".meta";
    int32_t m_openCount = 0;
    CloudSessionContext m_context;
};
