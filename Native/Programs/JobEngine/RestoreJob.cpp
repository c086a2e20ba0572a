#include "RestoreJob.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Errors.h"
#include "Files.h"
#include "IoBuffer.h"
#include "Text.h"

namespace jobengine {

namespace {

// Writes the target behind the reads, on a thread of its own: buffers are
// handed over in disk order once their chunks matched their digests, and
// written in that order. Each range written is handed on to the kernel's
// write-out at once, so that the flush at the end finds little left to do.
// After a failed write nothing more is written; the failure is kept.
class CTargetWriter {
public:
    explicit CTargetWriter(plat::IFile& target) : m_target(target), m_thread(&CTargetWriter::Run, this) {}
    ~CTargetWriter() { Finish(); }
    CTargetWriter(const CTargetWriter&) = delete;
    CTargetWriter& operator=(const CTargetWriter&) = delete;

    // Queues len bytes of data for offset; data stays untouched until
    // Handed() - Written() no longer counts it (WaitUntilWritten).
    void Write(uint64_t offset, const BYTE* data, DWORD len) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_queue.push_back(Item{offset, data, len});
            ++m_handed;
        }
        m_work.notify_one();
    }
    // Waits until at most pending of the buffers handed over are not yet
    // written (or a write failed).
    void WaitUntilWritten(uint64_t pending) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_done.wait(guard, [&] { return m_error != 0 || m_handed - m_written <= pending; });
    }
    // Writes what was handed over and ends the thread; the first failure, or 0.
    DWORD Finish() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_ending = true;
        }
        m_work.notify_one();
        if (m_thread.joinable()) m_thread.join();
        return m_error;
    }
    DWORD Error() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_error;
    }
    uint64_t BytesWritten() const { return m_bytes.load(std::memory_order_relaxed); }

private:
    struct Item {
        uint64_t offset;
        const BYTE* data;
        DWORD len;
    };

    void Run() {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            m_work.wait(guard, [&] { return m_ending || !m_queue.empty(); });
            if (m_queue.empty()) return;
            const Item item = m_queue.front();
            m_queue.pop_front();
            DWORD rc = m_error;
            if (rc == 0) {
                guard.unlock();
                rc = plat::WriteAll(m_target, item.offset, item.data, item.len);
                if (rc == 0) {
                    m_target.StartWriteBack(item.offset, item.len);
                    m_bytes.fetch_add(item.len, std::memory_order_relaxed);
                }
                guard.lock();
            }
            if (rc && !m_error) m_error = rc;
            ++m_written;
            m_done.notify_all();
        }
    }

    plat::IFile& m_target;
    std::mutex m_lock;
    std::condition_variable m_work;  // a buffer was handed over, or the writer ends
    std::condition_variable m_done;  // a buffer was written (or failed)
    std::deque<Item> m_queue;
    uint64_t m_handed = 0;
    uint64_t m_written = 0;
    DWORD m_error = 0;
    bool m_ending = false;
    std::atomic<uint64_t> m_bytes{0};
    std::thread m_thread;  // last: starts once the rest is made
};

}  // namespace

DWORD RestoreSession(const CBlockStoreBinding& store, const JobOptions& o, DWORD number, int32_t lockKind,
                     const std::wstring& target, const ProgressFn& progress, RestoreReport* report,
                     std::string* error) {
    *report = RestoreReport{};
    report->session = number;
    const auto start = std::chrono::steady_clock::now();
    auto fail = [&](const char* step, DWORD code) {
        *error = plat::FormatA("%s failed (code 0x%08lX)", step, code);
        return code;
    };
    DigestMap map;
    DWORD rc = LoadDigestMap(
        plat::JoinPath(JobStateFolder(o.destination, o.source), plat::Format(L"S%010u.map", number)), &map);
    if (rc) return fail("reading the session's digest map", rc);
    report->diskSize = map.diskSize;

    CJobLock lock;
    if (o.keeper) {
        rc = LockSessionChain(o, lockKind, number, number, &lock, error);
        if (rc) return rc;
    }
    // A file target is made new; a device (which has a size of its own) is written in place.
    std::unique_ptr<plat::IFile> out;
    const bool device = target.rfind(L"/dev/", 0) == 0;
    rc = plat::Fs().Open(
        target, plat::OpenMode::ReadWrite(device ? plat::Disposition::OpenExisting : plat::Disposition::CreateAlways),
        &out);
    if (rc) return fail("opening the target", rc);

    IQxSession* session = nullptr;
    EncryptionRecord enc = o.encryption;
    rc = store.OpenSession(o.destination.c_str(), number, &session, enc.bytes);
    if (rc || !session) return fail("OpenSession", rc ? rc : ERROR_GEN_FAILURE);
    IQxVHD* vhd = nullptr;
    if (!session->OpenVHD(map.disk, &vhd, 0) || !vhd) {
        rc = ErrorOf(session);
        session->Release();
        return fail("opening the session's disk", rc ? rc : ERROR_GEN_FAILURE);
    }
    ULONGLONG pos = 0;
    const DWORD readSize = ReadSizeFor(map.chunkSize);
    auto lengthAt = [&](uint64_t off) { return static_cast<DWORD>(std::min<uint64_t>(readSize, map.diskSize - off)); };
    // Six buffers take turns: while one is read, the chunk digests of the one
    // read before are taken on a few threads, and the ones before that are
    // written to the target on a thread of its own, up to four behind, so that
    // a writer the host holds back (every processor busy, a write waiting for
    // the disk) does not stop the reads at once (with three, a restore on a
    // busy machine took about a sixth longer). A buffer goes to the target only once
    // every chunk of it matched its recorded digest, and the target is flushed
    // once, at the end.
    constexpr unsigned kBuffers = 6;
    std::vector<CIoBuffer> bufs;
    std::vector<std::vector<Digest>> digests;
    const size_t chunksPerBuffer = (readSize + map.chunkSize - 1) / map.chunkSize;
    for (unsigned k = 0; k < kBuffers; ++k) {
        bufs.emplace_back(readSize);
        digests.emplace_back(chunksPerBuffer);
    }
    uint64_t batches[kBuffers] = {};
    const unsigned hashThreads = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    CChunkDigester digester(hashThreads);
    CTargetWriter writer(*out);
    CThrottle throttle(o.throttleBytesPerSecond);

    // The buffer read at off: its digests are in and match (then it goes to
    // the target), or rc and *error say which chunk does not.
    auto check = [&](uint64_t off) -> DWORD {
        const unsigned slot = static_cast<unsigned>(off / readSize % kBuffers);
        const DWORD len = lengthAt(off);
        digester.WaitFor(batches[slot]);
        for (DWORD c = 0, i = 0; c < len; c += map.chunkSize, ++i) {
            if (digests[slot][i] != map.digests[(off + c) / map.chunkSize]) {
                *error = plat::FormatA("the chunk at %llu does not match its recorded digest",
                                       static_cast<unsigned long long>(off) + c);
                return ERROR_CRC;
            }
        }
        writer.Write(off, bufs[slot].data(), len);
        return 0;
    };

    rc = vhd->Seek(0, &pos, 0) ? ERROR_SUCCESS : ErrorOf(vhd);
    if (rc) fail("seeking in the session's disk", rc);
    uint64_t off = 0;
    for (uint64_t turn = 0; rc == ERROR_SUCCESS && off < map.diskSize; off += readSize, ++turn) {
        const unsigned slot = static_cast<unsigned>(turn % kBuffers);
        const DWORD len = lengthAt(off);
        // The buffer read into now was handed to the writer kBuffers - 1 turns
        // ago; those handed over since may still be on their way.
        writer.WaitUntilWritten(kBuffers - 2);
        if ((rc = writer.Error())) break;
        DWORD got = 0;
        if (!vhd->Read(bufs[slot].data(), len, &got) || got != len) {
            rc = got != len && ErrorOf(vhd) == 0 ? ERROR_HANDLE_EOF : ErrorOf(vhd);
            if (rc == 0) rc = ERROR_READ_FAULT;
            fail("reading the session's disk", rc);
            break;
        }
        batches[slot] = digester.Start(bufs[slot].data(), len, map.chunkSize, digests[slot].data());
        if (turn > 0 && (rc = check(off - readSize))) break;
        if (progress) progress("restore", writer.BytesWritten(), map.diskSize);
        throttle.Pace(off + len, o.cancelled);
        if (o.cancelled && o.cancelled()) {
            rc = ERROR_CANCELLED;
            *error = "the job was canceled";
            break;
        }
    }
    // The last buffer read is checked and handed over after the loop.
    if (rc == ERROR_SUCCESS && map.diskSize > 0) rc = check((map.diskSize - 1) / readSize * readSize);
    // Every buffer handed over is written before the buffers go away; the
    // digests still being taken end with the digester.
    digester.Wait();
    const DWORD written = writer.Finish();
    report->bytesWritten = writer.BytesWritten();
    vhd->Release();
    session->Release();
    // A failed write comes before anything that stopped the reads: it is of
    // an earlier part of the disk.
    if (written) {
        rc = written;
        fail("writing the target", rc);
    }
    if (rc == ERROR_SUCCESS) {
        if (progress) progress("restore", report->bytesWritten, map.diskSize);
        if ((rc = out->Sync())) fail("flushing the target", rc);
    }
    report->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return rc;
}

}  // namespace jobengine
