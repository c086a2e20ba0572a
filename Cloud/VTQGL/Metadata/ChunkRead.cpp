// The chunk read path: a request is cut at chunk boundaries and at the end
// of the file; every stored chunk is downloaded, decrypted, uncompressed and
// its asked bytes copied to their place; chunks without an entry read as zeros.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "Chunks/ChunkCompression.h"
#include "CloudObject/CloudObject.h"
#include "Crypto/Crypto.h"
#include "Log/GLLog.h"
#include "Metadata/INodeMetadataChild.h"
#include "Stats/CloudStats.h"
#include "Throttle/BandwidthThrottle.h"

namespace {

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

int CINodeMetadataChild_V1::ReadChunks(uint8_t* buffer, uint64_t position, uint64_t count, uint64_t* bytesRead,
                                       uint32_t* counter) {
    if (bytesRead) *bytesRead = 0;
    LogDebug(L"ReadChunks: fileptr:" + std::to_wstring(position) + L" nNumberOfBytesToRead:" + std::to_wstring(count));
    if (count) std::memset(buffer, 0, count);
    const uint64_t chunkSize = m_chunkSize;
    const uint64_t fileSize = GetFileSize();
    ChunkJobBatch batch;
    ChunkJobList& jobs = batch.List();
    const uint64_t end = position + count < position ? UINT64_MAX : position + count;
    for (uint64_t pos = position; pos < end || (pos == position && count == 0);) {
        if (pos >= fileSize) break;
        ChunkJob* job = batch.Add();
        job->ChunkNumber = static_cast<uint32_t>(pos / chunkSize);
        job->Offset = static_cast<int32_t>(pos % chunkSize);
        uint64_t length = std::min<uint64_t>(end - pos, chunkSize - static_cast<uint64_t>(job->Offset));
        length = std::min<uint64_t>(length, fileSize - pos);  // cut at the end of the file
        job->Length = static_cast<int32_t>(length);
        job->Buffer = buffer;
        job->BufferOffset = pos - position;
        job->Child = this;
        job->Crypto = m_crypto.get();
        if (length == 0) break;
        pos += length;
    }
    int result = 0;
    if (!jobs.empty()) {
        RunChunkJobs(m_busyChunks, &CINodeMetadataChild_V1::ReadChunkThreadFunc, jobs);
        result = CollectReadJobs(jobs, bytesRead, counter);
    }
    if (result != 0) {
        LogError(L"Error in downloading chunks: " + std::to_wstring(result));
        if (bytesRead) *bytesRead = 0;
    } else {
        LogDebug(L"ReadChunks: lpNumberOfBytesRead: " + std::to_wstring(bytesRead ? *bytesRead : 0));
    }
    return result;
}

unsigned CINodeMetadataChild_V1::RunChunkJob(void* parameter, void (CINodeMetadataChild_V1::*work)(ChunkJob*),
                                             const wchar_t* failure) {
    auto* job = static_cast<ChunkJob*>(parameter);
    CINodeMetadataChild_V1* child = job->Child;
    try {
        child->LoadJobEntry(job);
        (child->*work)(job);
    } catch (...) {
        if (failure) child->LogError(failure);
    }
    job->Done->Signal();
    return 0;
}

unsigned CINodeMetadataChild_V1::ReadChunkThreadFunc(void* parameter) {
    return RunChunkJob(parameter, &CINodeMetadataChild_V1::ReadChunk, nullptr);
}

void CINodeMetadataChild_V1::ReadChunk(ChunkJob* job) {
    if (job->HadEntry) {
        ReadCloudObject(job);
        return;
    }
    // A hole: its bytes are the zeros already in the caller's buffer.
    const uint64_t fileSize = GetFileSize();
    const uint64_t start = static_cast<uint64_t>(job->ChunkNumber) * m_chunkSize;
    if (start + job->Offset + job->Length <= fileSize)
        job->ResultLength = job->Length;
    else if (start >= fileSize)
        job->ResultLength = 0;
    else
        job->ResultLength = static_cast<int32_t>(fileSize - start);
}

void CINodeMetadataChild_V1::ReadCloudObject(ChunkJob* job) {
    try {
        const uint32_t expected = job->Entry.StoredSize;
        std::unique_ptr<uint8_t[]> object(new uint8_t[expected ? expected : 1]);
        if (m_context.throttle) m_context.throttle->ResetDownloadWindowIfIdle();
        LogDebug(L"chunkNumber:" + std::to_wstring(job->ChunkNumber) + L"physicalSizeOnCloud: " +
                 std::to_wstring(expected));
        ICloudPluginInterface* plugin = m_context.cloudObject ? m_context.cloudObject->GetPlugin() : nullptr;
        if (!plugin) {
            job->Error = kMetaInternalFailure;
            return;
        }
        const uint64_t start = NowMs();
        uint64_t count = expected;
        int rc = 0;
        if (expected) {
            PluginMetaDataMap properties;
            rc = plugin->ReadObjectByHandle(job->ObjectName, object.get(), 0, &count, nullptr, 0, &properties);
        }
        job->DownloadMs = static_cast<uint32_t>(NowMs() - start);
        if (m_context.throttle) m_context.throttle->ThrottleDownload(rc == 0 ? count : 0);
        if (rc != 0) {
            job->Error = CCloudObject::MapPluginError(rc);
            LogDebug(L"Read from cloud failed. Expected Size: " + std::to_wstring(expected) + L" Error: " +
                     std::to_wstring(job->Error) + L"ProviderError:" + std::to_wstring(rc));
            return;
        }
        if (count != expected) {
            LogDebug(L"Read from cloud failed. Expected Size: " + std::to_wstring(expected) + L" ReturnedSize: " +
                     std::to_wstring(count));
            job->Error = kMetaProviderIssue;
            return;
        }
        uint64_t actual = count;
        m_context.cloudObject->GetObjectActualSize(GetHeaderFlags(), count, &actual);
        job->DownloadedBytes = actual;
        LogDebug(L"ReadCloudObject: TimeTaken: " + std::to_wstring(job->DownloadMs) + L" Size: " +
                 std::to_wstring(count) + L" ActualSize: " + std::to_wstring(actual));

        const uint8_t* data = object.get();
        uint32_t length = static_cast<uint32_t>(count);
        std::unique_ptr<uint8_t[]> decrypted, uncompressed;
        if (GetHeaderFlags() & kHeaderFlagEncrypted) {
            if (!job->Crypto) {
                job->Error = kCryptoNoCipher;
                return;
            }
            uint32_t produced = 0;
            job->Error = job->Crypto->DecryptData(data, length, decrypted, &produced);
            if (job->Error != 0) return;
            data = decrypted.get();
            length = produced;
        }
        const uint32_t validLength = static_cast<uint32_t>(job->StoredLength);
        if (GetHeaderFlags() & kHeaderFlagCompressed) {
            uncompressed.reset(new uint8_t[validLength ? validLength : 1]);
            uint32_t produced = validLength;
            if (UncompressChunk(job, data, length, uncompressed.get(), &produced) != 0) {
                LogDebug(L"ReadCloudObject:Uncompression failed. outLength:" + std::to_wstring(produced) +
                         L" destinationLength" + std::to_wstring(length));
                return;
            }
            data = uncompressed.get();
            length = produced;
        }
        // The decoded chunk holds exactly the entry's valid bytes; anything
        // else is a damaged object and is never copied.
        if (length != validLength) {
            LogDebug(L"ReadCloudObject: decoded " + std::to_wstring(length) + L" bytes, expected " +
                     std::to_wstring(validLength));
            job->Error = kMetaProviderIssue;
            return;
        }
        // The job's bytes [Offset, Offset + Length) of the chunk: the stored
        // bytes that fall inside go to their place, the rest stay zero.
        const uint64_t from = std::max<uint64_t>(static_cast<uint64_t>(job->Offset), job->StoredOffset);
        const uint64_t to = std::min<uint64_t>(static_cast<uint64_t>(job->Offset) + static_cast<uint64_t>(job->Length),
                                               static_cast<uint64_t>(job->StoredOffset) + validLength);
        if (to > from)
            std::memcpy(job->Buffer + job->BufferOffset + (from - static_cast<uint64_t>(job->Offset)),
                        data + (from - job->StoredOffset), to - from);
        job->ResultLength = job->Length;
    } catch (...) {
        job->Error = kMetaInternalFailure;
    }
}

int CINodeMetadataChild_V1::CollectReadJobs(ChunkJobList& jobs, uint64_t* bytesRead, uint32_t* counter) {
    const int result = GetFirstJobError(jobs);
    uint64_t total = 0, downloaded = 0, milliseconds = 0;
    for (ChunkJob* job : jobs) {
        m_busyChunks.Remove(job->ChunkNumber);
        if (result != 0) continue;
        LogDebug(L"Reading Chunks. lpNumberOfBytesRead:" + std::to_wstring(job->ResultLength));
        total += static_cast<uint64_t>(job->ResultLength);
        downloaded += job->DownloadedBytes;
        milliseconds += job->DownloadMs;
        if (counter) *counter += static_cast<uint32_t>(job->DownloadedBytes);
    }
    if (bytesRead) *bytesRead = result == 0 ? total : 0;
    if (result == 0 && m_context.stats) {
        m_context.stats->AddDownloaded(static_cast<int64_t>(downloaded), static_cast<double>(milliseconds));
        m_context.stats->AddStoredBytes(0);
    }
    return result;
}
