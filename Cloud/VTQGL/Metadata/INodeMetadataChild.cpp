// The metadata body: image, open and create, entry table, names, and the
// commit of a batch of write jobs.
#include "Metadata/INodeMetadataChild.h"

#include <cstring>
#include <utility>

#include "Chunks/ChunkCompression.h"
#include "CloudFileParams.h"
#include "CloudObject/CloudObject.h"
#include "Crypto/Crypto.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Log/GLLog.h"
#include "Metadata/MetadataLog.h"
#include "Stats/CloudStats.h"
#include "Text.h"

namespace {

// The caller's password, up to its NUL or the end of its field.
std::wstring PasswordOf(const CloudFileParams* params) {
    return plat::FromU16Field(params->EncryptionPassword, kCloudFilePasswordUnits);
}

void Wipe(std::wstring& secret) {
    std::fill(secret.begin(), secret.end(), L'\0');
    secret.clear();
}

constexpr uint32_t kMaxChunkSize = 0x7FFFFFFF;  // chunk offsets and lengths are 31-bit

}  // namespace

std::unique_ptr<CINodeMetadataChild_V1> MakeINodeMetadataChild(uint32_t version, const CloudSessionContext& context) {
    switch (version) {
        case 1:
            return std::make_unique<CINodeMetadataChild_V1>(context);
        case 2:
            return std::make_unique<CINodeMetadataChild_V2>(context);
        case 3:
            return std::make_unique<CINodeMetadataChild_V3>(context);
        default:
            return nullptr;
    }
}

CINodeMetadataChild_V1::CINodeMetadataChild_V1(const CloudSessionContext& context) : m_context(context) {
    m_version = 1;
}

CINodeMetadataChild_V1::~CINodeMetadataChild_V1() {
    if (m_crypto) m_crypto->Release();
}

CINodeMetadataChild_V2::CINodeMetadataChild_V2(const CloudSessionContext& context) : CINodeMetadataChild_V1(context) {
    m_version = 2;
}

CINodeMetadataChild_V3::CINodeMetadataChild_V3(const CloudSessionContext& context) : CINodeMetadataChild_V2(context) {
    m_version = 3;
}

CINodeMetadataChild_V3::~CINodeMetadataChild_V3() = default;

void CINodeMetadataChild_V1::LogError(const std::wstring& text) { metadata_log::Error(m_context, text); }
void CINodeMetadataChild_V1::LogVerbose(const std::wstring& text) { metadata_log::Verbose(m_context, text); }
void CINodeMetadataChild_V1::LogDebug(const std::wstring& text) { metadata_log::Debug(m_context, text); }

// ---- Headers ---------------------------------------------------------------------------

void CINodeMetadataChild_V1::CreateHeaders() { m_header = std::make_unique<CINodeMetadataHeader_V1>(); }
void CINodeMetadataChild_V2::CreateHeaders() { m_header = std::make_unique<CINodeMetadataHeader_V2>(); }
void CINodeMetadataChild_V3::CreateHeaders() {
    m_header = std::make_unique<CINodeMetadataHeader_V3>();
    m_preHeader = std::make_unique<CINodeMetadataPreHeader_V3>();
    m_trailer = std::make_unique<CINodeMetadataTrailer_V3>();
}

void CINodeMetadataChild_V1::FreeHeaders() {
    m_header.reset();
    m_preHeader.reset();
    m_trailer.reset();
}

// ---- Image -----------------------------------------------------------------------------

int CINodeMetadataChild_V1::DeserializeINodeMetadata(const uint8_t* image, size_t length) {
    CScopedLock hold(m_lockB);
    if (!m_header || length < 4) return kMetaObjectNotAvailable;
    size_t pos = 4;  // the version field: the body already knows it
    if (m_preHeader) {
        size_t n = m_preHeader->DeserializeFromBuffer(image + pos, length - pos);
        if (n == 0) return kMetaObjectNotAvailable;
        pos += n;
    }
    size_t n = m_header->DeserializeFromBuffer(image + pos, length - pos);
    if (n == 0) return kMetaObjectNotAvailable;
    pos += n;
    uint32_t count = 0;
    if (GetUINT32(&count, image + pos, length - pos) == 0) return kMetaObjectNotAvailable;
    pos += 4;
    std::map<uint32_t, CINodeMetadataEntry_V1> entries;
    // Every entry takes at least 16 bytes, so a damaged count runs out of
    // buffer long before it could run out of memory.
    // Entries are written in ascending chunk number, each number once: any
    // other order is a damaged table (a changed number would otherwise turn
    // a stored chunk into a hole that reads as zeros).
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t chunk = 0;
        if (GetUINT32(&chunk, image + pos, length - pos) == 0) return kMetaObjectNotAvailable;
        pos += 4;
        if (!entries.empty() && chunk <= entries.rbegin()->first) return kMetaObjectNotAvailable;
        CINodeMetadataEntry_V1 entry;
        n = entry.DeserializeFromBuffer(image + pos, length - pos);
        if (n == 0) return kMetaObjectNotAvailable;
        pos += n;
        entries.emplace(chunk, std::move(entry));
    }
    if (m_trailer) {
        n = m_trailer->DeserializeFromBuffer(image + pos, length - pos);
        if (n == 0) return kMetaObjectNotAvailable;
        pos += n;
    }
    // The image is the whole object.
    if (pos != length) return kMetaObjectNotAvailable;
    m_entries = std::move(entries);
    return 0;
}

size_t CINodeMetadataChild_V1::SerializeINodeMetadata(uint8_t* buffer) {
    CScopedLock hold(m_lockB);
    size_t n = PutUINT32(buffer, m_version);
    if (m_preHeader) n += m_preHeader->SerializeToBuffer(buffer + n);
    n += m_header->SerializeToBuffer(buffer + n);
    n += PutUINT32(buffer + n, static_cast<uint32_t>(m_entries.size()));
    for (const auto& [chunk, entry] : m_entries) {
        n += PutUINT32(buffer + n, chunk);
        n += entry.SerializeToBuffer(buffer + n);
    }
    if (m_trailer) n += m_trailer->SerializeToBuffer(buffer + n);
    return n;
}

int CINodeMetadataChild_V1::GetSerializedSize(size_t* size) {
    CScopedLock hold(m_lockB);
    if (!m_header) return kMetaInternalFailure;
    size_t n = 4 + (m_preHeader ? 4 : 0) + m_header->GetSize() + 4 + (m_trailer ? 4 : 0);
    for (const auto& [chunk, entry] : m_entries) n += 4 + entry.GetSize();
    *size = n;
    return 0;
}

int CINodeMetadataChild_V3::DeserializeINodeMetadata(const uint8_t* image, size_t length) {
    return CINodeMetadataChild_V2::DeserializeINodeMetadata(image, length);
}
size_t CINodeMetadataChild_V3::SerializeINodeMetadata(uint8_t* buffer) {
    return CINodeMetadataChild_V2::SerializeINodeMetadata(buffer);
}
int CINodeMetadataChild_V3::GetSerializedSize(size_t* size) { return CINodeMetadataChild_V2::GetSerializedSize(size); }

int CINodeMetadataChild_V3::CheckMarkers() {
    if (!m_preHeader || !m_trailer || m_preHeader->Marker != CINodeMetadataPreHeader_V3::kMarker ||
        m_trailer->Marker != CINodeMetadataTrailer_V3::kMarker)
        return kMetaObjectNotAvailable;
    return 0;
}

// ---- Create and open --------------------------------------------------------------------

int CINodeMetadataChild_V1::SelectChunkSize(int64_t requested, uint32_t* chunkSize) {
    if (requested < 0) return kMetaInvalidChunkSize;
    uint64_t minimum = 0, defaultSize = 0, maximum = 0;
    ICloudPluginInterface* plugin = m_context.cloudObject ? m_context.cloudObject->GetPlugin() : nullptr;
    if (plugin) plugin->GetDefaultObjectSizeRange(&minimum, &defaultSize, &maximum);
    uint64_t size = static_cast<uint64_t>(requested);
    if (size == 0) {
        size = defaultSize;
    } else {
        if (size < minimum) size = minimum;
        if (maximum != 0 && size > maximum) size = maximum;
    }
    // A size that 31 bits cannot hold is refused, never cut (4 GiB would become 0).
    if (size == 0 || size > kMaxChunkSize) {
        LogError(L"Invalid Chunk Size: " + std::to_wstring(size));
        return kMetaInvalidChunkSize;
    }
    *chunkSize = static_cast<uint32_t>(size);
    return 0;
}

int CINodeMetadataChild_V1::SetUpCipher(uint8_t cryptoApiType, uint8_t algType, const std::wstring& password) {
    m_crypto = std::make_unique<CCrypto>();
    // A failed Init leaves a cipher without instance: its operations answer 418.
    m_crypto->Init(m_context.log, CCrypto::ChunkParam(cryptoApiType, algType, password));
    return 0;
}

int CINodeMetadataChild_V1::CreateINodeMetadata(const std::wstring& name, const std::wstring& metadataName,
                                                const std::wstring& localPath, int, CloudFileParams* params) {
    m_fileObjectName = name;
    m_metadataObjectName = metadataName;
    m_localCopyPath = localPath;
    int rc = SelectChunkSize(params->ChunkSize, &m_chunkSize);
    if (rc != 0) return rc;
    if (params->Option & kCloudFileCompress) {
        m_header->HeaderFlags |= kHeaderFlagCompressed;
        int level = (params->Option & kCloudFileBestCompression) ? 9 : 1;
        const int configured = m_context.compressionLevel >= 0 ? m_context.compressionLevel
                                                               : GetConfigInt(L"Misc", L"CompressionLevel", level);
        if (configured >= 1 && configured <= 9) level = configured;
        m_header->CompressionLevel = static_cast<uint32_t>(level);
        LogDebug(L"Using compression level: " + std::to_wstring(level));
    }
    if (params->Option & kCloudFileEncrypt) {
        m_header->HeaderFlags |= kHeaderFlagEncrypted;
        std::wstring password = PasswordOf(params);
        SetUpCipher(static_cast<uint8_t>(params->CryptoApiType), static_cast<uint8_t>(params->AlgType), password);
        Wipe(password);
    }
    m_state = kStateCreated;
    return 0;
}

int CINodeMetadataChild_V2::CreateINodeMetadata(const std::wstring& name, const std::wstring& metadataName,
                                                const std::wstring& localPath, int ignored, CloudFileParams* params) {
    int rc = CINodeMetadataChild_V1::CreateINodeMetadata(name, metadataName, localPath, ignored, params);
    if (rc != 0) return rc;
    if (params->Option & kCloudFileEncrypt) {
        auto* header = static_cast<CINodeMetadataHeader_V2*>(m_header.get());
        std::wstring password = PasswordOf(params);
        rc = CCrypto::CreateHashValue(m_context.log, password, &header->PasswordHash);
        Wipe(password);
        if (rc != 0) {
            LogError(L"Failed to create hash value");
            return kMetaInternalFailure;
        }
        header->AlgType = static_cast<uint8_t>(params->AlgType);
        header->CryptoApiType = static_cast<uint8_t>(params->CryptoApiType);
    }
    return 0;
}

void CINodeMetadataChild_V1::LoadHeaderValues() {
    CScopedLock sizes(m_lockC);
    m_chunkSize = m_header->ChunkSize;
    m_fileSize = m_header->FileSize;
    m_sizeOnCloud = m_header->FileSizeOnCloud;
}

void CINodeMetadataChild_V1::FillOpenInfo(CloudFileParams* params) {
    if (!params) return;
    params->ChunkSize = m_chunkSize;
    params->FileSize = GetFileSize();
    params->FileSizeOnCloud = GetFileSizeOnCloud();
    params->Option = m_header->HeaderFlags;
}

int CINodeMetadataChild_V1::GetOpenInfo(int, CloudFileParams* params) {
    FillOpenInfo(params);
    return 0;
}

int CINodeMetadataChild_V2::GetOpenInfo(int checkFlag, CloudFileParams* params) {
    if (checkFlag && (m_header->HeaderFlags & kHeaderFlagEncrypted)) {
        int rc = CheckPassword(params);
        if (rc != 0) return rc;
    }
    FillOpenInfo(params);
    return 0;
}

int CINodeMetadataChild_V2::CheckPassword(CloudFileParams* params) {
    auto* header = dynamic_cast<CINodeMetadataHeader_V2*>(m_header.get());
    if (!header) {
        LogError(L"Wrong Cast");
        return kMetaInternalFailure;
    }
    if (static_cast<int32_t>(header->AlgType) != params->AlgType) {
        LogError(L"Encryption Incorrect AlgType.");
        return kMetaWrongAlgType;
    }
    if (static_cast<int32_t>(header->CryptoApiType) != params->CryptoApiType) {
        LogError(L"Encryption Incorrect CryptoApiType");
        return kMetaWrongCryptoApiType;
    }
    std::wstring password = PasswordOf(params);
    std::wstring hash;
    CCrypto::CreateHashValue(m_context.log, password, &hash);
    Wipe(password);
    if (hash != header->PasswordHash) {
        LogError(L"Encryption Incorrect Password");
        return kMetaWrongPassword;
    }
    return 0;
}

namespace {

// Room for what a cipher adds to a chunk (initialisation vector, padding,
// authentication tag): a few of its blocks, far less than this.
constexpr uint64_t kCipherRoom = 4096;

bool StoredSizeFits(uint32_t flags, const CINodeMetadataEntry_V1& entry) {
    const uint64_t stored = entry.StoredSize;
    if ((flags & (kHeaderFlagCompressed | kHeaderFlagEncrypted)) == 0) return stored == entry.DataLength;
    uint64_t most = entry.DataLength;
    if (flags & kHeaderFlagCompressed) most = GetCompressBound(entry.DataLength);
    if (flags & kHeaderFlagEncrypted) most += kCipherRoom;
    return stored <= most;
}

}  // namespace

int CINodeMetadataChild_V1::FinishOpen(int checkFlag, CloudFileParams* params) {
    if (m_version == 1)
        LogDebug(L"Reading INodeMetadataEntry Header");
    else
        LogVerbose(L"Reading INodeMetadataEntry Header");
    // A chunk size every chunk computation can divide by, and entries that
    // stay inside their chunk; anything else is a damaged image.
    if (m_header->ChunkSize == 0 || m_header->ChunkSize > kMaxChunkSize) return kMetaObjectNotAvailable;
    if ((m_header->HeaderFlags & ~(kHeaderFlagCompressed | kHeaderFlagEncrypted)) != 0 ||
        m_header->CompressionLevel > 9)
        return kMetaObjectNotAvailable;
    {
        // The file ends where its highest chunk's valid bytes end (every
        // write sets the size so), and a file without chunks is empty: a
        // size or chunk size that disagrees with the table is damage, which
        // would otherwise read stored bytes at the wrong place or zeros.
        CScopedLock hold(m_lockB);
        for (const auto& [chunk, entry] : m_entries) {
            if (static_cast<uint64_t>(entry.DataOffset) + entry.DataLength > m_header->ChunkSize)
                return kMetaObjectNotAvailable;
            // A chunk's object holds its valid bytes as stored: as they are,
            // or within zlib's bound, and a cipher's few blocks more. A larger
            // size would be read (and carried into every later write) as the
            // object's size: the chunk could never be read again.
            if (!StoredSizeFits(m_header->HeaderFlags, entry)) {
                LogError(L"INodeMetadata is damaged: chunk " + std::to_wstring(chunk) + L" StoredSize:" +
                         std::to_wstring(entry.StoredSize) + L" DataLength:" + std::to_wstring(entry.DataLength));
                return kMetaObjectNotAvailable;
            }
        }
        uint64_t end = 0;
        if (!m_entries.empty()) {
            const auto& [highest, entry] = *m_entries.rbegin();
            end = static_cast<uint64_t>(highest) * m_header->ChunkSize + entry.DataOffset + entry.DataLength;
        }
        if (m_header->FileSize != end) {
            LogError(L"INodeMetadata is damaged: FileSize:" + std::to_wstring(m_header->FileSize) +
                     L" end of its chunks:" + std::to_wstring(end));
            return kMetaObjectNotAvailable;
        }
    }
    LoadHeaderValues();
    FillOpenInfo(params);
    if (m_header->HeaderFlags & kHeaderFlagEncrypted) {
        if (m_version == 1) {
            std::wstring password = PasswordOf(params);
            SetUpCipher(static_cast<uint8_t>(params->CryptoApiType), static_cast<uint8_t>(params->AlgType), password);
            Wipe(password);
        } else if (checkFlag) {
            int rc = static_cast<CINodeMetadataChild_V2*>(this)->CheckPassword(params);
            if (rc != 0) {
                if (plat::PathExists(m_localCopyPath)) plat::Fs().Delete(m_localCopyPath);
                return rc;
            }
            auto* header = static_cast<CINodeMetadataHeader_V2*>(m_header.get());
            std::wstring password = PasswordOf(params);
            SetUpCipher(header->CryptoApiType, header->AlgType, password);
            Wipe(password);
        }
    }
    m_state = kStateOpened;
    return 0;
}

int CINodeMetadataChild_V1::OpenINodeMetadata(const std::wstring& name, const std::wstring& metadataName,
                                              const uint8_t* image, size_t length, int checkFlag,
                                              CloudFileParams* params) {
    try {
        m_fileObjectName = name;
        m_metadataObjectName = metadataName;
        m_localCopyPath = CCloudGlobals::GetInstance()->MakeMetaCacheFilePath();
        LogDebug(L"Deserializing INodeMetadata file");
        int rc = DeserializeINodeMetadata(image, length);
        if (rc != 0) return rc;
        if (m_version == 3) {
            rc = static_cast<CINodeMetadataChild_V3*>(this)->CheckMarkers();
            if (rc != 0) return rc;
        }
        return FinishOpen(checkFlag, params);
    } catch (...) {
        LogError(L"Exception caused in OpenINodeMetadata");
        return kMetaInternalFailure;
    }
}

int CINodeMetadataChild_V1::OpenINodeMetadataFromFile(const std::wstring& name, const std::wstring& metadataName,
                                                      const std::wstring& localPath, int checkFlag,
                                                      CloudFileParams* params) {
    std::string image;
    if (plat::ReadWholeFile(localPath, &image) != ERROR_SUCCESS) return kMetaLocalCopyUnreadable;
    int rc = OpenINodeMetadata(name, metadataName, reinterpret_cast<const uint8_t*>(image.data()), image.size(),
                               checkFlag, params);
    m_localCopyPath = localPath;
    return rc;
}

// ---- Entries, names, sizes ------------------------------------------------------------------

bool CINodeMetadataChild_V1::HasEntry(uint32_t chunk) {
    CScopedLock hold(m_lockB);
    return m_entries.count(chunk) != 0;
}

CINodeMetadataEntry_V1 CINodeMetadataChild_V1::GetEntry(uint32_t chunk) {
    CScopedLock hold(m_lockB);
    auto it = m_entries.find(chunk);
    return it == m_entries.end() ? CINodeMetadataEntry_V1() : it->second;
}

int CINodeMetadataChild_V1::SetEntry(uint32_t chunk, const CINodeMetadataEntry_V1& entry) {
    CScopedLock hold(m_lockB);
    m_entries[chunk] = entry;
    return 0;
}

int CINodeMetadataChild_V1::RemoveEntry(uint32_t chunk) {
    CScopedLock hold(m_lockB);
    m_entries.erase(chunk);
    return 0;
}

size_t CINodeMetadataChild_V1::GetEntryCount() {
    CScopedLock hold(m_lockB);
    return m_entries.size();
}

std::map<uint32_t, CINodeMetadataEntry_V1> CINodeMetadataChild_V1::GetEntries() {
    CScopedLock hold(m_lockB);
    return m_entries;
}

uint64_t CINodeMetadataChild_V1::GetFileSize() {
    CScopedLock hold(m_lockC);
    return m_fileSize;
}

uint64_t CINodeMetadataChild_V1::GetFileSizeOnCloud() {
    CScopedLock hold(m_lockC);
    return m_sizeOnCloud;
}

std::wstring CINodeMetadataChild_V1::GetChunkObjectName(uint32_t, const std::wstring& storedName) { return storedName; }

std::wstring CINodeMetadataChild_V3::GetChunkObjectName(uint32_t chunk, const std::wstring& storedName) {
    auto* header = dynamic_cast<CINodeMetadataHeader_V3*>(m_header.get());
    // An entry that kept its own name (the store named the object otherwise
    // than the prefix scheme) is read by that name.
    if (!header || !storedName.empty()) return storedName;
    return header->ChunkNamePrefix + std::to_wstring(chunk);
}

void CINodeMetadataChild_V1::LoadJobEntry(ChunkJob* job) {
    CScopedLock hold(m_lockB);
    auto it = m_entries.find(job->ChunkNumber);
    job->HadEntry = it != m_entries.end();
    if (!job->HadEntry) return;
    job->ObjectName = GetChunkObjectName(job->ChunkNumber, it->second.ObjectName);
    job->StoredOffset = it->second.DataOffset;
    job->StoredLength = static_cast<int32_t>(it->second.DataLength);
    job->Entry = it->second;
}

int CINodeMetadataChild_V1::GetFirstJobError(const ChunkJobList& jobs) {
    for (const ChunkJob* job : jobs)
        if (job->Error != 0) return job->Error;
    return 0;
}

// ---- Commit ----------------------------------------------------------------------------

void CINodeMetadataChild_V1::UpdateFileSizeFromTable() {
    CScopedLock sizes(m_lockC);
    CScopedLock table(m_lockB);
    if (m_entries.empty()) return;
    const auto& [highest, entry] = *m_entries.rbegin();
    m_fileSize = static_cast<uint64_t>(highest) * m_chunkSize + entry.DataOffset + entry.DataLength;
}

void CINodeMetadataChild_V1::KeepJobEntry(ChunkJob* job) { KeepEntryAs(job, job->ObjectName); }

void CINodeMetadataChild_V1::KeepEntryAs(ChunkJob* job, std::wstring objectName) {
    CINodeMetadataEntry_V1 entry = job->Entry;
    entry.ObjectName = std::move(objectName);
    entry.DataOffset = job->ResultOffset;
    entry.DataLength = static_cast<uint32_t>(job->ResultLength);
    {
        CScopedLock hold(m_lockB);
        SetEntry(job->ChunkNumber, entry);
        NoteKeptObject(job);
    }
    UpdateFileSizeFromTable();
}

// A stored image names one object per chunk. A rewrite never changes the
// bytes of an object a stored image names: a process ending between the
// rewrite and the next image would leave that image naming bytes it does not
// describe. It writes the chunk's other name instead (the plain name, or the
// plain name with "r"), and the object it replaced goes only after an image
// naming the new one is stored. The two names take turns, so a rewrite lost
// by an ended process leaves at most one unnamed object per chunk, which the
// next rewrite of that chunk overwrites.
std::wstring CINodeMetadataChild_V1::RewriteObjectName(uint32_t chunk, const std::wstring& current) {
    {
        CScopedLock hold(m_lockB);
        if (m_freshObjects.count(current)) return current;
    }
    const std::wstring plain = m_fileObjectName + std::to_wstring(chunk);
    return current == plain ? plain + L"r" : plain;
}

void CINodeMetadataChild_V1::NoteKeptObject(const ChunkJob* job) {
    CScopedLock hold(m_lockB);
    if (job->ObjectName.empty()) return;
    m_freshObjects.insert(job->ObjectName);
    if (!job->ReplacedName.empty() && job->ReplacedName != job->ObjectName) {
        // A replaced object that no stored image named can go with the next
        // image as well; it is never read again.
        m_freshObjects.erase(job->ReplacedName);
        m_replacedObjects.insert(job->ReplacedName);
    }
    m_replacedObjects.erase(job->ObjectName);
}

void CINodeMetadataChild_V1::ReleaseReplacedObjects(const std::set<std::wstring>& fresh,
                                                    const std::set<std::wstring>& replaced) {
    {
        CScopedLock hold(m_lockB);
        for (const std::wstring& name : fresh) m_freshObjects.erase(name);
        for (const std::wstring& name : replaced) m_replacedObjects.erase(name);
    }
    if (!m_context.cloudObject) return;
    for (const std::wstring& name : replaced) {
        // One left behind costs room only: the chunk's next rewrite reuses it.
        if (m_context.cloudObject->DeleteObject(name) != 0) LogError(L"Replaced chunk object not deleted: " + name);
    }
}

void CINodeMetadataChild_V3::KeepJobEntry(ChunkJob* job) {
    auto* header = static_cast<CINodeMetadataHeader_V3*>(m_header.get());
    const std::wstring digits = std::to_wstring(job->ChunkNumber);
    {
        CScopedLock hold(m_lockB);
        const std::wstring& name = job->ObjectName;
        if (header->ChunkNamePrefix.empty() && name.size() > digits.size() &&
            name.compare(name.size() - digits.size(), digits.size(), digits) == 0)
            header->ChunkNamePrefix = name.substr(0, name.size() - digits.size());
    }
    KeepEntryAs(job, job->ObjectName == header->ChunkNamePrefix + digits ? std::wstring() : job->ObjectName);
}

int CINodeMetadataChild_V1::CommitChunkJobs(ChunkJobList& jobs, std::list<std::wstring>* names, uint32_t* counters) {
    const int result = GetFirstJobError(jobs);
    uint64_t uploaded = 0, downloaded = 0, uploadMs = 0, downloadMs = 0;
    int64_t growth = 0;
    for (ChunkJob* job : jobs) {
        m_busyChunks.Remove(job->ChunkNumber);
        if (result == 0) {
            KeepJobEntry(job);
            if (names) names->push_back(job->ObjectName);
            if (counters) {
                counters[0] += static_cast<uint32_t>(job->UploadedBytes);
                counters[1] += static_cast<uint32_t>(job->DownloadedBytes);
            }
            uploaded += job->UploadedBytes;
            downloaded += job->DownloadedBytes;
            uploadMs += job->UploadMs;
            downloadMs += job->DownloadMs;
            growth += job->StoredGrowth;
        } else if (job->Error == 0 && job->HadEntry) {
            // The chunk's object was rewritten although the batch failed: the
            // table follows what the store now holds.
            KeepJobEntry(job);
        } else if (job->Error == 0 && !job->HadEntry && !job->ObjectName.empty() && m_context.cloudObject) {
            m_context.cloudObject->DeleteObject(job->ObjectName);
        }
    }
    if (result == 0 && m_context.stats) {
        m_context.stats->AddUploaded(static_cast<int64_t>(uploaded), static_cast<double>(uploadMs));
        m_context.stats->AddDownloaded(static_cast<int64_t>(downloaded), static_cast<double>(downloadMs));
        m_context.stats->AddStoredBytes(growth);
    }
    return result;
}

int CINodeMetadataChild_V3::CommitChunkJobs(ChunkJobList& jobs, std::list<std::wstring>* names, uint32_t* counters) {
    if (!dynamic_cast<CINodeMetadataHeader_V3*>(m_header.get())) {
        LogError(L"Wrong Cast");
        for (ChunkJob* job : jobs) m_busyChunks.Remove(job->ChunkNumber);
        return kMetaInternalFailure;
    }
    return CINodeMetadataChild_V2::CommitChunkJobs(jobs, names, counters);
}
