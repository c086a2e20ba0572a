#include "Convert/VhdReaderThread.h"

#include <cstring>
#include <memory>

#include "Coding.h"
#include "Config/StorageConfiguration.h"
#include "Convert/ConversionLog.h"
#include "Convert/SmartCopy.h"
#include "CoreFuncsHostServices.h"
#include "Files.h"
#include "IReplication.h"
#include "Pipes.h"
#include "Text.h"
#include "Time.h"

namespace conv {

std::wstring HeartbeatPath(const std::wstring& sourcePath, const std::wstring& vmMoref, const wchar_t* suffix) {
    const size_t sep = sourcePath.find_last_of(L"\\/");
    const std::wstring folder = sep == std::wstring::npos ? std::wstring() : sourcePath.substr(0, sep + 1);
    const std::wstring file = sep == std::wstring::npos ? sourcePath : sourcePath.substr(sep + 1);
    const size_t eq = vmMoref.find_last_of(L'=');
    const std::wstring ref = eq == std::wstring::npos ? vmMoref : vmMoref.substr(eq + 1);
    // The reference is caller text that becomes part of a file name.
    if (ref == L"." || ref == L".." || ref.find_first_of(L"\\/:") != std::wstring::npos) return {};
    std::wstring name = ref + L"_" + file;
    const size_t nox = name.find(L".Nox");
    if (nox != std::wstring::npos)
        name.replace(nox, 4, suffix);
    else
        name += suffix;
    return folder + name;
}

std::wstring SphereHeartbeatPath(const std::wstring& sourcePath) {
    std::wstring path = sourcePath;
    const size_t sep = path.find_last_of(L"\\/");
    const size_t nox = path.find(L".Nox", sep == std::wstring::npos ? 0 : sep + 1);
    if (nox != std::wstring::npos)
        path.replace(nox, 4, L"_HartFile.txt");
    else
        path += L"_HartFile.txt";
    return path;
}

}  // namespace conv

uint32_t UpdateProgress(const std::wstring& jobId, uint64_t bytesWritten, uint64_t totalBytes) {
    std::unique_ptr<plat::PipeClient> pipe;
    if (const DWORD rc = plat::PipeClient::Open(L"\\\\.\\pipe\\" + jobId, &pipe)) {
        ConversionLog::Instance().Debug(L"UpdateProgress::Named Pipe file open is invalid, err - %ld\n", rc);
        return 0;
    }
    unsigned char message[16];
    plat::StoreLe<uint64_t>(message, bytesWritten);
    plat::StoreLe<uint64_t>(message + 8, totalBytes);
    if (pipe->Write(message, sizeof message) != ERROR_SUCCESS) {
        ConversionLog::Instance().Error(L"WriteFile failed for Named Pipe client\n");
        return 1;
    }
    return 0;
}

namespace {

constexpr DWORD kSlotWaitMs = 300000;
constexpr DWORD kFinalLookMs = 100;
constexpr uint32_t kResultOk = 0;
constexpr uint32_t kResultNoHeartbeat = 10012;
constexpr uint32_t kResultReadFailed = 10017;
constexpr uint32_t kResultHeartbeatWrite = 10018;

// The heartbeat file: read once at the start, then rewritten after every
// block. The record is first made whole (a temporary file renamed over the
// old one), then rewritten in place through a handle kept open: one write of
// the whole record at the file's start, inside one page, which a killed
// process leaves done entirely or not at all. The short form (a conversion
// into a disk its caller opened) is never read back: it is made new, written
// in place and deleted at a normal end.
class Heartbeat {
public:
    explicit Heartbeat(std::wstring path) : path_(std::move(path)), temp_(path_ + L".tmp") {}
    const std::wstring& Path() const { return path_; }
    bool Short() const { return short_; }
    // The short form: the file made new (one left by an earlier run is replaced).
    DWORD CreateShort() {
        short_ = true;
        return plat::Fs().Open(path_, plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways), &file_);
    }
    // Closes and deletes the short form's file.
    DWORD RemoveShort() {
        file_.reset();
        return plat::Fs().Delete(path_);
    }
    // 0 and the stored record; ERROR_FILE_NOT_FOUND; ERROR_INVALID_DATA for a short or long file.
    DWORD Read(conv::StoredProgress* out) const {
        std::string bytes;
        if (const DWORD rc = plat::ReadWholeFile(path_, &bytes)) return rc;
        if (bytes.size() != conv::kProgressBytes) return ERROR_INVALID_DATA;
        unsigned char record[conv::kProgressBytes];
        std::memcpy(record, bytes.data(), sizeof record);
        *out = conv::LoadProgress(record);
        return 0;
    }
    // Writes the record (no flush: a killed process loses nothing written).
    // A record the file holds already is not written again.
    DWORD Write(const ConversionProgress& p) {
        if (short_) {
            unsigned char record[conv::kSphereProgressBytes];
            conv::StoreSphereProgress(p, record);
            return WriteInPlace(record, sizeof record);
        }
        unsigned char record[conv::kProgressBytes];
        conv::StoreProgress(p, record);
        if (file_) return WriteInPlace(record, sizeof record);
        std::unique_ptr<plat::IFile> file;
        if (const DWORD rc = plat::Fs().Open(temp_, plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways), &file))
            return rc;
        DWORD rc = WriteWhole(*file, record, sizeof record);
        file.reset();
        if (rc == 0) rc = plat::Fs().Rename(temp_, path_, true);
        // From now on in place; without a handle the next write renames again.
        if (rc == 0 && plat::Fs().Open(path_, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &file) == 0) {
            file_ = std::move(file);
            Remember(record, sizeof record);
        }
        return rc;
    }

private:
    DWORD WriteInPlace(const unsigned char* record, size_t size) {
        if (stored_ && std::memcmp(last_, record, size) == 0) return 0;
        stored_ = false;
        if (const DWORD rc = WriteWhole(*file_, record, size)) return rc;
        Remember(record, size);
        return 0;
    }
    void Remember(const unsigned char* record, size_t size) {
        std::memcpy(last_, record, size);
        stored_ = true;
    }

    static DWORD WriteWhole(plat::IFile& file, const unsigned char* record, size_t size) {
        size_t done = 0;
        const DWORD rc = file.WriteAt(0, record, size, &done);
        if (rc != ERROR_SUCCESS || done != size) return rc ? rc : ERROR_WRITE_FAULT;
        return 0;
    }

    std::wstring path_, temp_;
    bool short_ = false;
    std::unique_ptr<plat::IFile> file_;
    // The record the open file holds (either form), when stored_.
    unsigned char last_[conv::kProgressBytes] = {};
    bool stored_ = false;
};

// What differs between the plain and the smart-copy reader.
struct ReaderKind {
    const wchar_t* name;  // "VHDReaderThread" or "VHDReaderThread_SCPY"
    bool scpy;
};

std::wstring T(const ReaderKind& k, const wchar_t* rest) { return std::wstring(k.name) + L"::" + rest; }

// The state of one reader thread, shared by both kinds.
// A replication reader's answer as a reading loop takes it: 1 a block read,
// 0 the end of the blocks, -1 a failure.
int ReadCode(int32_t r) { return r == kReplicationEnd ? 0 : r == kReplicationBlockRead ? 1 : -1; }

struct ReaderRun {
    const ReaderKind& kind;
    BlockRing& ring;
    ConversionProgress& progress;
    const wchar_t* jobId;
    uint32_t& result;
    ConversionLog& log = ConversionLog::Instance();
    std::unique_ptr<Heartbeat> heart;
    uint64_t lastSent = 0;
    uint64_t unannounced = 0;  // bytes of full slots the writer was not woken for

    // Writes the heartbeat and sends progress; false when the thread must end (result set).
    bool Beat(uint32_t writeFailure) {
        const int64_t block = progress.earlyBlockIndex.load();
        const uint64_t written = progress.sectorsWrittenAlready.load();
        if (log.DebugEnabled()) {
            log.Debug(T(kind, L"HartFile block index update %I64d").c_str(), block);
            log.Debug(T(kind, L"HartFile block index update total Sectors written is %I64u").c_str(), written);
            log.Debug(T(kind, L"HartFile block index update total used Sectors in Nox is %I64u").c_str(),
                      progress.totalValidSectors);
        }
        if (const DWORD rc = heart->Write(progress)) {
            log.Error(T(kind, L"Failed to write HartFile. Error - %ld").c_str(), rc);
            LastValues();
            result = writeFailure;
            return false;
        }
        if (written != lastSent) {
            if (UpdateProgress(jobId, written * conv::kSectorBytes, progress.totalValidSectors * conv::kSectorBytes) ==
                1) {
                log.Info(T(kind, L"UpdateProgress update failed").c_str());
                LastValues();
                result = conv::kEngineOther;
                return false;
            }
            lastSent = written;
            if (log.DebugEnabled())
                log.Debug(
                    T(kind, L"UpdateProgress updated with JobID %s, totalUsedSec %I64u, totalWrittenSec %I64u").c_str(),
                    jobId, progress.totalValidSectors, written);
        }
        return true;
    }

    void LastValues() {
        log.Info(T(kind, L"HartFile block index last update is %I64d").c_str(), progress.earlyBlockIndex.load());
        log.Info(T(kind, L"UpdateProgress last update is JobID %s, totalUsedSec %I64u, totalWrittenSec %I64u").c_str(),
                 jobId, progress.totalValidSectors, progress.sectorsWrittenAlready.load());
    }

    // Takes the free slot at readerIndex (state 3) or answers -1 when it is not free.
    int TakeSlot() {
        ring.hMutex->Wait(INFINITE);
        const uint32_t i = ring.readerIndex;
        if (ring.slots[i].state != conv::kSlotFree) {
            ring.hMutex->Release();
            return -1;
        }
        ring.slots[i].state = conv::kSlotFilling;
        ring.readerIndex = (ring.readerIndex + 1) % ring.slotCount;
        ring.hMutex->Release();
        return static_cast<int>(i);
    }

    // The writer is woken once per conv::kRingWakeBytes of full slots, and
    // by Announce before the reader waits or ends.
    void Hand(int slot, uint64_t startSector, uint32_t bytes) {
        ring.slots[slot].startSector = startSector;
        MarkSlotFull(ring, static_cast<uint32_t>(slot), bytes);
        unannounced += bytes;
        if (unannounced >= conv::kRingWakeBytes) Announce();
    }

    void Announce() {
        if (unannounced == 0) return;
        unannounced = 0;
        ring.hDataReady->Set();
    }

    void WaitSlot() {
        Announce();
        if (log.DebugEnabled()) log.Debug(T(kind, L"Buffer not empty, waiting for bufferemptyevent signal.\n").c_str());
        const DWORD start = GetTickCount();
        ring.hSlotFree->Wait(kSlotWaitMs);
        if (log.DebugEnabled()) log.Debug(T(kind, L"Wait Time is %u \n").c_str(), GetTickCount() - start);
    }

    // What a reading loop logs: when the stop flag is raised, at the end of the
    // blocks, on a failed read, and its totals (sectors, milliseconds).
    struct LoopTexts {
        const wchar_t* stopped;
        const wchar_t* ended;
        const wchar_t* failed;
        const wchar_t* totals;
    };

    // Reads block after block into free slots while more() holds: read(slot)
    // answers 1 for a block read, 0 at the end of the blocks, -1 on a failure;
    // handed(slot) gives a block read to the writer and answers false when the
    // thread must end. False when the thread ends here (stopped, a failure).
    template <class Stopped, class More, class Read, class Handed>
    bool ReadBlocks(const LoopTexts& texts, uint64_t sectorsPerBlock, Stopped stopped, More more, Read read,
                    Handed handed) {
        DWORD readMs = 0;
        uint64_t sectorsRead = 0;
        while (more()) {
            if (stopped()) {
                log.Info(texts.stopped);
                End();
                return false;
            }
            const int slot = TakeSlot();
            if (slot < 0) {
                WaitSlot();
                continue;
            }
            const DWORD t0 = GetTickCount();
            const int r = read(slot);
            readMs += GetTickCount() - t0;
            sectorsRead += sectorsPerBlock;
            if (r == 0) {
                // The slot taken stays out of the ring's use: nothing more comes.
                log.Info(texts.ended);
                break;
            }
            if (r < 0) {
                log.Error(texts.failed);
                result = kResultReadFailed;
                return false;
            }
            if (!handed(slot)) return false;
        }
        log.Info(texts.totals, static_cast<DWORD>(sectorsRead), readMs);
        return true;
    }

    // The final wait: heartbeat and progress until every sector is written or the stop flag is raised.
    template <class StopFn>
    void FinalWait(StopFn stopped, uint32_t writeFailure) {
        log.Info(T(kind, L"Waiting for writer thread to complete existing data buffer write operation").c_str());
        Announce();
        while (!stopped()) {
            // Taken before the heartbeat is written, so that the last heartbeat
            // written holds the completion it ends on.
            const bool done = progress.sectorsWrittenAlready.load() == progress.totalValidSectors;
            if (!Beat(writeFailure)) return;
            if (log.DebugEnabled())
                log.Debug(T(kind, L"HartFile block index updated with %I64d").c_str(), progress.earlyBlockIndex.load());
            if (done) {
                End();
                return;
            }
            // The writer sets the event with every slot it gives back (a stop
            // sets it too): the next look follows the writer's progress.
            ring.hSlotFree->Wait(kFinalLookMs);
        }
        log.Info(T(kind, L"Thread failure signal triggered, cleanup operation will start now").c_str());
        End();
    }

    void End() {
        if (heart->Short()) {
            if (const DWORD rc = heart->RemoveShort())
                log.Warn(T(kind, L"Failed to delete hart file %s. Error = %ld").c_str(), heart->Path().c_str(), rc);
            else
                log.Info(T(kind, L"Succesfully deleted hart file %s").c_str(), heart->Path().c_str());
        } else {
            log.Info(T(kind, L"Leaving the hart file %s to webservice for deletion.").c_str(), heart->Path().c_str());
        }
        result = kResultOk;
    }

    // The short heartbeat: never resumed from; one left by an earlier run is
    // deleted and the file made new. false when it cannot be made (result set).
    bool CreateShortHeartbeat(const std::wstring& path) {
        heart = std::make_unique<Heartbeat>(path);
        plat::FileInfo info;
        if (plat::Fs().GetInfo(path, &info) == ERROR_SUCCESS) {
            if (const DWORD rc = plat::Fs().Delete(path)) {
                log.Warn(T(kind, L"Failed to delete already existing hart file %s. Error = %ld").c_str(), path.c_str(),
                         rc);
                log.Info(T(kind, L"opening existing hart file %s in truncate existing mode").c_str(), path.c_str());
            } else {
                log.Info(T(kind, L"Succesfully deleted already existing hart file %s").c_str(), path.c_str());
            }
        }
        if (const DWORD rc = heart->CreateShort()) {
            log.Error(T(kind, L"Failed to create HartFile %s, Error - %ld").c_str(), path.c_str(), rc);
            result = kResultNoHeartbeat;
            return false;
        }
        log.Info(T(kind, L"Successfully created HartFile %s").c_str(), path.c_str());
        return true;
    }

    // Steps 2 to 6: the heartbeat file, read back to resume. Answers 0 to start
    // from the first block, 1 to go on behind a resume point, -1 to end
    // (result set). resume(block) sets the reader's resume point and answers
    // 0 or 1 as above, -1 for a kind it cannot resume.
    template <class ResumeFn>
    int OpenHeartbeat(const std::wstring& sourcePath, const std::wstring& configPath, const std::wstring& moref,
                      const wchar_t* suffix, uint64_t blockCount, ResumeFn resume) {
        PYX_CONFIGURE config;
        (void)GetPYXConfigureByNoxPathProperty(config, configPath);  // always 0
        if (config.bRemote)
            log.Info((std::wstring(kind.name) + L", IS MANUAL PYX, tempfolder = %s").c_str(), config.strFolder.c_str());
        std::wstring path = conv::HeartbeatPath(sourcePath, moref, suffix);
        if (path.empty()) {
            log.Error(T(kind, L"Failed to create HartFile %s, Error - %ld").c_str(), moref.c_str(), ERROR_INVALID_NAME);
            result = kResultNoHeartbeat;
            return -1;
        }
        if (config.bRemote) {
            std::wstring moved;
            (void)QxReplaceNoxPathWithLocalTemp(config.strFolder.c_str(), path.c_str(), moved);
            if (!moved.empty()) path = moved;
            log.Info((std::wstring(kind.name) + L", IS MANUAL PYX, hart = %s").c_str(), path.c_str());
            const size_t sep = path.find_last_of(L"\\/");
            if (sep != std::wstring::npos) CreateDirectoryTree(path.substr(0, sep));
        }
        heart = std::make_unique<Heartbeat>(path);
        conv::StoredProgress stored;
        const DWORD rc = heart->Read(&stored);
        if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
            log.Info(T(kind, L"Failed to open HartFile %s, Error - %ld").c_str(), path.c_str(), rc);
            if (const DWORD wrc = heart->Write(progress)) {
                log.Error(T(kind, L"Failed to create HartFile %s, Error - %ld").c_str(), path.c_str(), wrc);
                result = kResultNoHeartbeat;
                return -1;
            }
            log.Info(T(kind, L"Successfully created HartFile %s").c_str(), path.c_str());
            return 0;
        }
        if (rc != 0) {
            log.Warn(T(kind, L"Already existing HartFile %s is empty or corrupt").c_str(), path.c_str());
            log.Info(T(kind, L"Overwriting existing HartFile %s").c_str(), path.c_str());
            return 0;
        }
        log.Info(T(kind, L"Successfully opened HartFile %s").c_str(), path.c_str());
        // The record names its target: one of another disk URL or another
        // disk (another sector total) is not this conversion's.
        if (std::strncmp(stored.diskUrl, progress.diskUrl, 1023) != 0 ||
            stored.totalValidSectors != progress.totalValidSectors ||
            stored.sectorsWrittenAlready > stored.totalValidSectors) {
            log.Warn(T(kind,
                       L"HartFile %s belongs to another target or disk, starting the replication operation from the "
                       L"begining")
                         .c_str(),
                     path.c_str());
            return 0;
        }
        progress.earlyBlockIndex.store(stored.earlyBlockIndex);
        progress.sectorsWrittenAlready.store(stored.sectorsWrittenAlready);
        log.Info(T(kind, L"Last update block index is %I64d").c_str(), stored.earlyBlockIndex);
        log.Info(T(kind, L"Total sectors written before resume is %I64u").c_str(), stored.sectorsWrittenAlready);
        log.Info(T(kind, L"Total sectors in disk is %I64u").c_str(), stored.totalValidSectors);
        const int64_t block = stored.earlyBlockIndex;
        auto fromStart = [&] {
            progress.earlyBlockIndex.store(0);
            progress.sectorsWrittenAlready.store(0);
            return 0;
        };
        if (stored.sectorsWrittenAlready == stored.totalValidSectors) {
            log.Info(T(kind, L"Replication is already completed").c_str());
            if (UpdateProgress(jobId, stored.sectorsWrittenAlready * conv::kSectorBytes,
                               stored.totalValidSectors * conv::kSectorBytes) == 1)
                log.Info(T(kind, L"UpdateProgress update failed").c_str());
            log.Info(T(kind, L"Leaving the already hart file %s to webservice for deletion.").c_str(), path.c_str());
            result = kResultOk;
            return -1;
        }
        if (block < 1) {
            log.Warn(T(kind, L"Invalid block index, starting the replication operation from the begining").c_str());
            return fromStart();
        }
        if (static_cast<uint64_t>(block) == blockCount) {
            log.Info(T(kind, L"Existing HartFile %s block Index %ld reached MaxBlock value").c_str(), path.c_str(),
                     static_cast<DWORD>(block));
            result = kResultOk;
            return -1;
        }
        if (static_cast<uint64_t>(block) > blockCount) {
            log.Warn(T(kind, L"Invalid block index, starting the replication operation from the begining").c_str());
            return fromStart();
        }
        const int r = resume(block);
        if (r == 0) fromStart();
        return r;
    }
};

const ReaderKind kPlain{L"VHDReaderThread", false};
const ReaderKind kScpy{L"VHDReaderThread_SCPY", true};
const ReaderKind kSphere{L"VHDReaderThread_VSphere", false};

// The bytes of the block a VHD chain reader has just found.
uint32_t ChainSlotBytes(replicationInterface* reader) {
    return static_cast<uint32_t>((reader->getEndSector() - reader->getBeginSector() + 1) * conv::kSectorBytes);
}

// The reading loop of a VHD chain reader: its blocks (inChain: the blocks of
// the whole chain) until the end, each handed to the writer with a heartbeat.
bool ReadChainBlocks(ReaderRun& run, replicationInterface* reader, const ReaderRun::LoopTexts& texts, bool inChain) {
    BlockRing& ring = run.ring;
    return run.ReadBlocks(
        texts, static_cast<uint64_t>(reader->getSectorsPerBlock()), [&] { return reader->isStopFlagSet(); },
        [&] { return static_cast<uint64_t>(reader->getCurrentBlock()) < reader->getBlockCount(); },
        [&](int slot) {
            BYTE* buffer = reinterpret_cast<BYTE*>(ring.slots[slot].data);
            return ReadCode(inChain ? reader->findNextInChain(buffer) : reader->findNext(buffer));
        },
        [&](int slot) {
            run.Hand(slot, static_cast<uint64_t>(reader->getBeginSector()), ChainSlotBytes(reader));
            return run.Beat(kResultHeartbeatWrite);
        });
}

// Ends a reader thread's work: the error line, then code as its result.
void Fail(uint32_t& noxErrorCode, const wchar_t* line, uint32_t code) {
    ConversionLog::Instance().Error(line);
    noxErrorCode = code;
}

}  // namespace


void VHDReaderThread(VhdReaderJob* job) {
    ConversionLog& log = ConversionLog::Instance();
    if (!job->sourcePath || job->sourcePath->empty()) {
        return Fail(job->noxErrorCode, L"VHDReaderThread::VHD file name is invalid", conv::kEngineOther);
    }
    replicationInterface* reader = job->reader;
    ReaderRun run{kPlain, job->ring, *job->progress, job->jobId, job->noxErrorCode};
    BlockRing& ring = job->ring;
    const int64_t spb = reader->getSectorsPerBlock();
    const int start = run.OpenHeartbeat(
        *job->sourcePath, *job->sourcePath, job->vmMoref,
        job->diskSignatureOnly ? L"_DiskSignHartFile.txt" : L"_HartFile.txt", reader->getBlockCount(),
        [&](int64_t block) -> int {
            if (job->uncompressedSource == 0) {
                reader->setResumePoint(block, block * spb, 0);
                log.Info(L"VHDReaderThread::Resume operation disk type is compressed base or child disk");
                return block < 1 ? 0 : 1;
            }
            if (job->uncompressedSource == 1) {
                const int64_t end = std::max<int64_t>((block + 1) * spb - 1, 0);
                reader->setResumePoint(0, 0, end);
                log.Info(L"VHDReaderThread::Resume operation disk type is uncompressed base or child disk");
                return end < 1 ? 0 : 1;
            }
            log.Info(L"VHDReaderThread::Resume operation disk type is invalid");
            job->noxErrorCode = conv::kEngineOther;
            return -1;
        });
    if (start < 0) return;
    if (start == 0) {
        const int slot = run.TakeSlot();
        if (slot >= 0) {
            if (!reader->findFirst(reinterpret_cast<BYTE*>(ring.slots[slot].data))) {
                return Fail(job->noxErrorCode, L"VHDReaderThread::Failed to findFirst valid block", kResultReadFailed);
            }
            // The signature block of an incremental session: its file may hold
            // only some sectors of it; the block is taken as the chain shows it.
            if (job->diskSignatureOnly &&
                !reader->readBlockInChain(reader->getCurrentBlock(), reinterpret_cast<BYTE*>(ring.slots[slot].data))) {
                return Fail(job->noxErrorCode, L"VHDReaderThread::Failed to read the first block through the chain",
                            kResultReadFailed);
            }
            run.Hand(slot, static_cast<uint64_t>(reader->getBeginSector()), ChainSlotBytes(reader));
        }
    }
    if (!job->diskSignatureOnly &&
        !ReadChainBlocks(
            run, reader,
            {L"VHDReaderThread::Thread failure signal triggered, cleanup operation will start now",
             L"VHDReaderThread::End of findNext valid blocks", L"VHDReaderThread::Failed to read next block",
             L"VHDReaderThread::Total sectors Read %lu and time taken is %lu ms"},
            false))
        return;
    run.FinalWait([&] { return reader->isStopFlagSet(); }, kResultHeartbeatWrite);
}

void VHDReaderThread_VSphere(VhdReaderJob* job) {
    if (!job->sourcePath || job->sourcePath->empty()) {
        return Fail(job->noxErrorCode, L"VHDReaderThread_VSphere::VHD file name is invalid", conv::kEngineOther);
    }
    replicationInterface* reader = job->reader;
    ReaderRun run{kSphere, job->ring, *job->progress, job->jobId, job->noxErrorCode};
    BlockRing& ring = job->ring;
    if (!run.CreateShortHeartbeat(conv::SphereHeartbeatPath(*job->sourcePath))) return;
    const int slot = run.TakeSlot();
    if (slot >= 0) {
        if (!reader->findFirstInChain(reinterpret_cast<BYTE*>(ring.slots[slot].data))) {
            return Fail(job->noxErrorCode, L"VHDReaderThread_VSphere::Failed to findFirst valid block",
                        kResultReadFailed);
        }
        run.Hand(slot, static_cast<uint64_t>(reader->getBeginSector()), ChainSlotBytes(reader));
    }
    if (!ReadChainBlocks(run, reader,
                         {L"VHDReaderThread_VSphere::Thread signal triggered, cleanup operation will start now",
                          L"VHDReaderThread_VSphere::End of findNext valid blocks",
                          L"VHDReaderThread_VSphere::Failed to read next block",
                          L"VHDReaderThread_VSphere::Total sectors Read %lu and time taken is %lu ms"},
                         true))
        return;
    run.FinalWait([&] { return reader->isStopFlagSet(); }, kResultHeartbeatWrite);
}

void VHDReaderThread_SCPY(ScpyReaderJob* job) {
    ConversionLog& log = ConversionLog::Instance();
    if (!job->beginPath || job->beginPath->empty()) {
        log.Error(L"VHDReaderThread_SCPY::Nox filename begin session is not valid %s", L"");
        job->noxErrorCode = conv::kEngineOther;
        return;
    }
    if (!job->endPath || job->endPath->empty()) {
        log.Error(L"VHDReaderThread_SCPY::Nox filename end session is not valid %s", L"");
        job->noxErrorCode = conv::kEngineOther;
        return;
    }
    replicationInterface_SCPY* reader = job->reader;
    ReaderRun run{kScpy, job->ring, *job->progress, job->jobId, job->noxErrorCode};
    BlockRing& ring = job->ring;
    const uint32_t spb = reader->getSectorsPerBlock();
    // The piece just read, never past the disk's end (the last block of a
    // disk may be partial): the writer's count then ends exactly at the total.
    auto bytes = [&] {
        return static_cast<uint32_t>((reader->getEndSector() - reader->getBeginSector()) * conv::kSectorBytes);
    };
    const int start = run.OpenHeartbeat(
        *job->endPath, *job->beginPath, job->vmMoref, L"_ScpyHartFile.txt", reader->getBlockCount(),
        [&](int64_t block) -> int {
            if (!reader->setResumePoint(static_cast<uint64_t>(block), static_cast<uint64_t>(block) * spb)) {
                log.Info(L"VHDReaderThread_SCPY::Failed to resume previous conversion job");
                return 0;
            }
            log.Info(L"VHDReaderThread_SCPY::Resume operation started");
            // Everything before the resume point
            // counts as written, nothing behind it.
            job->progress->sectorsWrittenAlready.store(reader->getBytesCopied() / conv::kSectorBytes);
            return 1;
        });
    if (start < 0) return;
    if (start == 0) {
        reader->rewindRanges();
        const int slot = run.TakeSlot();
        if (slot >= 0) {
            if (reader->readNextBlock(reinterpret_cast<BYTE*>(ring.slots[slot].data)) != 1) {
                return Fail(job->noxErrorCode, L"VHDReaderThread_SCPY::Failed to findFirst valid block",
                            kResultReadFailed);
            }
            run.Hand(slot, reader->getBeginSector(), bytes());
        }
    }
    // readNextBlock answers 1 for a block read and 2 at the end of the ranges.
    if (!run.ReadBlocks(
            {L"VHDReaderThread::Thread failure signal triggered, cleanup operation will start now",
             L"VHDReaderThread_SCPY::Failed to findNext block or end of valid blocks",
             L"VHDReaderThread_SCPY::Failed to read next block",
             L"VHDReaderThread_SCPY::Total sectors Read %lu and time taken is %lu ms"},
            spb, [&] { return reader->isStopFlagSet(); }, [] { return true; },
            [&](int slot) {
                const int32_t r = reader->readNextBlock(reinterpret_cast<BYTE*>(ring.slots[slot].data));
                return r == 1 ? 1 : r == 2 ? 0 : -1;
            },
            [&](int slot) {
                run.Hand(slot, reader->getBeginSector(), bytes());
                if (!run.Beat(kResultHeartbeatWrite)) return false;
                log.Debug(L"VHDReaderThread_SCPY::Total Range Count is %I64u", reader->getBytesCopied());
                return true;
            }))
        return;
    run.FinalWait([&] { return reader->isStopFlagSet(); }, 1);
}
