// What a VMDK conversion's entry builds and hands to its reader and writer
// threads: the block ring between them, the progress record both
// share (also the heartbeat file's layout), and one parameter block per thread.
//
// Slot states move 2 (free) -> 3 (being filled, reader) -> 1 (full) -> 2
// (written, writer). A slot's state and byte count and both indices change
// only under hMutex; the data of a slot in state 3 belongs to the reader and
// of a slot in state 1 to the writer, so block data is copied without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "KernelObjects.h"

class replicationInterface;
class replicationInterface_SCPY;

namespace conv {

constexpr uint32_t kSlotFull = 1;
constexpr uint32_t kSlotFree = 2;
constexpr uint32_t kSlotFilling = 3;
// The ring holds about kRingBytes of blocks, at least kRingMinSlots and at
// most kRingMaxSlots of them: the reader runs that far ahead of the writer, so
// that on a busy machine each thread works in long stretches instead of
// waking the other for every block.
constexpr uint32_t kRingMinSlots = 3;
constexpr uint32_t kRingMaxSlots = 128;
constexpr uint64_t kRingBytes = 8u << 20;
constexpr uint32_t RingSlotsFor(uint64_t blockBytes) {
    const uint64_t n = blockBytes == 0 ? kRingMinSlots : kRingBytes / blockBytes;
    return n < kRingMinSlots ? kRingMinSlots : n > kRingMaxSlots ? kRingMaxSlots : static_cast<uint32_t>(n);
}
constexpr uint32_t kSectorBytes = 512;
// The reader wakes the writer once it has filled about this much of the ring
// (and before it waits for a free slot or for the end), not for every block:
// the writer then finds a stretch of full slots and writes it in few calls.
constexpr uint64_t kRingWakeBytes = 1u << 20;

// The engine codes a conversion's entry sets before it gives up (the
// reader's block's noxErrorCode, the status record); kEngineOther is also the
// reader thread's result for every end it has no code of its own for.
enum EngineCode : uint32_t {
    kEngineBackupInfo = 10001,        // BackupInfo.XML could not be read
    kEngineOpenUncompressed = 10002,  // the uncompressed session disk did not open
    kEngineOpenEncrypted = 10003,     // the compressed encrypted session disk did not open
    kEngineOpenCompressed = 10004,    // the compressed session disk did not open
    kEnginePassword = 10010,          // the key store gave no session password
    kEngineSmartCopyInit = 10023,     // the smart-copy object could not be set up
    kEngineOther = 10025,             // every other end: bad argument, library, thread, time-out
};

// The stop flag shared by reader, writer and entry. The conversion's reader
// interface holds one; the threads reach it through this small interface so
// the same writer serves every kind of reader.
class IStopFlag {
public:
    virtual ~IStopFlag() = default;
    virtual void setStopFlag() = 0;
    virtual bool isStopFlagSet() = 0;
};

}  // namespace conv

struct BlockSlot {
    uint32_t state = conv::kSlotFree;
    uint32_t byteCount = 0;
    uint64_t startSector = 0;
    char* data = nullptr;
};

// Copied by value into both threads' blocks: the copies share the slots, the
// buffers and the three kernel objects; each thread advances only its own index.
struct BlockRing {
    uint32_t readerIndex = 0;
    uint32_t writerIndex = 0;
    uint32_t sectorsPerBlock = 0;
    uint32_t slotCount = 0;
    BlockSlot* slots = nullptr;
    char* buffers = nullptr;
    std::shared_ptr<plat::NamedMutex> hMutex;
    std::shared_ptr<plat::NamedEvent> hDataReady;
    std::shared_ptr<plat::NamedEvent> hSlotFree;
};

// The progress record, shared by the reader and the writer and stored byte
// for byte as the heartbeat file (1,048 bytes, little-endian).
struct ConversionProgress {
    char diskUrl[1024] = {};                         // the target disk URL, zero-terminated, cut to 1,023 bytes
    std::atomic<int64_t> earlyBlockIndex{0};         // block at which the writer stands (written last)
    std::atomic<uint64_t> sectorsWrittenAlready{0};  // sectors written to the target so far
    uint64_t totalValidSectors = 0;                  // sectors the job copies in all
    // Held while the writer moves the block and the count on together and
    // while the heartbeat takes them: a stored pair always belongs together.
    mutable std::mutex pairLock;
};

namespace conv {
// The heartbeat file's form of the progress record.
constexpr size_t kProgressBytes = 1048;
constexpr size_t kProgressUrl = 0, kProgressBlock = 1024, kProgressWritten = 1032, kProgressTotal = 1040;
// The record's bytes as the heartbeat file holds them.
void StoreProgress(const ConversionProgress& p, unsigned char (&out)[kProgressBytes]);
// The three numbers and the URL of a heartbeat file's bytes.
struct StoredProgress {
    char diskUrl[1024] = {};
    int64_t earlyBlockIndex = 0;
    uint64_t sectorsWrittenAlready = 0;
    uint64_t totalValidSectors = 0;
};
StoredProgress LoadProgress(const unsigned char (&in)[kProgressBytes]);
// The shorter record of a conversion into a disk its caller opened: block,
// written and total only (24 bytes, little-endian), never read back.
constexpr size_t kSphereProgressBytes = 24;
constexpr size_t kSphereBlock = 0, kSphereWritten = 8, kSphereTotal = 16;
static_assert(kSphereTotal + 8 == kSphereProgressBytes);
void StoreSphereProgress(const ConversionProgress& p, unsigned char (&out)[kSphereProgressBytes]);
}  // namespace conv

struct VhdReaderJob {
    BlockRing ring;
    const std::wstring* sourcePath = nullptr;
    replicationInterface* reader = nullptr;
    uint32_t uncompressedSource = 0;  // 1: a VHD chain, 0: a native image chain
    wchar_t jobId[260] = {};
    ConversionProgress* progress = nullptr;
    uint32_t noxErrorCode = 0;
    uint32_t diskSignatureOnly = 0;
    wchar_t vmMoref[260] = {};
};

struct ScpyReaderJob {
    BlockRing ring;
    const std::wstring* beginPath = nullptr;
    const std::wstring* endPath = nullptr;
    replicationInterface_SCPY* reader = nullptr;
    wchar_t jobId[260] = {};
    ConversionProgress* progress = nullptr;
    uint32_t noxErrorCode = 0;
    wchar_t vmMoref[260] = {};
};

struct VmdkStreamFunctions;

struct VmdkWriterJob {
    BlockRing ring;
    uint64_t vmdkHandle = ~uint64_t{0};
    ConversionProgress* progress = nullptr;
    uint32_t vddkErrorCode = 0;
    uint32_t advancedTransport = 0;
    uint32_t vmdkBlockSize = 0;
    conv::IStopFlag* reader = nullptr;  // the stop-flag owner: the job's reader
    // The job's own binding of the VMDK writer library (each job loads it).
    const VmdkStreamFunctions* vmdk = nullptr;
    // Set by the entry to end the thread: it wakes the writer from its retry
    // pause and from the rest it takes once everything is written.
    plat::NamedEvent* endRequest = nullptr;
    uint32_t retryPauseMs = 60000;
};
