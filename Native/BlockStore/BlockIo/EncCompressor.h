// The compression and encryption worker pool of a native image.
//
// A block is encoded as one part, compressed whole with the current codec and
// encrypted (a whole block compresses better than its pieces do). To write one
// block (EncodeBlock), a worker encodes it while the calling thread waits. To
// write many blocks (EncodeBlocks), every worker takes whole blocks, one after
// another, so that as many blocks are in flight as there are workers; a
// block's payload is the same either way. To read a block, the calling thread
// alone decrypts and uncompresses the parts; DecodeBlocks lets the workers and
// the calling thread decode many blocks at once. Readers take any number of
// parts: older files hold a part per worker of their writer (cut as
// PartLengths says).
//
// Encoded block payload (little-endian): part records in block order, then an
// end marker (a 32-bit 0 where the next stored length would be).
//   offset 0  u32  stored length: bytes of data after the 8-byte record header
//   offset 4  u16  second word: padding bytes added before encryption (an
//                  encrypted part); 1 (compressed only); 0 (stored as it was)
//   offset 6  u16  flags: 2 encrypted; 3 compressed, then encrypted
//   offset 8       the part's data
// The reported payload length is 8 + sum(8 + stored length): it counts 8 bytes
// for the end marker; all 8 are written as zeros.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Compress/BlockCodec.h"
#include "EncryptPro.h"
#include "WinTypes.h"

class CMultipleThreadEncCompressor;
// A batch of blocks that the workers share (EncCompressor.cpp).
struct EncCompressBatch;

constexpr DWORD kMaxCompressingThreads = 8;

// Part states of a worker slot.
enum : DWORD {
    ENC_PART_COMPRESSED_ENCRYPTED = 0,
    ENC_PART_ENCRYPTED = 1,
    ENC_PART_NOT_ENCRYPTED = 2,
    ENC_PART_FAILED = 3,
};

// One worker's slot. The worker reads its input and writes only its own output
// buffer, length, padding and state; the calling thread reads them after the
// worker reported done, which orders the accesses.
struct EncCompressTask {
    EncCompressTask() = default;
    ~EncCompressTask() = default;
    EncCompressTask(const EncCompressTask&) = delete;
    EncCompressTask& operator=(const EncCompressTask&) = delete;

    // Work signalling (the slot's auto-reset work event).
    std::mutex mutex;
    std::condition_variable cv;
    bool work = false;
    bool stop = false;

    // Set while the slot's work is a share of a batch (EncodeBlocks,
    // DecodeBlocks) rather than one part.
    EncCompressBatch* batch = nullptr;

    CEncryptPro* pEnc = nullptr;
    CMPR* pCmpr = nullptr;
    std::unique_ptr<BYTE[]> pOutput;  // owned, grown on demand
    DWORD cbOutputCapacity = 0;
    DWORD cbOutput = 0;
    DWORD cbPadding = 0;
    DWORD dwState = ENC_PART_NOT_ENCRYPTED;
    const BYTE* pInput = nullptr;
    DWORD cbInput = 0;
};

class CMultipleThreadEncCompressor {
public:
    // Starts as many workers as CompressingThreadsCount in BlockStore.ini says
    // (default: the processor count; 0 gives 1, 8 or more gives 8).
    CMultipleThreadEncCompressor();
    // Starts the given number of workers (clamped the same way).
    explicit CMultipleThreadEncCompressor(DWORD workerCount);
    // Stops and joins the workers and frees everything.
    virtual ~CMultipleThreadEncCompressor();
    CMultipleThreadEncCompressor(const CMultipleThreadEncCompressor&) = delete;
    CMultipleThreadEncCompressor& operator=(const CMultipleThreadEncCompressor&) = delete;

    // The worker count for a CompressingThreadsCount value.
    static DWORD WorkerCountFromSetting(UINT setting);
    // The worker count the configuration asks for now.
    static DWORD ConfiguredWorkerCount();

    // A new compression manager for the level, handed to every slot. False
    // (logged) when the manager cannot be set up.
    bool InitCom(DWORD level);
    // A new encryption object for the settings and the pass phrase suffix,
    // handed to every slot. 1, or 0 (logged; the slots then keep none).
    DWORD InitEnc(const ENC_INFO& settings, const wchar_t* extra);

    // Encodes a block into the payload; *destLen: capacity in, payload length
    // out. False when a part failed or the payload does not fit (then nothing
    // is written).
    bool EncodeBlock(const BYTE* block, DWORD blockLen, BYTE* dest, DWORD* destLen);
    // Encodes count blocks of blockLen bytes each (block i at blocks + i *
    // blockLen) at once, every block by one worker, into the payload
    // EncodeBlock makes of it. dests[i]: payload buffer of block i;
    // destLens[i]: its capacity in, the payload length out. ok[i] tells whether
    // block i was encoded (as EncodeBlock would answer).
    void EncodeBlocks(const BYTE* blocks, DWORD blockLen, DWORD count, BYTE* const* dests, DWORD* destLens, bool* ok);
    // DecodeBlock of count payloads at once, each by one worker or by the
    // calling thread: payloads[i] of payloadLens[i] bytes with blockInfos[i]
    // into dests[i] (capacity destLens[i] in, bytes produced out); results[i]
    // is DecodeBlock's result.
    void DecodeBlocks(const BYTE* const* payloads, const DWORD* payloadLens, const DWORD* blockInfos, DWORD count,
                      BYTE* const* dests, DWORD* destLens, DWORD* results);

    // EncodeBlocks handed to the workers and left running: the call returns at
    // once, and EndEncodeBlocks waits until every block is done (any other
    // call of the object waits for them first too). The blocks and the arrays
    // stay the caller's and must stay valid until then. Without workers the
    // blocks are encoded before the call returns.
    void BeginEncodeBlocks(const BYTE* blocks, DWORD blockLen, DWORD count, BYTE* const* dests, DWORD* destLens,
                           bool* ok);
    void EndEncodeBlocks();

    // Decodes a payload of at most payloadLen bytes (the stored size the image
    // block header gives) into dest; *destLen: capacity in, bytes produced out
    // (what was decoded before a failure). blockInfo: bits 0-15 compression
    // method, 16-23 encryption type, 24-31 algorithm. 1, or 0 on failure.
    DWORD DecodeBlock(const BYTE* payload, BYTE* dest, DWORD* destLen, DWORD blockInfo, DWORD payloadLen);

    // One buffer through the encryption object on the calling thread (outside
    // block payloads). False without an encryption object (logged) or on failure.
    bool RawEncrypt(const BYTE* src, DWORD length, BYTE* dest, DWORD* destLen);
    bool RawDecrypt(const BYTE* src, DWORD length, BYTE* dest, DWORD* destLen, DWORD encType, DWORD algorithm);

    DWORD WorkerCount() const { return m_dwWorkers; }
    CEncryptPro* EncryptObject() const { return m_pEnc.get(); }
    CMPR* CompressManager() const { return m_pCmpr.get(); }
    // The part lengths of a block of blockLen bytes cut for the given number
    // of workers (EncodeBlock uses one; older files hold a cut for their
    // writer's worker count), given the cipher block size (0: no encryption).
    // Parts of 0 bytes are not kept.
    static std::vector<DWORD> PartLengths(DWORD blockLen, DWORD workers, DWORD cipherBlockSize);

private:
    void Start(DWORD workers);
    void WorkerMain(EncCompressTask* slot);
    static void DoPart(EncCompressTask* slot);
    // Runs a decode batch on every worker and the calling thread (or on the
    // calling thread alone without workers) and waits until all its items are
    // done. Encode batches stay with the workers (StartEncodeBlocks).
    void RunBatch(EncCompressBatch* batch);
    void RunOnCaller(EncCompressBatch* batch);  // every item on the calling thread
    // RunBatch in two halves: hands the batch to the workers (false: there
    // are none), then waits for them. REQUIRES: m_callLock held.
    bool StartBatch(EncCompressBatch* batch);
    void FinishBatch();
    // Waits for the batch BeginEncodeBlocks left running, if any.
    // REQUIRES: m_callLock held.
    void EndRunningBatch();
    // The cipher of a raw call, once a running batch has ended; null after
    // the line (missing, traced under fn) when there is none.
    // REQUIRES: m_callLock held.
    CEncryptPro* CipherForRawCall(const char* fn, const char* missing);
    // BeginEncodeBlocks's work once it holds m_callLock: ends a running batch,
    // then leaves the new one running (EncodeBlocks waits for it at once).
    void StartEncodeBlocks(const BYTE* blocks, DWORD blockLen, DWORD count, BYTE* const* dests, DWORD* destLens,
                           bool* ok);
    // A worker's (or the caller's) share of a batch: items until none is left.
    void TakeBatchItems(EncCompressTask* slot, EncCompressBatch* batch);
    // DecodeBlock's work, with the scratch buffer of the decoding thread.
    DWORD DecodeOne(const BYTE* payload, BYTE* dest, DWORD* destLen, DWORD blockInfo, DWORD payloadLen,
                    std::vector<BYTE>* scratch);

    DWORD m_dwWorkers = 0;
    std::vector<std::unique_ptr<EncCompressTask>> m_slots;
    std::vector<std::thread> m_threads;
    // The done events: the parts still out, counted down by the workers.
    std::mutex m_doneMutex;
    std::condition_variable m_doneCv;
    DWORD m_dwPending = 0;

    std::unique_ptr<CEncryptPro> m_pEnc;
    std::unique_ptr<CMPR> m_pCmpr;
    // One caller at a time: an encode owns every slot until the last part is
    // done; decoding and configuration wait for it.
    std::mutex m_callLock;
    std::vector<BYTE> m_scratch;                  // decrypted part data while decoding
    DWORD m_dwBatchHelpers = 0;                   // the workers the batch of StartBatch was handed to
    std::unique_ptr<EncCompressBatch> m_running;  // the batch BeginEncodeBlocks left running
};
