// Data files written behind the archive (CDataWriter). With group commits,
// the chunk writes of each archived file's data file and its close run, in
// their order, on a thread of the writer while the archive goes on with the
// next files, so that the chunks of many files are compressed, encrypted and
// stored at once. The group's commit waits for every write of its files
// (Wait) before the cloud is flushed and a master lists a version: a version
// is listed only once its data file is whole and durable, as when its writes
// ran on the archive's thread, and one whose writes failed is not listed.
// The bytes queued and not yet written are bounded: Write waits while they
// would pass the bound.
// THREAD SAFETY: internally locked; the writes of one file are queued by one
// thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Session/CloudSession.h"

namespace archive {

class CDataWriter {
public:
    // The queued writes of one open data file.
    struct File;

    // threads 0: one per processor of the process's set, 2 to 4.
    explicit CDataWriter(unsigned threads = 0, uint64_t boundBytes = uint64_t{64} << 20);
    ~CDataWriter();  // every queued write runs first
    CDataWriter(const CDataWriter&) = delete;
    CDataWriter& operator=(const CDataWriter&) = delete;

    // The queue of an open data file: its handle, its parameters (for the
    // seeks) and the source file it holds (for the error reports).
    std::shared_ptr<File> Open(const CCloudFileInfo& file, const std::wstring& sourcePath);
    // Queues a copy of the bytes, to be written at offset.
    void Write(const std::shared_ptr<File>& file, uint64_t offset, const uint8_t* data, uint64_t length);
    // Queues the close of the file's handle: its last operation.
    void Close(const std::shared_ptr<File>& file);
    // Waits until every queued operation of the file ran; false when one failed.
    bool Wait(const std::shared_ptr<File>& file);

private:
    struct Operation;
    // Appends op to the file's queue and readies the file (m_lock held).
    void Queue(const std::shared_ptr<File>& file, Operation op);
    void Work();
    void Run(File& file, Operation& op);

    std::mutex m_lock;
    std::condition_variable m_wake;     // a file has work, or the writer ends
    std::condition_variable m_changed;  // room in the bound, or a file's queue ran
    std::deque<std::shared_ptr<File>> m_ready;
    std::vector<std::thread> m_threads;
    uint64_t m_queuedBytes = 0;
    const uint64_t m_bound;
    bool m_closing = false;
};

}  // namespace archive
