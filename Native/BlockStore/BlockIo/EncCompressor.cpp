/*
 * Turns blocks into payloads of part records and back, sharing the work among worker threads that
 * each own one slot. A single block is handed over as a slot's input, while many blocks form a
 * batch whose items the threads claim through an atomic counter. Public operations that touch the
 * slots, cipher or codec hold m_callLock and first end a batch still running, because workers use
 * these without that lock. Completion is a count under m_doneMutex: it is set before any worker is
 * woken, and results are read only after it reaches 0.
 */
#include "EncCompressor.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "Coding.h"
#include "Config/ReadConfiguration.h"
#include "Log/LogStream.h"
#include "SystemInfo.h"

namespace {

constexpr DWORD kRecordHeader = 8;
constexpr DWORD kEndMarker = 8;
// Output buffers are rounded up to this, so a padded last part always fits.
constexpr DWORD kOutputRounding = 64;

void PutU32(BYTE* p, DWORD v) { plat::StoreLe<uint32_t>(p, v); }
void PutU16(BYTE* p, DWORD v) { plat::StoreLe<uint16_t>(p, static_cast<uint16_t>(v)); }
DWORD GetU32(const BYTE* p) { return plat::LoadLe<uint32_t>(p); }
DWORD GetU16(const BYTE* p) { return plat::LoadLe<uint16_t>(p); }

// A finished part as its record stores it: the stored length, the second
// field (padding, or 1 for a compressed plain part), the flags and the bytes.
struct PartRecord {
    DWORD stored;
    DWORD second;
    DWORD flags;
    const BYTE* data;
};

// Chooses the stored form from what DoPart left in the slot. Encrypted parts come from the output
// buffer and their stored length includes the padding. The returned data pointer is borrowed from
// the slot or from the caller's input, so it must be used before either changes.
PartRecord RecordOf(const EncCompressTask& slot) {
    if (slot.dwState == ENC_PART_COMPRESSED_ENCRYPTED || slot.dwState == ENC_PART_ENCRYPTED)
        return {slot.cbOutput, slot.cbPadding, slot.dwState == ENC_PART_COMPRESSED_ENCRYPTED ? 3u : 2u,
                slot.pOutput.get()};
    // Without encryption the compressed bytes are used only when strictly shorter: 4096 bytes that
    // compress to 4096 are stored as they were, with second field 0.
    if (slot.cbOutput != 0 && slot.cbOutput < slot.cbInput) return {slot.cbOutput, 1, 0, slot.pOutput.get()};
    return {slot.cbInput, 0, 0, slot.pInput};
}

// Appends the record of the slot's finished part to a payload being built at
// dest (*used bytes so far, capacity bytes in all). False when the part failed
// or does not fit.
bool AppendPartRecord(const EncCompressTask& slot, BYTE* dest, DWORD capacity, DWORD* used) {
    if (slot.dwState == ENC_PART_FAILED || !dest) return false;
    const PartRecord r = RecordOf(slot);
    // The sum is made in 64 bits so that it cannot wrap. Room for the end marker is demanded with
    // every record, so TakeBatchItems can write the marker afterwards without another check.
    if (uint64_t{*used} + kRecordHeader + r.stored + kEndMarker > capacity) return false;
    BYTE* p = dest + *used;
    PutU32(p, r.stored);
    PutU16(p + 4, r.second);
    PutU16(p + 6, r.flags);
    std::memcpy(p + kRecordHeader, r.data, r.stored);
    *used += kRecordHeader + r.stored;
    return true;
}

}  // namespace

// Items are taken in order by whichever thread is free; each item is written
// only by the thread that took it, and read by the caller after the batch's
// pending count reached 0 under m_doneMutex.
struct EncCompressBatch {
    bool encode = true;
    DWORD count = 0;
    // Index of the next unclaimed item. It runs past count, since each thread takes one index too
    // many to learn that nothing is left.
    std::atomic<DWORD> next{0};
    // Encoding: every block cut into these parts (one).
    const BYTE* blocks = nullptr;
    DWORD blockLen = 0;
    std::vector<DWORD> partLengths;
    // One result per block, in the caller's array.
    bool* ok = nullptr;
    // Decoding.
    const BYTE* const* payloads = nullptr;
    const DWORD* payloadLens = nullptr;
    const DWORD* blockInfos = nullptr;
    DWORD* results = nullptr;
    // Both.
    BYTE* const* dests = nullptr;
    DWORD* destLens = nullptr;
};

// Maps any setting to 1 through kMaxCompressingThreads. The parameter is unsigned, so a negative
// value converted to it, such as -1, becomes huge and gives 8.
DWORD CMultipleThreadEncCompressor::WorkerCountFromSetting(UINT setting) {
    if (setting >= kMaxCompressingThreads) return kMaxCompressingThreads;
    if (setting == 0) return 1;
    return setting;
}

DWORD CMultipleThreadEncCompressor::ConfiguredWorkerCount() {
    plat::ProcessorInfo info;
    plat::GetProcessorInfo(&info);
    const INT processors = info.numberOfProcessors ? static_cast<INT>(info.numberOfProcessors) : 1;
    return WorkerCountFromSetting(
        static_cast<UINT>(ReadConfigurationInt(L"Configuration", L"CompressingThreadsCount", processors)));
}

CMultipleThreadEncCompressor::CMultipleThreadEncCompressor() { Start(ConfiguredWorkerCount()); }

CMultipleThreadEncCompressor::CMultipleThreadEncCompressor(DWORD workerCount) {
    Start(WorkerCountFromSetting(workerCount));
}

// A slot is added only after its thread has started, so m_slots and m_threads stay the same length
// and m_slots[i] belongs to m_threads[i]. The thread keeps a raw pointer to its slot, which stays
// valid because moving the unique_ptr does not move the object.
void CMultipleThreadEncCompressor::Start(DWORD workers) {
    static const char* const kFn = "CMultipleThreadEncCompressor::CMultipleThreadEncCompressor";
    CLogStream(kFn, __LINE__, 0, kLogInfo) << kFn << ": The compressing threads count is set to " << workers;
    for (DWORD i = 0; i < workers; ++i) {
        auto slot = std::make_unique<EncCompressTask>();
        EncCompressTask* raw = slot.get();
        try {
            m_threads.emplace_back([this, raw] { WorkerMain(raw); });
        } catch (const std::system_error& e) {
            // Fewer workers still encode every block; none at all: the
            // calling thread does the work itself.
            CLogStream(kFn, __LINE__, 0, kLogError) << kFn << ": Failed to start a compressing thread: " << e.what();
            break;
        }
        m_slots.push_back(std::move(slot));
    }
    m_dwWorkers = static_cast<DWORD>(m_slots.size());
}

// The order matters: a running batch still uses the slots, the cipher and the codec, so it is
// ended first. The threads are then joined before the slots they wait on are freed, and the shared
// objects go last.
CMultipleThreadEncCompressor::~CMultipleThreadEncCompressor() {
    EndEncodeBlocks();
    for (auto& slot : m_slots) {
        {
            // Setting stop under the slot's mutex keeps a worker from missing the wake-up between
            // testing the condition and going to sleep.
            std::lock_guard<std::mutex> guard(slot->mutex);
            slot->stop = true;
        }
        slot->cv.notify_one();
    }
    for (auto& t : m_threads) t.join();
    m_threads.clear();
    m_slots.clear();
    if (m_pEnc) m_pEnc->Release();
    m_pEnc.reset();
    if (m_pCmpr) m_pCmpr->Clear();
    m_pCmpr.reset();
}

void CMultipleThreadEncCompressor::WorkerMain(EncCompressTask* slot) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(slot->mutex);
            // The condition covers spurious wake-ups and also a notification sent before the
            // worker got here.
            slot->cv.wait(lock, [slot] { return slot->work || slot->stop; });
            if (!slot->work) return;  // work goes first when both are signalled
            slot->work = false;
        }
        if (slot->batch) {
            TakeBatchItems(slot, slot->batch);
        } else {
            DoPart(slot);
        }
        {
            // Taking m_doneMutex for the countdown also publishes what this worker wrote: the
            // caller sees 0 under the same mutex and may then read the results.
            std::lock_guard<std::mutex> guard(m_doneMutex);
            --m_dwPending;
        }
        m_doneCv.notify_all();
    }
}

// Encodes the slot's input into its own output buffer and leaves the outcome in dwState, cbOutput
// and cbPadding for RecordOf. In the unencrypted state a cbOutput of 0 means there is no usable
// compressed form, and the input itself is stored.
void CMultipleThreadEncCompressor::DoPart(EncCompressTask* slot) {
    const DWORD inLen = slot->cbInput;
    slot->cbPadding = 0;
    // Rounds up to a multiple of 64: 100 input bytes ask for 128. An empty input asks for 0, and
    // the allocation below then takes 64. The buffer is kept for later parts and replaced only
    // when too small.
    const DWORD wanted = (inLen + kOutputRounding - 1) / kOutputRounding * kOutputRounding;
    if (slot->cbOutputCapacity < wanted || !slot->pOutput) {
        slot->pOutput.reset(new (std::nothrow) BYTE[wanted ? wanted : kOutputRounding]);
        slot->cbOutputCapacity = slot->pOutput ? (wanted ? wanted : kOutputRounding) : 0;
        if (!slot->pOutput) {
            slot->cbOutput = 0;
            slot->dwState = ENC_PART_FAILED;
            return;
        }
    }
    BYTE* out = slot->pOutput.get();
    slot->cbOutput = slot->cbOutputCapacity;

    ICompressInterface* codec = slot->pCmpr ? slot->pCmpr->GetCodec() : nullptr;
    if (codec && inLen > 0) {
        // A codec error is not a failed part; it only means the data goes on uncompressed. The
        // same holds for a result longer than the input.
        if (codec->Compress(out, &slot->cbOutput, slot->pInput, inLen) != 0) slot->cbOutput = 0;
        if (slot->cbOutput > inLen) slot->cbOutput = 0;
    } else {
        slot->cbOutput = 0;
    }

    if (!slot->pEnc) {
        slot->dwState = ENC_PART_NOT_ENCRYPTED;
        return;
    }
    const bool compressed = slot->cbOutput != 0;
    const DWORD blockSize = slot->pEnc->GetBlockSize();
    if (blockSize == 0) {
        slot->dwState = ENC_PART_FAILED;
        return;
    }
    const DWORD dataLen = compressed ? slot->cbOutput : inLen;
    // Rounds up to whole cipher blocks: with 16-byte blocks, 100 bytes become 112 and the padding
    // is 12. Data that is already a multiple gets no padding.
    const uint64_t padded = (static_cast<uint64_t>(dataLen) + blockSize - 1) / blockSize * blockSize;
    // The buffer holds at least the input rounded up to 64, so the padded data fits for any cipher
    // block size that divides 64. An empty part fails here, which is why callers skip parts of 0
    // bytes.
    if (padded == 0 || padded > slot->cbOutputCapacity) {
        slot->dwState = ENC_PART_FAILED;
        return;
    }
    slot->cbPadding = static_cast<DWORD>(padded - dataLen);
    const BYTE* data = compressed ? out : slot->pInput;
    if (slot->cbPadding != 0) {
        // Padding never reads past the caller's part: the data is staged in
        // the output buffer and padded with zeros there.
        if (!compressed) std::memcpy(out, slot->pInput, dataLen);
        std::memset(out + dataLen, 0, slot->cbPadding);
        data = out;
    }
    // When the data was compressed or staged, source and target are the same buffer, so Encrypt
    // has to work in place. Otherwise it reads straight from the caller's block.
    DWORD encLen = slot->cbOutputCapacity;
    if (slot->pEnc->Encrypt(data, static_cast<DWORD>(padded), out, &encLen) != 0) {
        slot->dwState = ENC_PART_FAILED;
        return;
    }
    slot->cbOutput = encLen;
    slot->dwState = compressed ? ENC_PART_COMPRESSED_ENCRYPTED : ENC_PART_ENCRYPTED;
}

// The new manager is set up before the old one is touched, so a failure leaves the previous codec
// in use.
bool CMultipleThreadEncCompressor::InitCom(DWORD level) {
    static const char* const kFn = "CMultipleThreadEncCompressor::InitCom";
    std::lock_guard<std::mutex> guard(m_callLock);
    EndRunningBatch();
    std::unique_ptr<CMPR> manager(new (std::nothrow) CMPR);
    if (!manager || !manager->Init(level)) {
        CLogStream(kFn, __LINE__, 0, kLogInfo) << kFn << ": Failed to init Compress Manager!";
        return false;
    }
    // The slots are pointed at the new manager before the old one is cleared and freed, so none of
    // them is left with a dangling pointer.
    for (auto& slot : m_slots) slot->pCmpr = manager.get();
    if (m_pCmpr) m_pCmpr->Clear();
    m_pCmpr = std::move(manager);
    return true;
}

DWORD CMultipleThreadEncCompressor::InitEnc(const ENC_INFO& settings, const wchar_t* extra) {
    static const char* const kFn = "CMultipleThreadEncCompressor::InitEnc";
    std::lock_guard<std::mutex> guard(m_callLock);
    EndRunningBatch();
    // Unlike InitCom, the old object is dropped before the new one is tried. After a result of 0
    // there is no cipher, and DoPart takes its unencrypted path.
    for (auto& slot : m_slots) slot->pEnc = nullptr;
    if (m_pEnc) m_pEnc->Release();
    m_pEnc.reset();

    std::unique_ptr<CEncryptPro> enc(new (std::nothrow) CEncryptPro);
    if (!enc || enc->Init(settings, extra) != 0) {
        CLogStream(kFn, __LINE__, 0, kLogInfo) << kFn << ": Failed to init Enc info!";
        return 0;
    }
    m_pEnc = std::move(enc);
    // All slots share this one object, and during a batch several workers call Encrypt on it at
    // the same time with no lock taken here.
    for (auto& slot : m_slots) slot->pEnc = m_pEnc.get();
    return 1;
}

// Gives one entry per worker, in block order. All but the last are equal multiples of the cipher
// block size, and the last takes what remains: 1000 bytes for 3 workers with 16-byte cipher blocks
// give 320, 320 and 360. Entries can be 0, as 20 bytes for 4 workers give 0, 0, 0 and 20, so
// callers must skip those.
std::vector<DWORD> CMultipleThreadEncCompressor::PartLengths(DWORD blockLen, DWORD workers, DWORD cipherBlockSize) {
    std::vector<DWORD> parts;
    if (workers == 0) workers = 1;
    DWORD each = blockLen / workers;
    if (cipherBlockSize != 0) each = each / cipherBlockSize * cipherBlockSize;
    DWORD rest = blockLen;
    for (DWORD i = 0; i + 1 < workers; ++i) {
        parts.push_back(each);
        rest -= each;
    }
    parts.push_back(rest);
    return parts;
}

// Lays the input out in a slot, has it encoded, measures the whole payload and only then writes to
// dest. An empty block is valid and gives a payload of just the 8-byte end marker.
bool CMultipleThreadEncCompressor::EncodeBlock(const BYTE* block, DWORD blockLen, BYTE* dest, DWORD* destLen) {
    if (!destLen || (!block && blockLen != 0)) return false;
    std::lock_guard<std::mutex> guard(m_callLock);
    EndRunningBatch();

    // One part, as EncodeBlocks makes it, so that a block's payload is the
    // same whichever way it was encoded.
    const DWORD cipherBlock = m_pEnc ? m_pEnc->GetBlockSize() : 0;
    const std::vector<DWORD> lengths = PartLengths(blockLen, 1, cipherBlock);

    // A part of 0 bytes (a block shorter than one cipher block per worker)
    // gets no record: its stored length of 0 would read as the end marker.
    std::vector<EncCompressTask*> used;
    const BYTE* input = block;
    for (size_t i = 0; i < lengths.size(); ++i) {
        if (lengths[i] == 0) continue;
        // PartLengths was asked for one worker, so only slot 0 is used. Its batch pointer is null,
        // because FinishBatch clears it, and so WorkerMain runs DoPart.
        EncCompressTask* slot = m_slots.empty() ? nullptr : m_slots[i].get();
        if (!slot) break;
        slot->pInput = input;
        slot->cbInput = lengths[i];
        input += lengths[i];
        used.push_back(slot);
    }
    // Without any worker thread the calling thread does the one part itself.
    EncCompressTask inlineSlot;
    if (m_slots.empty() && blockLen != 0) {
        inlineSlot.pEnc = m_pEnc.get();
        inlineSlot.pCmpr = m_pCmpr.get();
        inlineSlot.pInput = block;
        inlineSlot.cbInput = blockLen;
        DoPart(&inlineSlot);
        used.push_back(&inlineSlot);
    } else if (!used.empty()) {
        {
            std::lock_guard<std::mutex> doneGuard(m_doneMutex);
            // The count must be set before any worker is woken; a worker that finished earlier
            // would count down from 0 and wrap around.
            m_dwPending = static_cast<DWORD>(used.size());
        }
        for (EncCompressTask* slot : used) {
            {
                // The slot's input fields were written before this lock, so the worker sees them
                // once it finds work set under the same mutex.
                std::lock_guard<std::mutex> slotGuard(slot->mutex);
                slot->work = true;
            }
            slot->cv.notify_one();
        }
        std::unique_lock<std::mutex> doneLock(m_doneMutex);
        m_doneCv.wait(doneLock, [this] { return m_dwPending == 0; });
    }

    // The stored form of each part, then the payload length.
    uint64_t payloadLen = kEndMarker;
    for (EncCompressTask* slot : used) {
        if (slot->dwState == ENC_PART_FAILED) return false;
        // A block stored as 1000 bytes gives 8 + 8 + 1000 = 1016. The 64-bit sum is compared with
        // the capacity before the first byte is written.
        payloadLen += kRecordHeader + static_cast<uint64_t>(RecordOf(*slot).stored);
    }
    if (payloadLen > *destLen || !dest) return false;

    BYTE* p = dest;
    for (EncCompressTask* slot : used) {
        const PartRecord r = RecordOf(*slot);
        PutU32(p, r.stored);
        PutU16(p + 4, r.second);
        PutU16(p + 6, r.flags);
        std::memcpy(p + kRecordHeader, r.data, r.stored);
        p += kRecordHeader + r.stored;
    }
    std::memset(p, 0, kEndMarker);
    *destLen = static_cast<DWORD>(payloadLen);
    return true;
}

// Each thread runs this loop with its own slot, so output buffers are never shared. Encoding uses
// the cipher and codec of the slot; decoding uses those of the object and a scratch buffer local
// to this call, kept across items to save allocations.
void CMultipleThreadEncCompressor::TakeBatchItems(EncCompressTask* slot, EncCompressBatch* batch) {
    std::vector<BYTE> scratch;
    for (;;) {
        // Relaxed order is enough, because the counter only hands out distinct indexes. The
        // visibility of the data comes from the slot mutex at the start and m_doneMutex at the
        // end.
        const DWORD i = batch->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= batch->count) return;
        if (batch->encode) {
            // The cast makes the offset a size_t product, so on a 64-bit build it does not wrap at
            // 4 GB.
            const BYTE* input = batch->blocks + static_cast<size_t>(i) * batch->blockLen;
            const DWORD capacity = batch->destLens[i];
            DWORD used = 0;
            bool ok = true;
            for (DWORD length : batch->partLengths) {
                if (length == 0) continue;  // no record: its stored length would read as the end marker
                slot->pInput = input;
                slot->cbInput = length;
                input += length;
                DoPart(slot);
                if (!(ok = AppendPartRecord(*slot, batch->dests[i], capacity, &used))) break;
            }
            if (ok) {
                std::memset(batch->dests[i] + used, 0, kEndMarker);
                // Only a success replaces the capacity with the payload length; after a failure
                // destLens[i] still holds the capacity.
                batch->destLens[i] = used + kEndMarker;
            }
            batch->ok[i] = ok;
        } else {
            batch->results[i] = DecodeOne(batch->payloads[i], batch->dests[i], &batch->destLens[i],
                                          batch->blockInfos[i], batch->payloadLens[i], &scratch);
        }
    }
}

// Wakes no more workers than there are items. The batch must outlive the matching FinishBatch,
// since the workers hold a plain pointer to it.
bool CMultipleThreadEncCompressor::StartBatch(EncCompressBatch* batch) {
    if (m_slots.empty()) return false;
    const DWORD helpers = std::min<DWORD>(batch->count, static_cast<DWORD>(m_slots.size()));
    {
        std::lock_guard<std::mutex> doneGuard(m_doneMutex);
        m_dwPending = helpers;
    }
    m_dwBatchHelpers = helpers;
    for (DWORD k = 0; k < helpers; ++k) {
        EncCompressTask* slot = m_slots[k].get();
        {
            std::lock_guard<std::mutex> slotGuard(slot->mutex);
            slot->batch = batch;
            slot->work = true;
        }
        slot->cv.notify_one();
    }
    return true;
}

void CMultipleThreadEncCompressor::FinishBatch() {
    std::unique_lock<std::mutex> doneLock(m_doneMutex);
    m_doneCv.wait(doneLock, [this] { return m_dwPending == 0; });
    // Safe to clear only now that no worker is using its slot. With a pointer left in place, the
    // next EncodeBlock would send its worker into the old batch instead of DoPart.
    for (DWORD k = 0; k < m_dwBatchHelpers; ++k) m_slots[k]->batch = nullptr;
    m_dwBatchHelpers = 0;
}

void CMultipleThreadEncCompressor::EndRunningBatch() {
    if (!m_running) return;
    FinishBatch();
    // The batch is freed only after FinishBatch, when no worker refers to it any more.
    m_running.reset();
}

void CMultipleThreadEncCompressor::RunOnCaller(EncCompressBatch* batch) {
    // Without any worker thread the calling thread does every item.
    EncCompressTask inlineSlot;
    inlineSlot.pEnc = m_pEnc.get();
    inlineSlot.pCmpr = m_pCmpr.get();
    TakeBatchItems(&inlineSlot, batch);
}

void CMultipleThreadEncCompressor::RunBatch(EncCompressBatch* batch) {
    if (batch->count == 0) return;
    if (!StartBatch(batch)) {
        RunOnCaller(batch);
        return;
    }
    // The calling thread decodes too rather than wait idle.
    EncCompressTask callerSlot;
    // This slot has neither cipher nor codec. That does not matter for decoding, which takes them
    // from the object, but an encode batch run here would come out uncompressed and unencrypted.
    TakeBatchItems(&callerSlot, batch);
    FinishBatch();
}

// Start and wait happen under one hold of m_callLock, so no other call can come between them.
void CMultipleThreadEncCompressor::EncodeBlocks(const BYTE* blocks, DWORD blockLen, DWORD count, BYTE* const* dests,
                                                DWORD* destLens, bool* ok) {
    if (count == 0) return;
    std::lock_guard<std::mutex> guard(m_callLock);
    StartEncodeBlocks(blocks, blockLen, count, dests, destLens, ok);
    EndRunningBatch();
}

void CMultipleThreadEncCompressor::BeginEncodeBlocks(const BYTE* blocks, DWORD blockLen, DWORD count,
                                                     BYTE* const* dests, DWORD* destLens, bool* ok) {
    if (count == 0) return;
    std::lock_guard<std::mutex> guard(m_callLock);
    StartEncodeBlocks(blocks, blockLen, count, dests, destLens, ok);
}

void CMultipleThreadEncCompressor::StartEncodeBlocks(const BYTE* blocks, DWORD blockLen, DWORD count,
                                                     BYTE* const* dests, DWORD* destLens, bool* ok) {
    EndRunningBatch();
    // Every result starts as false, so returning early for a null or empty input reports all
    // blocks as not encoded.
    for (DWORD i = 0; i < count; ++i) ok[i] = false;
    if (!blocks || blockLen == 0) return;
    auto batch = std::make_unique<EncCompressBatch>();
    batch->encode = true;
    batch->count = count;
    batch->blocks = blocks;
    batch->blockLen = blockLen;
    batch->ok = ok;
    batch->dests = dests;
    batch->destLens = destLens;
    // Each block is one part, as EncodeBlock makes it: the workers are kept
    // busy by the blocks in flight.
    batch->partLengths = PartLengths(blockLen, 1, m_pEnc ? m_pEnc->GetBlockSize() : 0);
    if (!StartBatch(batch.get())) {
        RunOnCaller(batch.get());
        return;
    }
    // Moving the unique_ptr keeps the batch at the same address, so the pointers already given to
    // the workers stay valid.
    m_running = std::move(batch);
}

void CMultipleThreadEncCompressor::EndEncodeBlocks() {
    std::lock_guard<std::mutex> guard(m_callLock);
    EndRunningBatch();
}

void CMultipleThreadEncCompressor::DecodeBlocks(const BYTE* const* payloads, const DWORD* payloadLens,
                                                const DWORD* blockInfos, DWORD count, BYTE* const* dests,
                                                DWORD* destLens, DWORD* results) {
    if (count == 0) return;
    std::lock_guard<std::mutex> guard(m_callLock);
    EndRunningBatch();
    // The batch can live on the stack because RunBatch returns only when all items are done.
    EncCompressBatch batch;
    batch.encode = false;
    batch.count = count;
    batch.payloads = payloads;
    batch.payloadLens = payloadLens;
    batch.blockInfos = blockInfos;
    batch.results = results;
    batch.dests = dests;
    batch.destLens = destLens;
    // The codecs the payloads need are made here, so that the workers only read them.
    if (m_pCmpr) {
        for (DWORD i = 0; i < count; ++i) m_pCmpr->Prepare(blockInfos[i] & 0xFFFF);
    }
    RunBatch(&batch);
}

DWORD CMultipleThreadEncCompressor::DecodeBlock(const BYTE* payload, BYTE* dest, DWORD* destLen, DWORD blockInfo,
                                                DWORD payloadLen) {
    std::lock_guard<std::mutex> guard(m_callLock);
    EndRunningBatch();
    return DecodeOne(payload, dest, destLen, blockInfo, payloadLen, &m_scratch);
}

// Walks the records up to the end marker and appends each decoded part to dest. It runs on several
// threads at once during a batch, so it changes no member and takes its scratch buffer from the
// caller.
DWORD CMultipleThreadEncCompressor::DecodeOne(const BYTE* payload, BYTE* dest, DWORD* destLen, DWORD blockInfo,
                                              DWORD payloadLen, std::vector<BYTE>* scratch) {
    if (!destLen) return 0;
    const DWORD capacity = *destLen;
    *destLen = 0;
    if (!payload || payloadLen < kRecordHeader) return 0;

    // For a blockInfo of 0x02010003 this gives method 3, encryption type 1 and algorithm 2.
    const DWORD method = blockInfo & 0xFFFF;
    const DWORD encType = (blockInfo >> 16) & 0xFF;
    const DWORD algorithm = (blockInfo >> 24) & 0xFF;
    DWORD produced = 0;
    DWORD offset = 0;
    for (;;) {
        // offset never exceeds payloadLen, so these unsigned differences cannot wrap. Four bytes
        // are enough here because an end marker is recognised by its first 32 bits alone.
        if (payloadLen - offset < 4) return 0;
        const DWORD stored = GetU32(payload + offset);
        if (stored == 0) break;
        // The header is checked first, which keeps the second subtraction from wrapping. In a
        // payload of 100 bytes the first record may store at most 92.
        if (payloadLen - offset < kRecordHeader || stored > payloadLen - offset - kRecordHeader) return 0;
        const DWORD second = GetU16(payload + offset + 4);
        const DWORD flags = GetU16(payload + offset + 6);
        const BYTE* data = payload + offset + kRecordHeader;
        // produced stays within capacity because a part that made more than its room is refused
        // below.
        const DWORD room = capacity - produced;
        BYTE* out = dest ? dest + produced : nullptr;
        DWORD made = 0;

        if (flags & 2) {
            if (!m_pEnc) {
                CLogStream("CMultipleThreadEncCompressor::DecodeBlock", __LINE__, 0, kLogInfo).Located()
                    << "Decrypt instance not init!";
                return 0;
            }
            if (scratch->size() < stored) {
                try {
                    scratch->resize(stored);
                } catch (const std::bad_alloc&) {
                    return 0;
                }
            }
            DWORD plainLen = stored;
            if (m_pEnc->Decrypt(data, stored, scratch->data(), &plainLen, encType, algorithm) != 0) return 0;
            // The padding count comes from the payload, so it is checked before it is subtracted.
            // A part of 112 decrypted bytes with 12 of padding leaves 100.
            if (second > plainLen) return 0;
            plainLen -= second;
            if (flags & 1) {
                if (!m_pCmpr || !out) return 0;
                made = room;
                if (m_pCmpr->Uncompress(scratch->data(), plainLen, out, &made, method) != 0) return 0;
            } else {
                if (plainLen > room || (!out && plainLen)) return 0;
                if (plainLen) std::memcpy(out, scratch->data(), plainLen);
                made = plainLen;
            }
        } else if ((second & 1) && method != 0) {
            if (!m_pCmpr || !out) return 0;
            made = room;
            if (m_pCmpr->Uncompress(data, stored, out, &made, method) != 0) return 0;
        } else {
            if (stored > room || !out) return 0;
            std::memcpy(out, data, stored);
            made = stored;
        }
        if (made > room) return 0;
        produced += made;
        *destLen = produced;
        offset += kRecordHeader + stored;
    }
    return 1;
}

// The running batch is ended first because its workers may be using the same cipher object.
CEncryptPro* CMultipleThreadEncCompressor::CipherForRawCall(const char* fn, const char* missing) {
    EndRunningBatch();
    if (!m_pEnc) CLogStream(fn, __LINE__, 0, kLogInfo).Located() << missing;
    return m_pEnc.get();
}

// The lock is held through the cipher call, so InitEnc cannot free the object meanwhile. Nothing
// is padded here: the length goes to the cipher as given.
bool CMultipleThreadEncCompressor::RawEncrypt(const BYTE* src, DWORD length, BYTE* dest, DWORD* destLen) {
    std::lock_guard<std::mutex> guard(m_callLock);
    CEncryptPro* enc = CipherForRawCall("CMultipleThreadEncCompressor::RawEncrypt", "Encrypt instance not init!");
    return enc && enc->Encrypt(src, length, dest, destLen) == 0;
}

bool CMultipleThreadEncCompressor::RawDecrypt(const BYTE* src, DWORD length, BYTE* dest, DWORD* destLen, DWORD encType,
                                              DWORD algorithm) {
    std::lock_guard<std::mutex> guard(m_callLock);
    CEncryptPro* enc = CipherForRawCall("CMultipleThreadEncCompressor::RawDecrypt", "Decrypt instance not init!");
    return enc && enc->Decrypt(src, length, dest, destLen, encType, algorithm) == 0;
}
