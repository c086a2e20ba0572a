// Chunk jobs: every read or write of file data is cut into one ChunkJob per
// touched chunk; RunChunkJobs runs one batch of them and returns when all
// have ended. A batch's jobs run on a bounded set of worker threads of the
// batch (at most [VTQ_CONFIG] ChunkThreads of VTQConfig.ini, default the
// number of processors), started as jobs come and joined before the batch
// returns; a batch of one job runs on the caller's thread.
//
// Two batches of one file never work on the same chunk at once: a job starts
// only when its chunk is not in the file's busy-chunk set, and its number
// stays there until the batch's collector (CommitChunkJobs, CollectReadJobs)
// removes it. A batch takes its chunks in ascending order (a lower busy
// chunk holds back the higher ones), so overlapping batches never deadlock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "MetadataFormat/INodeMetadataFormat.h"

class CCrypto;
class CINodeMetadataChild_V1;
class CCountdownEvent;

struct ChunkJob {
    uint32_t ChunkNumber = 0;
    int32_t Offset = 0;         // where this job's bytes begin inside the chunk
    int32_t Length = 0;         // this job's bytes inside the chunk
    uint32_t StoredOffset = 0;  // DataOffset of the chunk's entry (else 0)
    int32_t StoredLength = 0;   // DataLength of the chunk's entry (else 0)
    uint32_t ResultOffset = 0;  // write: DataOffset to record
    int32_t ResultLength = 0;   // read: bytes delivered; write: DataLength to record
    uint8_t* Buffer = nullptr;  // read: the whole destination; write: this job's first byte
    uint64_t BufferOffset = 0;  // read: where this job's bytes go
    std::wstring ObjectName;
    // write: the object the chunk's entry named before a rewrite to another
    // name (empty when the rewrite stayed in place or the chunk is new).
    std::wstring ReplacedName;
    int32_t Error = 0;
    CINodeMetadataEntry_V1 Entry;
    CINodeMetadataChild_V1* Child = nullptr;
    CCrypto* Crypto = nullptr;
    uint64_t UploadedBytes = 0;
    uint64_t DownloadedBytes = 0;
    uint32_t UploadMs = 0;
    uint32_t DownloadMs = 0;
    int64_t StoredGrowth = 0;
    CCountdownEvent* Done = nullptr;
    // The chunk had an entry when the job started (its object existed).
    bool HadEntry = false;
};

using ChunkJobList = std::list<ChunkJob*>;

// The jobs of one read or write request: it owns them, List() hands them to
// the runner and the collectors in the order they were added.
class ChunkJobBatch {
public:
    ChunkJob* Add() {
        m_owned.push_back(std::make_unique<ChunkJob>());
        m_list.push_back(m_owned.back().get());
        return m_list.back();
    }
    ChunkJobList& List() { return m_list; }

private:
    std::list<std::unique_ptr<ChunkJob>> m_owned;
    ChunkJobList m_list;
};
// The job routine: runs one job and signals its Done latch as its last action.
using ChunkJobRoutine = unsigned (*)(void* job);

// A count-down latch: Wait returns once the count is 0.
class CCountdownEvent {
public:
    explicit CCountdownEvent(int32_t count);
    ~CCountdownEvent();
    CCountdownEvent(const CCountdownEvent&) = delete;
    CCountdownEvent& operator=(const CCountdownEvent&) = delete;

    void Add();
    void Signal();
    void Wait();
    int32_t Count() const { return m_counter->load(); }

private:
    std::mutex m_lock;
    std::condition_variable m_signalled;
    bool m_set = false;
    int32_t m_initialCount;
    // The live count in a 128-byte block of its own (a cache line to itself).
    std::unique_ptr<uint8_t[]> m_block;
    std::atomic<int32_t>* m_counter;
};

// The busy-chunk set of one file (lock A): chunk numbers with a job in
// flight. THREAD SAFETY: internally locked.
class CBusyChunkSet {
public:
    bool Contains(uint32_t chunk);
    void Remove(uint32_t chunk);
    size_t Size();

private:
    friend void RunChunkJobs(CBusyChunkSet&, ChunkJobRoutine, const ChunkJobList&);
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::set<uint32_t> m_chunks;
};

// Runs the batch (see the top of this file) over the file's busy-chunk set.
// Results come back in the jobs.
void RunChunkJobs(CBusyChunkSet& busy, ChunkJobRoutine routine, const ChunkJobList& jobs);

// The bound of a batch's worker threads (the setting, read once).
unsigned ChunkWorkerCount();
// Tests: the bound (0: the setting again).
void SetChunkWorkerCountForTests(unsigned n);
