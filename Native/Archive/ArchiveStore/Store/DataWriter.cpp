#include "Store/DataWriter.h"

#include <sched.h>

#include <algorithm>

#include "Store/DataManager.h"

namespace archive {

struct CDataWriter::Operation {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
    bool close = false;
};

struct CDataWriter::File {
    CCloudFileInfo cloud;
    std::wstring sourcePath;
    std::deque<Operation> queue;
    bool queued = false;  // in the ready list, or being run by a thread
    bool failed = false;  // a write failed: the later ones are not made, the close is
};

namespace {

// A few threads keep the chunks' compression off the archive's thread; more
// only wait on the plug-in's and the files layer's locks, the longer the
// busier the other processors are.
constexpr unsigned kMostThreads = 4;
// The most bytes of one file's queued writes made as one write: a few
// chunks, each compressed and encrypted on a thread of its own.
constexpr uint64_t kJoinedBytes = uint64_t{8} << 20;

unsigned ProcessorsOfProcess() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 2;
    const int n = CPU_COUNT(&set);
    return n < 2 ? 2u : std::min(static_cast<unsigned>(n), kMostThreads);
}

}  // namespace

CDataWriter::CDataWriter(unsigned threads, uint64_t boundBytes) : m_bound(boundBytes ? boundBytes : 1) {
    const unsigned n = threads ? threads : ProcessorsOfProcess();
    for (unsigned i = 0; i < n; ++i) m_threads.emplace_back([this] { Work(); });
}

CDataWriter::~CDataWriter() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_closing = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads) t.join();
}

std::shared_ptr<CDataWriter::File> CDataWriter::Open(const CCloudFileInfo& cloud, const std::wstring& sourcePath) {
    auto file = std::make_shared<File>();
    file->cloud = cloud;
    file->sourcePath = sourcePath;
    return file;
}

void CDataWriter::Write(const std::shared_ptr<File>& file, uint64_t offset, const uint8_t* data, uint64_t length) {
    Operation op;
    op.offset = offset;
    op.bytes.assign(data, data + length);
    std::unique_lock<std::mutex> hold(m_lock);
    // A write larger than the bound waits only for the queue to run dry.
    m_changed.wait(hold, [&] { return m_queuedBytes == 0 || m_queuedBytes + length <= m_bound; });
    m_queuedBytes += length;
    Queue(file, std::move(op));
}

void CDataWriter::Close(const std::shared_ptr<File>& file) {
    Operation op;
    op.close = true;
    std::lock_guard<std::mutex> hold(m_lock);
    Queue(file, std::move(op));
}

void CDataWriter::Queue(const std::shared_ptr<File>& file, Operation op) {
    file->queue.push_back(std::move(op));
    if (file->queued) return;
    file->queued = true;
    m_ready.push_back(file);
    m_wake.notify_one();
}

bool CDataWriter::Wait(const std::shared_ptr<File>& file) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [&] { return !file->queued; });
    return !file->failed;
}

void CDataWriter::Work() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_wake.wait(hold, [this] { return m_closing || !m_ready.empty(); });
        if (m_ready.empty()) return;
        std::shared_ptr<File> file = std::move(m_ready.front());
        m_ready.pop_front();
        // One thread runs a file's queue at a time, in its order.
        while (!file->queue.empty()) {
            Operation op = std::move(file->queue.front());
            file->queue.pop_front();
            // Writes queued back to back are made as one: the cloud then
            // compresses and stores their chunks side by side.
            std::vector<Operation> more;
            uint64_t bytes = op.bytes.size();
            while (!op.close && !file->queue.empty()) {
                const Operation& next = file->queue.front();
                const uint64_t end =
                    (more.empty() ? op.offset + op.bytes.size() : more.back().offset + more.back().bytes.size());
                if (next.close || next.offset != end || bytes + next.bytes.size() > kJoinedBytes) break;
                bytes += next.bytes.size();
                more.push_back(std::move(file->queue.front()));
                file->queue.pop_front();
            }
            hold.unlock();
            if (!more.empty()) {
                op.bytes.reserve(static_cast<size_t>(bytes));
                for (Operation& joined : more) {
                    op.bytes.insert(op.bytes.end(), joined.bytes.begin(), joined.bytes.end());
                    std::vector<uint8_t>().swap(joined.bytes);
                }
            }
            Run(*file, op);
            hold.lock();
            m_queuedBytes -= bytes;
            m_changed.notify_all();
        }
        file->queued = false;
        m_changed.notify_all();
    }
}

// Runs one operation; only this thread touches the file's handle meanwhile.
void CDataWriter::Run(File& file, Operation& op) {
    if (op.close) {
        if (CloseDataFile(file.cloud) != 0) file.failed = true;
        return;
    }
    if (file.failed) return;
    if (WriteDataFileAt(file.cloud, op.offset, op.bytes.data(), op.bytes.size(), file.sourcePath) != 0)
        file.failed = true;
}

}  // namespace archive
