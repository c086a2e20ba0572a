// The chunk write path: a request is cut at chunk boundaries, every touched
// chunk is compressed, encrypted and stored as one object (new, rewritten,
// or merged with the bytes it holds), and the batch is committed into the
// entry table. A rewrite of an object a stored image names goes to the
// chunk's other name (RewriteObjectName).
#include <algorithm>
#include <chrono>
#include <cstring>

#include "Chunks/ChunkCompression.h"
#include "CloudObject/CloudObject.h"
#include "Crypto/Crypto.h"
#include "Log/GLLog.h"
#include "Metadata/INodeMetadataChild.h"
#include "Throttle/BandwidthThrottle.h"

namespace {

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A job of its own on the job's chunk: its number, object, entry, file and
// cipher; the rest as a new job has it.
ChunkJob OnSameChunk(const ChunkJob& job) {
    return ChunkJob{.ChunkNumber = job.ChunkNumber,
                    .ObjectName = job.ObjectName,
                    .Entry = job.Entry,
                    .Child = job.Child,
                    .Crypto = job.Crypto};
}

// The bytes a job hands to the store and the flags they carry.
struct EncodedChunk {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint64_t flags = 0;
    std::unique_ptr<uint8_t[]> compressed, encrypted;
};

}  // namespace

int CINodeMetadataChild_V1::WriteChunks(const uint8_t* data, uint64_t position, uint64_t count, uint64_t* bytesWritten,
                                        std::list<std::wstring>* names, uint32_t* counters) {
    LogDebug(L"Writing chunks. FilePosition:" + std::to_wstring(position) + L"BytesToWrite" + std::to_wstring(count));
    // Writing nothing changes nothing: no object and no new file size.
    if (count == 0) {
        if (bytesWritten) *bytesWritten = 0;
        return 0;
    }
    const uint64_t chunkSize = m_chunkSize;
    if (position + count < position || (position + count - 1) / chunkSize > 0xFFFFFFFFull) return kMetaBadFilePosition;
    ChunkJobBatch batch;
    ChunkJobList& jobs = batch.List();
    for (uint64_t pos = position, end = position + count; pos < end;) {
        ChunkJob* job = batch.Add();
        job->ChunkNumber = static_cast<uint32_t>(pos / chunkSize);
        job->Offset = static_cast<int32_t>(pos % chunkSize);
        job->Length = static_cast<int32_t>(std::min<uint64_t>(end - pos, chunkSize - job->Offset));
        job->Buffer = const_cast<uint8_t*>(data) + (pos - position);
        job->Child = this;
        job->Crypto = m_crypto.get();
        pos += static_cast<uint64_t>(job->Length);
    }
    RunChunkJobs(m_busyChunks, &CINodeMetadataChild_V1::WriteChunkThreadFunc, jobs);
    int result = CommitChunkJobs(jobs, names, counters);
    if (result != 0)
        LogError(L"Error in uploading chunks: " + std::to_wstring(result));
    else if (bytesWritten)
        *bytesWritten = count;
    return result;
}

unsigned CINodeMetadataChild_V1::WriteChunkThreadFunc(void* parameter) {
    return RunChunkJob(parameter, &CINodeMetadataChild_V1::WriteChunk, L"WriteChunkThreadFunc:");
}

void CINodeMetadataChild_V1::WriteChunk(ChunkJob* job) {
    if (!job->HadEntry)
        CreateNewObj(job);
    else if (static_cast<uint32_t>(job->Offset) == job->StoredOffset && job->Length == job->StoredLength)
        UpdateObj(job);
    else
        UpdatePartialChunk(job);
}

namespace {

// Steps shared by new objects and rewrites: compress, encrypt. False with
// the job's Error set when a step failed.
bool EncodeChunk(CINodeMetadataChild_V1* child, ChunkJob* job, EncodedChunk* out) {
    out->data = job->Buffer;
    out->length = static_cast<uint32_t>(job->Length);
    const uint32_t flags = child->GetHeaderFlags();
    if (flags & kHeaderFlagCompressed) {
        uint32_t produced = 0;
        if (CompressChunk(job, out->data, out->length, static_cast<int>(child->GetHeader()->CompressionLevel),
                          out->compressed, &produced) != 0)
            return false;
        out->data = out->compressed.get();
        out->length = produced;
        out->flags |= kHeaderFlagCompressed;
    }
    if (flags & kHeaderFlagEncrypted) {
        // A file opened without its password has no cipher: its chunks are
        // never stored in the clear.
        if (!job->Crypto) {
            job->Error = kCryptoNoCipher;
            return false;
        }
        uint32_t produced = 0;
        job->Error = job->Crypto->EncryptData(out->data, out->length, out->encrypted, &produced);
        if (job->Error != 0) return false;
        out->data = out->encrypted.get();
        out->length = produced;
        out->flags |= kHeaderFlagEncrypted;
    }
    return true;
}

// Encodes the job's bytes and readies the upload: the plug-in to call, or
// null with the job's Error set.
ICloudPluginInterface* PrepareUpload(CINodeMetadataChild_V1* child, const CloudSessionContext& context, ChunkJob* job,
                                     EncodedChunk* chunk) {
    if (!EncodeChunk(child, job, chunk)) return nullptr;
    ICloudPluginInterface* plugin = context.cloudObject ? context.cloudObject->GetPlugin() : nullptr;
    if (!plugin) {
        job->Error = kMetaInternalFailure;
        return nullptr;
    }
    if (context.throttle) context.throttle->ResetUploadWindowIfIdle();
    return plugin;
}

}  // namespace

void CINodeMetadataChild_V1::CreateNewObj(ChunkJob* job) {
    try {
        const std::wstring name = m_fileObjectName + std::to_wstring(job->ChunkNumber);
        EncodedChunk chunk;
        ICloudPluginInterface* plugin = PrepareUpload(this, m_context, job, &chunk);
        if (!plugin) return;
        const uint64_t start = NowMs();
        std::wstring returned;
        int rc = plugin->WriteCachedObject(name, chunk.data, chunk.length, nullptr, chunk.flags, &returned);
        if (rc != 0 || returned.empty()) {
            // Success without a name stores nothing that could be found again.
            job->UploadMs = 0;
            job->Error = rc != 0 ? CCloudObject::MapPluginError(rc) : kMetaProviderIssue;
            LogError(L"CreateNewCloudObject failed. Error: " + std::to_wstring(rc));
            return;
        }
        job->UploadMs = static_cast<uint32_t>(NowMs() - start);
        if (m_context.throttle) m_context.throttle->ThrottleUpload(chunk.length);
        job->ObjectName = returned;
        uint64_t actual = chunk.length;
        m_context.cloudObject->GetObjectActualSize(GetHeaderFlags(), chunk.length, &actual);
        job->UploadedBytes = actual;
        job->StoredGrowth = static_cast<int64_t>(actual);
        CompleteUpload(job, L"CreateNewObj", actual, chunk.length);
    } catch (...) {
        LogError(L"CreateNewObj failed");
        job->Error = kMetaInternalFailure;
    }
}

void CINodeMetadataChild_V1::CompleteUpload(ChunkJob* job, const wchar_t* label, uint64_t actual, uint32_t storedSize) {
    LogDebug(std::wstring(label) + L":WriteObject TimeTaken: " + std::to_wstring(job->UploadMs) + L" Size: " +
             std::to_wstring(job->Length) + L" ActualSize: " + std::to_wstring(actual));
    job->ResultOffset = static_cast<uint32_t>(job->Offset);
    job->ResultLength = job->Length;
    job->Entry.StoredSize = storedSize;
    job->Error = 0;
}

void CINodeMetadataChild_V1::UpdateObj(ChunkJob* job) {
    try {
        const std::wstring name = RewriteObjectName(job->ChunkNumber, job->ObjectName);
        EncodedChunk chunk;
        ICloudPluginInterface* plugin = PrepareUpload(this, m_context, job, &chunk);
        if (!plugin) return;
        const uint64_t start = NowMs();
        std::wstring returned;
        int rc = plugin->UpdateObject(job->ObjectName, name, chunk.data, chunk.length, nullptr, chunk.flags, &returned);
        job->UploadMs = static_cast<uint32_t>(NowMs() - start);
        if (rc != 0 || returned.empty()) {
            LogError(L"UpdateObj failed. PluginErrorCode: " + std::to_wstring(rc));
            job->Error = rc != 0 ? CCloudObject::MapPluginError(rc) : kMetaProviderIssue;
            return;
        }
        if (m_context.throttle) m_context.throttle->ThrottleUpload(chunk.length);
        uint64_t actual = chunk.length, before = job->Entry.StoredSize;
        m_context.cloudObject->GetObjectActualSize(GetHeaderFlags(), chunk.length, &actual);
        m_context.cloudObject->GetObjectActualSize(GetHeaderFlags(), job->Entry.StoredSize, &before);
        job->UploadedBytes = actual;
        // What the store holds more (or less) than before the rewrite.
        job->StoredGrowth = static_cast<int64_t>(actual) - static_cast<int64_t>(before);
        CompleteUpload(job, L"UpdateCloudObject", actual, chunk.length);
        if (returned != job->ObjectName) job->ReplacedName = job->ObjectName;
        job->ObjectName = returned;
    } catch (...) {
        LogError(L"UpdateCloudObject failed");
        job->Error = kMetaInternalFailure;
    }
}

void CINodeMetadataChild_V1::UpdatePartialChunk(ChunkJob* job) {
    std::unique_ptr<uint8_t[]> stored, merged;
    ChunkJob read = OnSameChunk(*job);
    read.Offset = static_cast<int32_t>(job->StoredOffset);
    read.Length = job->StoredLength;
    read.StoredOffset = job->StoredOffset;
    read.StoredLength = job->StoredLength;
    stored.reset(new uint8_t[job->StoredLength > 0 ? job->StoredLength : 1]());
    read.Buffer = stored.get();
    read.BufferOffset = 0;
    ReadCloudObject(&read);
    if (read.Error != 0) {
        job->Error = read.Error;
        return;
    }
    const uint64_t first = std::min<uint64_t>(static_cast<uint64_t>(job->Offset), job->StoredOffset);
    const uint64_t last = std::max<uint64_t>(job->StoredOffset + static_cast<uint64_t>(job->StoredLength),
                                             static_cast<uint64_t>(job->Offset) + static_cast<uint64_t>(job->Length));
    const uint64_t size = last - first;
    // Bytes of the range that neither side covers read as zeros, like a hole.
    merged.reset(new uint8_t[size ? size : 1]());
    if (job->StoredLength > 0) std::memcpy(merged.get() + (job->StoredOffset - first), stored.get(), job->StoredLength);
    if (job->Length > 0) std::memcpy(merged.get() + (job->Offset - first), job->Buffer, job->Length);

    ChunkJob update = OnSameChunk(*job);
    update.Buffer = merged.get();
    update.Offset = static_cast<int32_t>(first);
    update.Length = static_cast<int32_t>(size);
    UpdateObj(&update);
    if (update.Error != 0) {
        job->Error = update.Error;
        return;
    }
    job->DownloadedBytes = read.DownloadedBytes;
    job->UploadedBytes = update.UploadedBytes;
    job->StoredGrowth = update.StoredGrowth;
    job->ResultOffset = static_cast<uint32_t>(first);
    job->ResultLength = static_cast<int32_t>(size);
    job->Error = 0;
    job->Entry = update.Entry;
    job->ObjectName = update.ObjectName;
    job->ReplacedName = update.ReplacedName;
}
