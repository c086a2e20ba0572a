/*
 * Converts one disk with a reader thread that fills a ring of block buffers and a writer thread
 * that empties it into a VMDK through a library loaded at run time; a watchdog thread may follow
 * the shared status record. RunConversionJob opens the target unless the caller brings an open
 * one, starts the threads and waits for the first to end. It then stops the others through the
 * stop flag and events and joins them, and only after that releases reader, target and ring. The
 * threads' two error codes decide the result. The smaller functions prepare strings and logging.
 */
#include "Convert/ConversionJob.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Convert/ConversionLog.h"
#include "Convert/ConversionStatus.h"
#include "Convert/VmdkStreamLib.h"
#include "Helpers/StorePaths.h"
#include "IReplication.h"
#include "Readers/ReaderIterators.h"
#include "Text.h"
#include "Time.h"

namespace {

// Nine days: 9 * 86400 * 1000 ms.
constexpr DWORD kWaitAllMs = 777600000;
constexpr DWORD kWriterStartMs = 1000;
constexpr DWORD kWriterGraceMs = 1000;
constexpr DWORD kCancelWriterMs = 360000;
// A caller's disk: the wait in slices, the cancel flag looked at after each.
constexpr DWORD kSliceMs = 3000;
// 259200 slices of 3000 ms make 777600000 ms, the same limit as kWaitAllMs.
constexpr uint32_t kSlices = 259200;

// Up to three threads of a job; the entry waits for the first to end.
class JobThreads {
public:
    // Destroying a std::thread that is still joinable ends the program. The join has no time
    // limit, so each thread must have been asked to end before this object goes out of scope.
    ~JobThreads() { JoinAll(); }
    void Start(int index, std::function<void()> fn) {
        // The thread uses this object's lock and flags after fn returns. That holds because the
        // destructor joins before any member is destroyed.
        threads_[index] = std::thread([this, index, fn = std::move(fn)] {
            fn();
            std::lock_guard<std::mutex> hold(lock_);
            ended_[index] = true;
            // Set once: threads that end later leave it alone, so WaitFirst keeps giving the same
            // index.
            if (first_ < 0) first_ = index;
            cv_.notify_all();
        });
    }
    // The index of the first thread to end, or -1 after timeoutMs.
    int WaitFirst(DWORD timeoutMs) {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate covers a thread that ended before the wait began, as well as spurious
        // wake-ups.
        cv_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return first_ >= 0; });
        return first_;
    }
    bool WaitEnd(int index, DWORD timeoutMs) {
        std::unique_lock<std::mutex> hold(lock_);
        return cv_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return ended_[index]; });
    }
    // Does nothing for a thread that was never started or is already joined. RunConversionJob
    // relies on this when it runs without a watchdog or joins the same index twice.
    void Join(int index) {
        if (threads_[index].joinable()) threads_[index].join();
    }
    void JoinAll() {
        for (int i = 0; i < 3; ++i) Join(i);
    }

private:
    std::thread threads_[3];
    bool ended_[3] = {false, false, false};
    int first_ = -1;
    std::mutex lock_;
    std::condition_variable cv_;
};

// Also matches longer names: "nbdssl" starts with "nbd" and so counts as NBD.
bool StartsNoCase(const std::wstring& text, const wchar_t* prefix) {
    const size_t n = std::wcslen(prefix);
    return text.size() >= n && plat::EqualsNoCase(text.substr(0, n), prefix);
}

}  // namespace

// Keeps at most capacity - 1 bytes, leaving room for a terminator in a buffer of that size. The
// limit counts UTF-8 bytes, not characters, and capacity must be at least 1.
std::string NarrowCopy(const std::wstring& text, size_t capacity) {
    std::string s = plat::ToUtf8(text);
    if (s.size() > capacity - 1) s.resize(capacity - 1);
    return s;
}

// Longer text is cut at 259 characters so that the terminator fits; what follows the terminator in
// the array is left as it was.
void CopyWide260(wchar_t (&to)[260], const std::wstring& from) {
    const size_t n = std::min<size_t>(from.size(), 259);
    std::wmemcpy(to, from.c_str(), n);
    to[n] = L'\0';
}

// Names the log after the disk's file and its parent folder, so equal file names in different
// folders of the same tree stay apart: "D:\Jobs\VM1\disk.Nox" becomes "VM1_disk" followed by the
// replacement text and ".log".
void OpenDiskLog(const std::wstring& diskPath, const wchar_t* replacement, const wchar_t* prefix) {
    ConversionLog& log = ConversionLog::Instance();
    std::wstring folder;
    if (GetInstallRoot(folder) == ERROR_SUCCESS) folder += L"Logs";
    CreateDirectoryTree(folder);
    std::wstring name = diskPath;
    const size_t last = name.find_last_of(L'\\');
    if (last != std::wstring::npos) {
        // A separator at index 0 has nothing before it, and last - 1 would wrap round to a search
        // of the whole name.
        const size_t before = last == 0 ? std::wstring::npos : name.find_last_of(L'\\', last - 1);
        name = name.substr(before == std::wstring::npos ? 0 : before + 1);
        // The cut above left exactly one backslash, so none remains after this.
        name[name.find_last_of(L'\\')] = L'_';
    }
    // The name becomes one component of the log folder.
    std::replace(name.begin(), name.end(), L'/', L'_');
    // Case-sensitive, and the first match is replaced even if it is not at the end of the name.
    const size_t nox = name.find(L".Nox");
    if (nox != std::wstring::npos) name.replace(nox, 4, replacement);
    const std::wstring logPath = plat::Format(L"%s\\%s.log", folder.c_str(), name.c_str());
    log.Info((std::wstring(prefix) + L"log File name is %s").c_str(), logPath.c_str());
    (void)log.Open(logPath);
}

void RouteIteratorLines() {
    // The line goes in as an argument of "%s", not as the format, so percent signs in it are
    // printed as they are. The lambda captures nothing and does not depend on this call's locals.
    SetReplicationLogSink([](ReplicationLogLevel level, const std::wstring& line) {
        ConversionLog& l = ConversionLog::Instance();
        switch (level) {
            case ReplicationLogLevel::Error:
                l.Error(L"%s", line.c_str());
                break;
            case ReplicationLogLevel::Warn:
                l.Warn(L"%s", line.c_str());
                break;
            case ReplicationLogLevel::Info:
                l.Info(L"%s", line.c_str());
                break;
            case ReplicationLogLevel::Debug:
                l.Debug(L"%s", line.c_str());
                break;
        }
    });
}

// Results: 0 done, 1 failed, 2 cancelled, 3 done over hotadd, 4 failed over hotadd, 13 when the
// transport does not match, an advanced open fails or the writer reports 13. A caller's disk gives
// 0, 1 or 13 once the threads have run, never 2, 3 or 4.
DWORD RunConversionJob(ConversionJobParts& job) {
    ConversionLog& log = ConversionLog::Instance();
    // The prefix becomes part of a format string, so it must not contain a percent sign.
    auto T = [&](const wchar_t* rest) { return std::wstring(job.prefix) + rest; };
    // A code of 0 leaves its out value untouched, so callers see what they stored there before.
    // The shared memory gets both codes, zero or not.
    auto report = [&](uint64_t vddk, uint64_t nox) {
        if (job.vddkOut && vddk) *job.vddkOut = static_cast<uint32_t>(vddk);
        if (job.noxOut && nox) *job.noxOut = static_cast<uint32_t>(nox);
        if (job.report) setShrdMem(job.sharedMemory, vddk, nox);
    };
    const uint32_t blockBytes = job.sectorsPerBlock * conv::kSectorBytes;
    // The writer library.
    plat::Library library;
    // The function pointers are valid only while library is loaded. Both are declared ahead of the
    // threads and so outlive them.
    VmdkStreamFunctions vmdk;
    std::string missing;
    const std::wstring libPath = VmdkStreamPath();
    if (const DWORD rc = LoadVmdkStream(libPath, &library, &vmdk, &missing)) {
        if (rc == ERROR_PROC_NOT_FOUND)
            log.Error(T(L"GetProcAddress %S failed in %s.").c_str(), missing.c_str(), libPath.c_str());
        log.Error(T(L"LoadLibrary %s failed, rc=%d.").c_str(), libPath.c_str(), rc);
        report(0, conv::kEngineOther);
        // Each way out of this function calls releaseReader exactly once; a new early return has
        // to do the same.
        job.releaseReader();
        return 1;
    }
    log.Info(T(L"Successfully loaded %s").c_str(), libPath.c_str());
    void* connection = nullptr;
    uint64_t handle = kVmdkNoHandle;
    auto cleanup = [&] {
        const uint64_t c =
            vmdk.cleanup(job.moref.c_str(), job.host.c_str(), job.user.c_str(), job.password.c_str(), job.vddkport);
        // The low 16 bits of a library result carry the error code: 0x3000D would be reported as
        // 13. A failed cleanup is logged and does not change the job's result.
        if (c & 0xFFFF)
            log.Error(T(L"pfnRAVEVeCleanup failed with VDDK error message %s and error code %I64u").c_str(),
                      vmdk.ErrorText(c).c_str(), c & 0xFFFF);
    };
    // What this job opened of the library, given back (a caller's disk stays open).
    auto closeTarget = [&](bool log_) {
        if (job.callerDisk) return;
        vmdk.close(handle);
        if (log_) log.Info(T(L"Closed the VMDK Handle").c_str());
        vmdk.disconnect(connection);
        if (log_) log.Info(T(L"Disconnected the VM Snapshot Handle").c_str());
        cleanup();
        vmdk.exit(1);
    };
    if (job.callerDisk) {
        handle = job.callerHandle;
    } else {
        // Initialise.
        uint64_t r = vmdk.init(&LogVmdkStreamMessage);
        if (r & 0xFFFF) {
            report(r & 0xFFFF, 0);
            log.Error(T(L"Failed to Initialize VmdkStream.").c_str());
            log.Error(T(L"pfnRAVEVeLibInit failed Error: %s.").c_str(), vmdk.ErrorText(r).c_str());
            log.Info(T(L"Freed %s library").c_str(), libPath.c_str());
            job.releaseReader();
            return 1;
        }
        log.Info(T(L"RAVEVeLibInit call succeeded").c_str());
        // Connect.
        log.Info(job.advanced ? L"Attempting to go through advanced transport Mode."
                              : L"Attempting to go through NBD transport Mode.");
        r = vmdk.connect(job.moref.c_str(), job.host.c_str(), job.user.c_str(), job.password.c_str(), job.vddkport,
                         job.advanced ? job.snapshot.c_str() : nullptr, 0, &connection);
        if (r & 0xFFFF) {
            report(r & 0xFFFF, 0);
            log.Error(T(L"Failed to connect to ESX server.").c_str());
            log.Error(T(L"pfnConnectVMDK failed Error: %s.").c_str(), vmdk.ErrorText(r).c_str());
            // There is no connection to give back yet, only the initialised library.
            vmdk.exit(1);
            job.releaseReader();
            return 1;
        }
        // The target disk.
        r = vmdk.open(connection, job.diskUrl.c_str(), &handle);
        // handle starts out as kVmdkNoHandle, so an open that reports no error but delivers no
        // handle counts as failed too.
        if (handle == kVmdkNoHandle || (r & 0xFFFF)) {
            report(r & 0xFFFF, 0);
            log.Error(T(L"OpenVMDKFileA failed with VDDK error message %s and error code %I64u").c_str(),
                      vmdk.ErrorText(r).c_str(), r & 0xFFFF);
            vmdk.disconnect(connection);
            cleanup();
            vmdk.exit(1);
            job.releaseReader();
            // 13 is also the result of the transport mismatch below, whose log line speaks of
            // falling back to NBD.
            return job.advanced && !job.signatureOnly ? 13 : 1;
        }
    }
    // The transport.
    std::wstring transport;
    wchar_t* text = nullptr;
    vmdk.transport(handle, &text);
    if (text && *text) {
        transport = text;
        log.Info((std::wstring(job.prefix).substr(0, std::wcslen(job.prefix) - 1) + L" Transport Used is: %s.").c_str(),
                 transport.c_str());
    }
    // The text belongs to the library and goes back through its own function; transport holds a
    // copy that is still needed for the hotadd test at the end.
    if (text) vmdk.freeText(text);
    if (job.callerDisk) {
        // The transport the caller's disk really uses: anything but NBD is advanced.
        job.advanced = !transport.empty() && !StartsNoCase(transport, L"nbd");
        if (job.advanced)
            log.Info((std::wstring(job.prefix).substr(0, std::wcslen(job.prefix) - 1) +
                      L" setting writer thread transmode parameter as Advance tranport mode")
                         .c_str());
    } else if (job.transportCheck && job.advanced && StartsNoCase(transport, L"nbd")) {
        log.Info(T(L"Transport mismatch with VDDK, should fall back to NBD").c_str());
        closeTarget(false);
        job.releaseReader();
        return 13;
    }
    // The ring.
    BlockRing ring;
    std::unique_ptr<plat::NamedMutex> mutex;
    bool ringOk = plat::NamedMutex::Create(L"", false, &mutex) == ERROR_SUCCESS;
    if (ringOk) ring.hMutex = std::move(mutex);
    // Each step runs only if the one before succeeded, so FreeBuffers below may be handed a ring
    // that is only partly built.
    ringOk = ringOk && CreateRingEvents(ring) && InitBuffers(ring, blockBytes, job.sectorsPerBlock);
    std::unique_ptr<plat::NamedEvent> endWriter, endWatchdog;
    ringOk = ringOk && plat::NamedEvent::Create(L"", true, false, &endWriter) == ERROR_SUCCESS &&
             plat::NamedEvent::Create(L"", true, false, &endWatchdog) == ERROR_SUCCESS;
    uint32_t noxCode = 0;
    bool cancelled = false;
    bool cleanupRoutine = false;  // a caller's disk: cancel, time-out
    if (!ringOk) {
        FreeBuffers(ring);
        closeTarget(false);
        report(0, conv::kEngineOther);
        job.releaseReader();
        return 1;
    }
    log.Info(T(L"Successfully called IntializeBuffers").c_str());
    job.giveRing(ring);
    // With a caller's disk there is no third thread; cancelling comes through job.cancelFlag
    // instead.
    const bool watchdog = job.watchdog && !job.callerDisk;
    // No thread is started in this case, but the job still passes through the common release
    // below.
    if (watchdog && !StatusRecordUsable(job.sharedMemory)) {
        log.Info(T(L"Cancelling the Job.").c_str());
        cancelled = true;
    }
    // The threads.
    if (!cancelled) {
        JobThreads threads;
        threads.Start(0, job.readerThread);
        log.Info(T(L"VHD Reader thread created successfully").c_str());
        // Every field has to be filled before the writer thread starts, as it gets this record
        // without a lock. endRequest and vmdk point to locals of this function, which outlive the
        // thread because JobThreads joins it at the end of the block.
        VmdkWriterJob* w = job.writer;
        w->ring = ring;
        w->vmdkHandle = handle;
        w->progress = job.progress;
        w->advancedTransport = job.advanced ? 1 : 0;
        w->vmdk = &vmdk;
        w->endRequest = endWriter.get();
        // The writer starts once the reader handed its first blocks (it has
        // then taken its resume point from the heartbeat), at the latest after
        // kWriterStartMs. A signal taken here is not lost: the writer looks at
        // the slots before it waits for one.
        ring.hDataReady->Wait(kWriterStartMs);
        threads.Start(1, [&] { job.writerThread(w); });
        log.Info(T(L"VMDK Writer thread created successfully.").c_str());
        if (watchdog) {
            threads.Start(2, [&] { WatchdogThread(job.sharedMemory, endWatchdog.get()); });
            log.Info(T(L"Watch dog thread created successfully.").c_str());
        }
        // The wait. No thread is killed: one that must end is asked to
        // (stop flag, end events) and joined.
        auto endWriterNow = [&] {
            endWriter->Set();
            ring.hDataReady->Set();
            threads.Join(1);
        };
        // The stop flag, a wake-up of a reader waiting for a free slot (the
        // writer that would free one may have ended) and of a writer waiting
        // for data (the reader that would hand it some is stopping): each
        // sees the flag at once instead of at the end of its wait.
        auto stopReader = [&] {
            job.stop->setStopFlag();
            ring.hSlotFree->Set();
            ring.hDataReady->Set();
        };
        auto endWatchdogNow = [&] {
            endWatchdog->Set();
            threads.Join(2);
        };
        // The reader stopped and ended, the writer given its time to end.
        auto stopBoth = [&] {
            stopReader();
            threads.Join(0);
            if (threads.WaitEnd(1, kCancelWriterMs))
                log.Info(T(L"VMDKWriter Thread exits gracefully.").c_str());
            else
                log.Warn(T(L"WAIT_TIMEOUT for VMDKWriter Thread.").c_str());
            endWriterNow();
        };
        int first = -1;
        bool cancelAsked = false;
        if (job.callerDisk) {
            for (uint32_t slice = 0; slice < kSlices && first < 0; ++slice) {
                first = threads.WaitFirst(kSliceMs);
                // Seen at most about one slice, 3 seconds, after it is set, and only the value 1
                // counts. If a thread has ended in the same slice, that wins over the cancel. The
                // atomic access is needed because the flag is a plain integer changed from outside
                // this thread.
                if (first < 0 && job.cancelFlag && std::atomic_ref<uint32_t>(*job.cancelFlag).load() == 1) {
                    cancelAsked = true;
                    break;
                }
            }
        } else {
            first = threads.WaitFirst(kWaitAllMs);
        }
        if (cancelAsked) {
            log.Info(T(L"RW threads received a cancel job signal.").c_str());
            cleanupRoutine = true;
            log.Info(T(L"Entered CLEANUP routine").c_str());
            stopBoth();
        } else if (first < 0) {
            log.Error(T(L"RW threads time out occured.").c_str());
            // Set here so that the reader's own code, possibly 0 after a clean stop, does not
            // replace it below.
            noxCode = conv::kEngineOther;
            cleanupRoutine = true;
            log.Info(T(L"Entered CLEANUP routine").c_str());
            stopReader();
            threads.Join(0);
            endWriterNow();
            endWatchdogNow();
        } else if (first == 0) {
            log.Info(T(L"VHDReader thread exited.").c_str());
            stopReader();
            // A writer that wrote everything rests until it is asked to end:
            // asked now, it ends at once instead of after the grace. One
            // still writing sees the stop flag before its next slot anyway.
            endWriter->Set();
            if (threads.WaitEnd(1, kWriterGraceMs))
                log.Info(T(L"VMDKWriter Thread exits gracefully.").c_str());
            else
                log.Info(T(L"VMDKWriter Thread terminated.").c_str());
            endWriterNow();
            endWatchdogNow();
            threads.Join(0);
        } else if (first == 1) {
            log.Info(T(L"VMDK writer thread exited.").c_str());
            // The reader may be waiting for a slot that this writer will no longer free, so it
            // must be woken before the join.
            stopReader();
            threads.Join(0);
            log.Info(T(L"VHDReader thread exited gracefully.").c_str());
            endWatchdogNow();
            threads.Join(1);
        } else {
            // Only the watchdog is left, and endWatchdog has not been set on this path: it ended
            // by itself, which is taken as a cancel. That is also why joining it needs no event.
            log.Info(T(L"Cancelling the Job.").c_str());
            cancelled = true;
            stopBoth();
            threads.Join(2);
        }
    }
    // Release.
    log.Info(T(job.callerDisk ? L"released R/W Thread Handles" : L"Released R/W Thread Handles").c_str());
    // By now the reader and writer are joined or were never started, so nothing still uses the
    // reader, the disk handle or the buffers.
    job.releaseReader();
    closeTarget(true);
    FreeBuffers(ring);
    log.Info(T(L"FreeLibrary VmdkStream dll succeeded").c_str());
    // Read after the join, when the reader can no longer change it. A time-out's code set above is
    // kept.
    if (noxCode == 0) noxCode = *job.noxErrorCode;
    const uint32_t vddkCode = job.writer->vddkErrorCode;
    log.Info(T(L"VHDReader thread return value is %u").c_str(), noxCode);
    log.Info(T(L"VMDKWriter thread return value is %u").c_str(), vddkCode);
    // Outcome.
    if (job.signatureOnly) {
        if (vddkCode == 0 && noxCode == 0) {
            log.Info(T(L"Successfully completed the Disk signature update").c_str());
            return 0;
        }
        log.Info(T(L"Disk Signature update failed").c_str());
        return 1;
    }
    if (vddkCode || noxCode) report(vddkCode, noxCode);
    if (job.callerDisk) {
        log.Info(T(L"noxErrorCode is %u and vddkError code is %u ").c_str(), noxCode, vddkCode);
        // A cancel may leave both codes at 0, so cleanupRoutine is what keeps a stopped job from
        // being taken as complete. It also turns a writer's 13 into 1.
        if (!cleanupRoutine && vddkCode == 0 && noxCode == 0) {
            log.Info(T(L"Successfully completed the Nox2VMDK Conversion").c_str());
            return 0;
        }
        log.Info(T(L"Nox2VMDK Conversion failed").c_str());
        return !cleanupRoutine && vddkCode == 13 ? 13 : 1;
    }
    const bool hotadd = StartsNoCase(transport, L"hotadd");
    // Tested ahead of the codes: a cancelled job gives 2 even if a thread failed while it was
    // being stopped.
    if (cancelled) {
        log.Info(T(L"Nox2VMDK Conversion cancelled").c_str());
        return 2;
    }
    if (vddkCode == 0 && noxCode == 0) {
        log.Info(hotadd ? T(L"Successfully completed the Nox2VMDK Conversion in hotadd mode").c_str()
                        : T(L"Successfully completed the Nox2VMDK Conversion").c_str());
        return hotadd ? 3 : 0;
    }
    // Comes before the hotadd case, so a 13 from the writer is passed on as 13 and not turned into
    // 4.
    if (vddkCode == 13) {
        log.Info(T(L"Nox2VMDK Conversion failed").c_str());
        return 13;
    }
    log.Info(hotadd ? T(L"Nox2VMDK Conversion failed in hotadd mode").c_str()
                    : T(L"Nox2VMDK Conversion failed").c_str());
    return hotadd ? 4 : 1;
}
