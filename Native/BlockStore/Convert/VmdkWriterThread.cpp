#include "Convert/VmdkWriterThread.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "Convert/ConversionLog.h"
#include "Convert/VmdkStreamLib.h"
#include "Time.h"

namespace {

constexpr DWORD kDataWaitMs = 300000;
constexpr DWORD kMaxRetries = 3;
constexpr uint32_t kCodeReconnect = 13;
constexpr uint32_t kCodeFail = 1;

// Texts of the two members: most lines carry the member's prefix; a few keep the plain ones.
struct WriterTexts {
    const wchar_t* prefix;
    const wchar_t* beginSector;  // the begin sector line
    // Every failure exit raises the stop flag; a failed second half is 1.
    bool stopOnEveryFailure = false;
};

std::wstring T(const WriterTexts& t, const wchar_t* rest) { return std::wstring(t.prefix) + rest; }

// Gives count slots from writerIndex on back to the reader.
void Release(BlockRing& ring, uint32_t count) {
    ring.hMutex->Wait(INFINITE);
    for (uint32_t i = 0; i < count; ++i) {
        ring.slots[ring.writerIndex].state = conv::kSlotFree;
        ring.writerIndex = (ring.writerIndex + 1) % ring.slotCount;
    }
    ring.hMutex->Release();
    ring.hSlotFree->Set();
}

// How many full slots from writerIndex on go out in one write (under the
// ring's mutex; the slot at writerIndex is full): those that follow each other
// both on the disk and in the ring's memory (not across the ring's end, each
// before the last a whole block), at most maxBytes of them (at least the
// first slot), ending with the one that reaches sectorsLeft. *runBytes gets
// the bytes of the run.
uint32_t SlotRun(const BlockRing& ring, uint64_t maxBytes, uint64_t sectorsLeft, uint64_t* runBytes) {
    const uint32_t blockBytes = ring.sectorsPerBlock * conv::kSectorBytes;
    const BlockSlot* s = ring.slots + ring.writerIndex;
    uint64_t bytes = s[0].byteCount;
    uint32_t n = 1;
    while (ring.writerIndex + n < ring.slotCount && bytes / conv::kSectorBytes < sectorsLeft) {
        const BlockSlot& prev = s[n - 1];
        const BlockSlot& next = s[n];
        if (next.state != conv::kSlotFull || prev.byteCount != blockBytes ||
            next.startSector != prev.startSector + ring.sectorsPerBlock || bytes + next.byteCount > maxBytes)
            break;
        bytes += next.byteCount;
        ++n;
    }
    *runBytes = bytes;
    return n;
}

void RunWriter(VmdkWriterJob* job, const WriterTexts& t) {
    ConversionLog& log = ConversionLog::Instance();
    BlockRing& ring = job->ring;
    ConversionProgress& p = *job->progress;
    const VmdkStreamFunctions& vmdk = *job->vmdk;
    DWORD retries = 0, writeMs = 0;
    uint64_t sectorsPassed = 0;
    const uint64_t blockLimit = job->vmdkBlockSize / conv::kSectorBytes * conv::kSectorBytes;
    auto ended = [&] { return job->endRequest && job->endRequest->Wait(0) == WAIT_OBJECT_0; };
    auto pause = [&](DWORD ms) {
        if (job->endRequest)
            job->endRequest->Wait(ms);
        else
            Sleep(ms);
    };

    log.Info(T(t, L"Early Block index is %I64d").c_str(), p.earlyBlockIndex.load());
    log.Info(T(t, L"Total sectors written already is %I64u").c_str(), p.sectorsWrittenAlready.load());
    log.Info(T(t, L"Total valid sectors in disk is %I64u").c_str(), p.totalValidSectors);
    for (;;) {
        if (job->reader->isStopFlagSet() || ended()) {
            log.Info(T(t, L"Thread failure signal triggered, cleanup operation will start now").c_str());
            log.Info(L"VMDKWriterThread::Total sectors written %lu and time taken is %lu ms",
                     static_cast<DWORD>(sectorsPassed), writeMs);
            job->vddkErrorCode = 0;
            log.Info(L"VMDKWriterThread::write operation cleanup operation completed");
            return;
        }
        const uint64_t written = p.sectorsWrittenAlready.load();
        ring.hMutex->Wait(INFINITE);
        const bool full = ring.writerIndex < ring.slotCount && ring.slots[ring.writerIndex].state == conv::kSlotFull;
        BlockSlot* slot = full ? &ring.slots[ring.writerIndex] : nullptr;
        // Full slots that follow each other go out together, up to the
        // largest write the transport takes whole.
        uint64_t length = 0;
        const uint32_t run = slot ? SlotRun(ring, std::max<uint64_t>(blockLimit, slot->byteCount),
                                            p.totalValidSectors - written, &length)
                                  : 0;
        const BlockSlot* last = slot ? slot + (run - 1) : nullptr;
        ring.hMutex->Release();
        if (!slot) {
            if (log.DebugEnabled())
                log.Debug(T(t, L"Buffer not available, waiting for hVMDKBufferAvailEvent signal.\n").c_str());
            const DWORD start = GetTickCount();
            ring.hDataReady->Wait(kDataWaitMs);
            if (log.DebugEnabled()) log.Debug(T(t, L"Wait Time is %u \n").c_str(), GetTickCount() - start);
            continue;
        }
        const uint64_t startSector = slot->startSector;
        if (length / conv::kSectorBytes + written > p.totalValidSectors) {
            log.Info(t.beginSector, startSector);
            log.Info(T(t, L"Block not full, may be last block").c_str());
            length = (p.totalValidSectors - written) * conv::kSectorBytes;
            log.Info(T(t, L"dwsize is %ld").c_str(), static_cast<DWORD>(length));
        }
        if (length < conv::kSectorBytes || !slot->data) {
            log.Info(T(t, L"Total sectors written early is %I64u").c_str(), written);
            log.Info(t.beginSector, startSector);
            if (!slot->data) {
                log.Error(T(t, L"Invalid data buffer inside VMDK writer thread").c_str());
            } else {
                log.Error(T(t, L"Size of the data buffer is less then VMDK sector size").c_str());
                Release(ring, run);
            }
            job->vddkErrorCode = kCodeFail;
            if (t.stopOnEveryFailure) {
                job->reader->setStopFlag();
                log.Info(T(t, L"Thread Exit flag set").c_str());
            }
            return;
        }
        const char* data = slot->data;
        const uint64_t n = length / conv::kSectorBytes;
        const bool split = job->advancedTransport == 1 && n * conv::kSectorBytes > blockLimit;
        auto timedWrite = [&](uint64_t first, uint64_t count, const char* from) {
            const DWORD start = GetTickCount();
            const uint64_t r = vmdk.write(job->vmdkHandle, first, count, from);
            writeMs += GetTickCount() - start;
            sectorsPassed += count;
            return r;
        };
        uint64_t r = split ? timedWrite(startSector, n / 2, data) : timedWrite(startSector, n, data);
        bool failed = false, rewritten = false;
        uint64_t failing = 0;
        while (r != 0) {
            const uint32_t code = static_cast<uint32_t>(r & 0xFFFF);
            if (code == kCodeReconnect) {
                job->vddkErrorCode = kCodeReconnect;
                log.Error(T(t, L"Return value set to %u").c_str(), kCodeReconnect);
                failed = true;
                failing = r;
                break;
            }
            // A first failure is retried only for code 1 over NBD; later ones
            // of any code until three retries were made in the thread's life.
            const bool retry = (code == kCodeFail && job->advancedTransport != 1 && retries < kMaxRetries) ||
                               retries == 1 || retries == 2;
            job->vddkErrorCode = code;
            if (!retry) {
                failed = true;
                failing = r;
                break;
            }
            log.Error(T(t, L"VMDK write error code %I64u").c_str(), uint64_t{code});
            log.Error(T(t, L"VMDK write error message - %s").c_str(), vmdk.ErrorText(r).c_str());
            ++retries;
            log.Info(L"VMDKWriterThread::Retry count is %d", retries);
            pause(job->retryPauseMs);
            log.Info(L"VMDKWriterThread::Retrying VMDK Write ...");
            if (ended()) break;
            // The whole slot again, unsplit: there is no second half after it.
            rewritten = true;
            r = timedWrite(startSector, n, data);
        }
        if (!failed && r != 0) {
            // Ended while pausing between retries.
            continue;
        }
        if (!failed && split && !rewritten) {
            log.Debug(T(t, L"VMDK SAN mode uncompressed Nox conversion split write").c_str());
            const uint64_t r2 = timedWrite(startSector + n / 2, n - n / 2, data + (n / 2) * conv::kSectorBytes);
            if (r2 != 0) {
                const uint32_t code = static_cast<uint32_t>(r2 & 0xFFFF);
                job->vddkErrorCode = code == kCodeReconnect ? kCodeReconnect : t.stopOnEveryFailure ? kCodeFail : code;
                if (code == kCodeReconnect) log.Error(T(t, L"Return value set to %u").c_str(), kCodeReconnect);
                failed = true;
                failing = r2;
            }
        }
        if (failed) {
            if (t.stopOnEveryFailure) {
                log.Info(T(t, L"HartFile block last index update %I64d").c_str(), p.earlyBlockIndex.load());
                log.Info(T(t, L"Total sectors written till now is %I64u").c_str(), p.sectorsWrittenAlready.load());
            } else {
                log.Info(T(t, L"Total sectors written early is %I64u").c_str(), p.sectorsWrittenAlready.load());
            }
            log.Info(t.beginSector, startSector);
            log.Error(T(t, L"VMDK write error code %I64u").c_str(), failing & 0xFFFF);
            log.Error(T(t, L"VMDK write error message - %s").c_str(), vmdk.ErrorText(failing).c_str());
            Release(ring, run);
            job->reader->setStopFlag();
            if (t.stopOnEveryFailure) log.Info(T(t, L"Thread Exit flag set").c_str());
            return;
        }
        uint64_t now = 0;
        {
            std::lock_guard<std::mutex> hold(p.pairLock);
            p.earlyBlockIndex.store(static_cast<int64_t>(last->startSector / ring.sectorsPerBlock));
            now = p.sectorsWrittenAlready.load() + n;
            if (now > p.totalValidSectors) now = p.totalValidSectors;
            p.sectorsWrittenAlready.store(now);
        }
        if (log.DebugEnabled()) {
            log.Debug(T(t, L"HartFile block index update %I64d").c_str(), p.earlyBlockIndex.load());
            log.Debug(T(t, L"Total sectors written is %I64u").c_str(), now);
        }
        Release(ring, run);
        if (now == p.totalValidSectors) {
            log.Info(t.beginSector, startSector);
            log.Info(T(t, L"Total sectors written is %I64u").c_str(), now);
            log.Info(L"VMDKWriterThread::Total sectors written %lu and time taken is %lu ms",
                     static_cast<DWORD>(sectorsPassed), writeMs);
            job->vddkErrorCode = 0;
            log.Info(L"VMDKWriterThread::write operation completed, entering sleep state");
            // Rest until the entry ends the thread; hold nothing meanwhile.
            while (!ended()) pause(INFINITE);
            return;
        }
    }
}

}  // namespace

void VMDKWriterThread(VmdkWriterJob* job) {
    RunWriter(job, WriterTexts{L"VMDKWriterThread::", L"VMDKWriterThread::vmdkbeginSector %I64u"});
}

void VMDKWriterThread_VSphere(VmdkWriterJob* job) {
    RunWriter(job,
              WriterTexts{L"VMDKWriterThread_VSphere::", L"VMDKWriterThread_VSphere::vmdkbeginSector is %I64u", true});
}

void VMDKWriterThread_SCPY(VmdkWriterJob* job) {
    RunWriter(job, WriterTexts{L"VMDKWriterThread_SCPY::", L"VMDKWriterThread_SCPY::BeginSector is %I64u"});
}
