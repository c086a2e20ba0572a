#include "BackupJob.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "Coding.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "IoBuffer.h"
#include "RecoveryCore.h"
#include "Secret.h"
#include "SourceDisk.h"
#include "Text.h"

namespace jobengine {

namespace {

constexpr const wchar_t* kBaseFolder = L"VStore";
// Metadata blocks of every session: a header, the volume layout of the disk
// (block0000000002.ctf, which the mount reads), the disk's section, a trailer.
constexpr DWORD kHeaderBlock = 1;
constexpr DWORD kVolumeLayoutBlock = 2;
constexpr DWORD kDiskBlock = 3;
constexpr DWORD kTrailerBlock = 4;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::wstring MapFileName(DWORD session) { return plat::Format(L"S%010u.map", session); }

bool ParseMapName(const std::wstring& name, DWORD* session) {
    if (name.size() != 15 || name[0] != L'S' || name.compare(11, 4, L".map") != 0) return false;
    uint64_t v = 0;
    for (size_t i = 1; i < 11; ++i) {
        if (name[i] < L'0' || name[i] > L'9') return false;
        v = v * 10 + static_cast<uint64_t>(name[i] - L'0');
    }
    if (v == 0 || v > 0xFFFFFFFFull) return false;
    *session = static_cast<DWORD>(v);
    return true;
}

// A chunk that is not zero mostly shows it in its first bytes; one of zeros is
// read whole, 64 bytes at a time (a byte at a time cost about a twentieth of a
// backup's processor time on disks with many zero chunks).
bool IsZero(const BYTE* p, size_t n) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        uint64_t w[8];
        std::memcpy(w, p + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
    }
    for (; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// The reason behind a code, in the words a user acts on.
std::string ReasonOf(DWORD code) {
    switch (code) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_QUOTA_EXCEEDED:
        case 0xF0000009:  // the image writer's own "no space"
            return "the destination is full";
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_NETNAME_DELETED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_NOT_READY:
            return "the destination is gone or cannot be reached";
        case ERROR_NO_MORE_ITEMS:
            return "no session number is left on the destination (an index file holds the highest number; "
                   "the storage log names it)";
        case ERROR_CANT_ACCESS_FILE:
            return "a link or special file stands where a file of the backup belongs";
        case ERROR_FILE_CORRUPT:
            return "a stored table of an earlier session is damaged";
        case ERROR_INVALID_DATA:
            return "a stored file of the destination is not valid";
        default: {
            const std::wstring text = GetErrorText(code);
            return text.empty() ? std::string() : plat::ToUtf8(text);
        }
    }
}

std::string Describe(const char* step, DWORD code) {
    const std::string reason = ReasonOf(code);
    if (reason.empty()) return plat::FormatA("%s failed (code 0x%08lX)", step, code);
    return plat::FormatA("%s failed (code 0x%08lX): %s", step, code, reason.c_str());
}

// Whether the session parent of the job's destination was written with the
// encryption this job asks for (its type and password hash). A parent
// without an information file counts as not encrypted.
bool SameEncryption(const JobOptions& o, DWORD parent) {
    BackupInfoRecord info;
    const std::wstring path = plat::JoinPath(
        plat::JoinPath(plat::JoinPath(o.destination, kBaseFolder), plat::Format(L"S%010u", parent)), L"BackupInfo.XML");
    const bool read = ReadBackupInfoXml(path.c_str(), &info) == ERROR_SUCCESS;
    const auto type = [](const std::wstring& t) { return t.empty() ? 0ul : std::wcstoul(t.c_str(), nullptr, 10); };
    const unsigned long parentType = read ? type(info.BackupDetail.EncryptType) : 0;
    const std::wstring parentHash = read ? info.BackupDetail.EncryptPasswordHash : std::wstring();
    return parentType == type(o.info.encryptType) && plat::EqualsNoCase(parentHash, o.info.passwordHash);
}

}  // namespace

// The backup and restore locks name sessions through the destination's list
// of full sessions (SessCfg.ses): a number stands for the sessions from the
// newest full session listed at or below the session it covers (the number
// itself for a restore, the one below it for a backup) up to that session.
// The list holds every source's full sessions, so one number may cover only
// the newer part of a chain: with A's sessions 1 (full), 3 and 5 and B's 2
// (full) and 4 on one destination, A's next backup (number 6) covers 2 to 5.
// The request names one more number for the newest session of the chain
// below each range, until a range reaches the chain's full session (A's
// backup: 6 and 2, covering 2 to 5 and 1).
// The ranges also take any other source's sessions between them (B's 2 and 4
// above: a retention of B's is refused while A's job holds them and runs
// again after B's next backup, which itself ends well). The only lock forms
// that name sessions one by one are other kinds of job's (merge, offline
// copy, archive), which do not leave a session's block0000000002.ctf open to
// catalog jobs either, so the job keeps the backup and restore forms.
DWORD LockSessionChain(const JobOptions& o, int32_t kind, DWORD dependsOn, DWORD lockedNumber, CJobLock* lock,
                       std::string* error) {
    SessionLockRequest r;
    r.Method = dependsOn ? 1 : 0;
    r.Destination = o.destination;
    r.Description =
        plat::Format(L"JobEngine %s of %s", kind == kSessLockBackup ? L"backup" : L"read-back", o.source.c_str());
    r.SessionNumbers = {lockedNumber};
    DWORD recorded = ERROR_SUCCESS;
    if (dependsOn) {
        std::vector<DWORD> chain;  // newest first, down to the full session
        const DWORD rc = ChainSessions(o.destination, o.source, dependsOn, &chain);
        if (rc) return *error = Describe("finding the chain's full session", rc), rc;
        // Usually listed already; the lock tells whether the list will do.
        recorded = o.keeper->QxAddFullSessCfg(o.destination, chain.back());
        // A number for session c covers from the full session listed at or
        // below c; one the list cannot answer is left to the lock to refuse.
        const DWORD shift = lockedNumber - dependsOn;
        DWORD from = 0;
        if (o.keeper->QxGetFullSess4Inc(&from, dependsOn, o.destination.c_str()) == ERROR_SUCCESS) {
            for (DWORD c : chain) {
                if (c >= from) continue;
                r.SessionNumbers.push_back(c + shift);
                if (o.keeper->QxGetFullSess4Inc(&from, c, o.destination.c_str()) != ERROR_SUCCESS) break;
            }
        }
    }
    const DWORD rc = lock->Take(*o.keeper, kind, r, error);
    if (rc)
        *error = plat::FormatA(
            "%s refused: %s%s", kind == kSessLockBackup ? "the backup" : "the read-back", error->c_str(),
            recorded ? plat::FormatA(" (recording the chain's full session failed, code 0x%08lX)", recorded).c_str()
                     : "");
    return rc;
}

DWORD ReadSizeFor(DWORD chunkSize) { return std::max<DWORD>(chunkSize, (2u << 20) / chunkSize * chunkSize); }

std::wstring JobStateFolder(const std::wstring& destination, const std::wstring& source) {
    const std::string utf8 = plat::ToUtf8(source);
    const std::string hex = DigestHex(Sha256(utf8.data(), utf8.size()));
    return plat::JoinPath(plat::JoinPath(destination, L"JobEngine"), plat::FromUtf8("D" + hex.substr(0, 16)));
}

std::wstring DigestMapPath(const std::wstring& destination, const std::wstring& source, DWORD session) {
    return plat::JoinPath(JobStateFolder(destination, source), MapFileName(session));
}

std::vector<DWORD> CompletedSessions(const std::wstring& destination, const std::wstring& source) {
    std::vector<plat::DirEntry> entries;
    std::vector<DWORD> sessions;
    if (plat::Fs().List(JobStateFolder(destination, source), &entries) != ERROR_SUCCESS) return sessions;
    for (const auto& e : entries) {
        DWORD s = 0;
        if (!e.info.IsDirectory() && ParseMapName(e.name, &s)) sessions.push_back(s);
    }
    std::sort(sessions.begin(), sessions.end());
    return sessions;
}

DWORD ChainSessions(const std::wstring& destination, const std::wstring& source, DWORD session,
                    std::vector<DWORD>* chain) {
    const std::wstring folder = JobStateFolder(destination, source);
    chain->clear();
    DWORD current = session;
    // Each parent is older than its child: a chain ends within as many steps
    // as there are sessions below it.
    for (DWORD steps = 0; steps <= session; ++steps) {
        DigestMap map;
        const DWORD rc = LoadDigestMap(plat::JoinPath(folder, MapFileName(current)), &map);
        if (rc) return rc;
        chain->push_back(current);
        if (map.parentSession == 0) return ERROR_SUCCESS;
        if (map.parentSession >= current) break;
        current = map.parentSession;
    }
    return ERROR_FILE_CORRUPT;
}

DWORD ChainFullSession(const std::wstring& destination, const std::wstring& source, DWORD session, DWORD* full) {
    std::vector<DWORD> chain;
    if (const DWORD rc = ChainSessions(destination, source, session, &chain)) return rc;
    *full = chain.back();
    return ERROR_SUCCESS;
}

uint64_t SessionStoredBytes(const std::wstring& destination, DWORD session) {
    const std::wstring folder =
        plat::JoinPath(plat::JoinPath(destination, kBaseFolder), plat::Format(L"S%010u", session));
    std::vector<plat::DirEntry> entries;
    uint64_t total = 0;
    if (plat::Fs().List(folder, &entries) != ERROR_SUCCESS) return 0;
    for (const auto& e : entries)
        if (!e.info.IsDirectory()) total += e.info.size;
    return total;
}

CThrottle::CThrottle(uint64_t bytesPerSecond) : m_rate(bytesPerSecond), m_start(Clock::now()) {}

void CThrottle::Pace(uint64_t bytesSoFar, const std::function<bool()>& stop) {
    if (m_rate == 0) return;
    const auto due = m_start + std::chrono::microseconds(bytesSoFar * 1000000 / m_rate);
    for (auto now = Clock::now(); due > now; now = Clock::now()) {
        if (stop && stop()) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(due - now, std::chrono::milliseconds(200)));
    }
}

DWORD RunBackup(const CBlockStoreBinding& store, const JobOptions& o, const ProgressFn& progress, BackupReport* report,
                std::string* error) {
    *report = BackupReport{};
    const auto start = Clock::now();
    if (o.chunkSize == 0 || o.chunkSize % 512 != 0) return *error = "chunk size", ERROR_INVALID_PARAMETER;
    CSourceDisk src;
    DWORD rc = src.Open(o.source);
    if (rc) return *error = Describe("opening the source", rc), rc;
    const uint64_t diskSize = src.Size();
    // What the session cannot be written in is refused before anything is written.
    if (o.diskFormat != kDiskFormatNative && o.diskFormat != kDiskFormatVhd)
        return *error = plat::FormatA("disk format %lu is not one this build writes", o.diskFormat),
               ERROR_NOT_SUPPORTED;
    const uint16_t encryptionType = plat::LoadLe<uint16_t>(o.encryption.bytes + kEncryptionTypeOffset);
    if (encryptionType != 0 && o.diskFormat != kDiskFormatNative)
        return *error = "an encrypted session is written in the own image format only (a VHD disk is not encrypted)",
               ERROR_NOT_SUPPORTED;
    std::vector<SourceVolume> volumes;
    if (!o.benchmark) {
        std::string what;
        rc = DescribeSourceVolumes(o.source, diskSize, &volumes, &what);
        if (rc) return *error = Describe(what.c_str(), rc), rc;
        report->volumes = volumes;
    }

    // The parent is the newest complete session whose map fits this disk.
    DigestMap parent;
    bool incremental = false;
    const std::wstring stateFolder = JobStateFolder(o.destination, o.source);
    if (!o.forceFull && !o.benchmark) {
        const std::vector<DWORD> done = CompletedSessions(o.destination, o.source);
        if (!done.empty()) {
            rc = LoadDigestMap(plat::JoinPath(stateFolder, MapFileName(done.back())), &parent);
            incremental = rc == ERROR_SUCCESS && parent.diskSize == diskSize && parent.chunkSize == o.chunkSize &&
                          parent.disk == kSourceDiskNumber;
        }
    }
    // A session's images are read with one encryption record along its chain:
    // when the encryption differs from the parent's, the session is a full one.
    if (incremental && !SameEncryption(o, parent.session)) {
        incremental = false;
        report->warning = "a full session, since the encryption differs from the last session's";
    }

    // The sessions this one depends on stay as they are until it is written.
    CJobLock lock;
    if (o.keeper && !o.benchmark) {
        const DWORD parentNumber = incremental ? parent.session : 0;
        rc = LockSessionChain(o, kSessLockBackup, parentNumber, parentNumber + 1, &lock, error);
        if (rc) return rc;
    }

    // A folder becomes a backup destination (and so a destination chain of
    // its own) the first time a job backs up to it.
    rc = store.InitBackupDest(o.destination.c_str(), L"", L"", L"");
    if (rc) return *error = Describe("preparing the destination", rc), rc;
    IQxSession* session = nullptr;
    EncryptionRecord enc = o.encryption;
    SetLastError(ERROR_SUCCESS);
    rc = store.NewSession(o.destination.c_str(), &session, enc.bytes, o.diskFormat);
    plat::WipeSecret(enc.bytes, sizeof enc.bytes);
    if (rc || !session) {
        // NewSession answers 1, 2 or 3; the library leaves the reason as the thread's last error.
        const DWORD why = GetLastError();
        if (why) return *error = Describe("NewSession", why), why;
        return *error = Describe("NewSession", rc), rc ? rc : ERROR_GEN_FAILURE;
    }
    DWORD number = 0;
    session->GetSessionNumber(&number);
    // The job's monitor names the session from now on.
    report->session = number;
    if (progress) progress("backup", 0, diskSize);

    CBackupStreamWriter writer([session](const BYTE* p, DWORD n) { return session->Write(p, n); }, o.pieceSize);
    DigestMap map;
    map.chunkSize = o.chunkSize;
    map.diskSize = diskSize;
    map.session = number;
    map.disk = kSourceDiskNumber;
    map.parentSession = incremental ? parent.session : 0;
    map.digests.resize(map.ChunkCount());

    std::string step;
    auto run = [&]() -> DWORD {
        step = "the session's first command";
        if (DWORD r = writer.InitBackup(kBaseFolder)) return r;
        CreateDiskArgs disk;
        disk.disk = kSourceDiskNumber;
        disk.parentDisk = incremental ? kSourceDiskNumber : 0;
        disk.parentSession = incremental ? parent.session : 0;
        disk.geometry = GeometryForSize(diskSize);
        disk.diskSize = diskSize;
        disk.compressionLevel = o.compressionLevel;
        step = "creating the disk";
        if (DWORD r = writer.CreateDisk(disk)) return r;
        // A full session says up front what it may write, so that its image
        // grows ahead of the data in steps (a part of that size each) rather
        // than block by block. An incremental one cannot know it before the
        // read, and a disk's size would reserve far more than it writes.
        if (!incremental) {
            if (DWORD r = writer.SetBackupSize(kSourceDiskNumber, diskSize)) return r;
        }

        const DWORD readSize = ReadSizeFor(o.chunkSize);
        auto lengthAt = [&](uint64_t off) { return static_cast<DWORD>(std::min<uint64_t>(readSize, diskSize - off)); };
        // Three buffers take turns: the chunk digests of the two read ahead
        // are taken on a few threads while the oldest is written. Its own were
        // started two reads ago, so that the writer seldom waits for a helper
        // thread the host has put aside on a busy machine (more buffers gain
        // little more there, and lose a little on a quiet one as the data
        // leaves the processor's cache before it is written); an incremental
        // session, which sends the chunks whose digests changed, needs them
        // before it writes the buffer.
        constexpr unsigned kBuffers = 3;
        CIoBuffer bufs[kBuffers] = {CIoBuffer(readSize), CIoBuffer(readSize), CIoBuffer(readSize)};
        uint64_t batches[kBuffers] = {};
        const unsigned hashThreads = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
        CChunkDigester digester(o.benchmark ? 1 : hashThreads);
        // Reads a buffer and starts its digests.
        auto readAt = [&](uint64_t off, unsigned slot) -> DWORD {
            const DWORD len = lengthAt(off);
            if (DWORD r = src.Read(off, bufs[slot].data(), len)) return step = "reading the source", r;
            if (!o.benchmark)
                batches[slot] = digester.Start(bufs[slot].data(), len, o.chunkSize, &map.digests[off / o.chunkSize]);
            return 0;
        };
        CThrottle throttle(o.throttleBytesPerSecond);
        step = "writing disk data";
        for (unsigned k = 0; k + 1 < kBuffers && uint64_t{k} * readSize < diskSize; ++k) {
            if (DWORD r = readAt(uint64_t{k} * readSize, k)) return r;
        }
        for (uint64_t off = 0, turn = 0; off < diskSize; off += readSize, ++turn) {
            const unsigned slot = static_cast<unsigned>(turn % kBuffers);
            CIoBuffer& buf = bufs[slot];
            const DWORD len = lengthAt(off);
            // The buffer read next is the one written a turn ago, whose digests
            // were in before it was written.
            const uint64_t ahead = off + uint64_t{kBuffers - 1} * readSize;
            if (ahead < diskSize) {
                if (DWORD r = readAt(ahead, static_cast<unsigned>((turn + kBuffers - 1) % kBuffers))) return r;
            }
            if (!o.benchmark) digester.WaitFor(batches[slot]);
            // Runs of chunks to send go out as one record each.
            DWORD runStart = 0, runLen = 0;
            auto sendRun = [&]() -> DWORD {
                if (runLen == 0) return 0;
                const DWORD r = writer.DiskData(kSourceDiskNumber, off + runStart, buf.data() + runStart, runLen);
                report->dataBytes += runLen;
                runLen = 0;
                return r;
            };
            for (DWORD c = 0; c < len; c += o.chunkSize) {
                const DWORD n = std::min(o.chunkSize, len - c);
                const uint64_t index = (off + c) / o.chunkSize;
                // A full session leaves chunks of zeros unwritten: they read as zeros.
                const bool send = o.benchmark || (incremental ? map.digests[index] != parent.digests[index]
                                                              : !IsZero(buf.data() + c, n));
                if (send) {
                    if (runLen == 0) runStart = c;
                    runLen += n;
                } else if (DWORD r = sendRun()) {
                    return r;
                }
            }
            if (DWORD r = sendRun()) return r;
            if (progress) progress("backup", off + len, diskSize);
            throttle.Pace(off + len, o.cancelled);
            if (o.cancelled && o.cancelled()) return step = "the backup", ERROR_CANCELLED;
        }
        step = "closing the disk";
        if (DWORD r = writer.SetBackupSize(kSourceDiskNumber, report->dataBytes)) return r;
        if (DWORD r = writer.CloseDisk(kSourceDiskNumber)) return r;

        step = "writing the metadata blocks";
        const std::string header =
            plat::FormatA("source=%s\r\nsize=%llu\r\nchunk=%lu\r\nparent=%lu\r\n", plat::ToUtf8(o.source).c_str(),
                          static_cast<unsigned long long>(diskSize), static_cast<unsigned long>(o.chunkSize),
                          static_cast<unsigned long>(map.parentSession));
        if (DWORD r = writer.CreateBlock(kHeaderBlock, SECTION_SESSION_HEADER)) return r;
        if (DWORD r = writer.BlockData(kHeaderBlock, 0, header.data(), static_cast<DWORD>(header.size()))) return r;
        if (!volumes.empty()) {
            const std::string layout = VolumeLayoutBlock(volumes, kSourceDiskNumber);
            if (DWORD r = writer.CreateBlock(kVolumeLayoutBlock, SECTION_SUBSESSION_METADATA)) return r;
            if (DWORD r = writer.BlockData(kVolumeLayoutBlock, 0, layout.data(), static_cast<DWORD>(layout.size())))
                return r;
        }
        if (DWORD r = writer.CreateBlock(kDiskBlock, SECTION_VHD, kSourceDiskNumber)) return r;
        const std::string trailer = plat::FormatA("data=%llu\r\n", static_cast<unsigned long long>(report->dataBytes));
        if (DWORD r = writer.CreateBlock(kTrailerBlock, SECTION_SESSION_TRAILER)) return r;
        if (DWORD r = writer.BlockData(kTrailerBlock, 0, trailer.data(), static_cast<DWORD>(trailer.size()))) return r;
        step = "ending the stream";
        if (DWORD r = writer.EndOfStream()) return r;
        return writer.Flush();
    };
    rc = run();
    session->EndWrite();
    // Release closes the session and tells whether everything reached the destination.
    const DWORD sessionError = ErrorOf(session);
    const BOOL closed = session->Release();
    const DWORD closeError = closed ? 0 : GetLastError();
    report->session = number;
    report->parentSession = map.parentSession;
    report->diskSize = diskSize;
    report->streamBytes = writer.BytesProduced();
    report->seconds = SecondsSince(start);
    if (rc) return *error = Describe(step.c_str(), rc), rc;
    if (!closed) {
        const DWORD code = sessionError ? sessionError : closeError ? closeError : ERROR_GEN_FAILURE;
        return *error = Describe("closing the session", code), code;
    }
    report->storedBytes = SessionStoredBytes(o.destination, number);
    if (o.benchmark) return ERROR_SUCCESS;

    // The session describes itself before the job counts it: the disk layout,
    // then the information file, each written whole.
    const std::wstring folder =
        plat::JoinPath(plat::JoinPath(o.destination, kBaseFolder), plat::Format(L"S%010u", number));
    rc = plat::WriteFileAtomic(plat::JoinPath(folder, L"AdrConfigure.xml"), DiskLayoutXml(volumes, kSourceDiskNumber));
    if (rc) return *error = Describe("writing AdrConfigure.xml", rc), rc;
    SessionInfoFields fields = o.info;
    if (fields.sessionGuid.empty()) {
        GUID guid{};
        NewGuid(guid);
        fields.sessionGuid = GuidToBracedUpper(guid);
    }
    SessionFacts facts;
    facts.session = number;
    facts.incremental = incremental;
    facts.compressionLevel = o.compressionLevel;
    facts.storedBytes = report->storedBytes;
    facts.dataBytes = report->dataBytes;
    facts.destination = o.destination;
    facts.source = o.source;
    BackupInfoRecord info = MakeSessionInfo(fields, facts, volumes, &map, kSourceDiskNumber, L"Finished");
    rc = WriteBackupInfoXml(&info, plat::JoinPath(folder, L"BackupInfo.XML").c_str());
    if (rc) return *error = Describe("writing BackupInfo.XML", rc), rc;
    report->info = std::move(info);

    rc = plat::CreateDirectoryTree(stateFolder);
    if (rc == ERROR_SUCCESS) rc = SaveDigestMap(plat::JoinPath(stateFolder, MapFileName(number)), map);
    if (rc) return *error = Describe("saving the job state", rc), rc;
    // Other jobs learn from the list which full session a session depends on.
    if (o.keeper && !incremental) {
        rc = o.keeper->QxAddFullSessCfg(o.destination, number);
        if (rc)
            report->warning += (report->warning.empty() ? "" : "; ") +
                               Describe("recording the full session in the destination's list", rc);
    }
    return ERROR_SUCCESS;
}

DWORD VerifySession(const CBlockStoreBinding& store, const JobOptions& o, DWORD number, const ProgressFn& progress,
                    VerifyReport* report, std::string* error) {
    *report = VerifyReport{};
    report->session = number;
    const auto start = Clock::now();
    DigestMap map;
    DWORD rc = LoadDigestMap(plat::JoinPath(JobStateFolder(o.destination, o.source), MapFileName(number)), &map);
    if (rc) return *error = Describe("reading the session's digest map", rc), rc;
    report->parentSession = map.parentSession;
    report->diskSize = map.diskSize;
    report->storedBytes = SessionStoredBytes(o.destination, number);
    if (o.benchmark) return ERROR_SUCCESS;

    CJobLock lock;
    if (o.keeper) {
        rc = LockSessionChain(o, kSessLockRestore, number, number, &lock, error);
        if (rc) return rc;
    }

    const std::vector<DWORD> done = CompletedSessions(o.destination, o.source);
    CSourceDisk src;
    if (!done.empty() && done.back() == number && src.Open(o.source) == ERROR_SUCCESS && src.Size() == map.diskSize)
        report->comparedWithSource = true;

    IQxSession* session = nullptr;
    EncryptionRecord enc = o.encryption;
    rc = store.OpenSession(o.destination.c_str(), number, &session, enc.bytes);
    if (rc || !session) return *error = Describe("OpenSession", rc), rc ? rc : ERROR_GEN_FAILURE;
    IQxVHD* vhd = nullptr;
    if (!session->OpenVHD(map.disk, &vhd, 0) || !vhd) {
        rc = ErrorOf(session);
        session->Release();
        return *error = Describe("opening the session's disk", rc), rc ? rc : ERROR_GEN_FAILURE;
    }
    ULONGLONG pos = 0;
    CSha256 sessionHash, sourceHash;
    const DWORD readSize = ReadSizeFor(map.chunkSize);
    CIoBuffer buf(readSize), srcBuf(report->comparedWithSource ? readSize : 0);
    rc = vhd->Seek(0, &pos, 0) ? ERROR_SUCCESS : ErrorOf(vhd);
    for (uint64_t off = 0; rc == ERROR_SUCCESS && off < map.diskSize; off += readSize) {
        const DWORD len = static_cast<DWORD>(std::min<uint64_t>(readSize, map.diskSize - off));
        DWORD got = 0;
        if (!vhd->Read(buf.data(), len, &got)) {
            rc = ErrorOf(vhd);
            *error = Describe("reading the session's disk", rc);
            break;
        }
        if (got != len) {
            rc = ERROR_HANDLE_EOF;
            *error = plat::FormatA("the session's disk ended at %llu", static_cast<unsigned long long>(off) + got);
            break;
        }
        sessionHash.Update(buf.data(), len);
        for (DWORD c = 0; c < len; c += map.chunkSize) {
            const DWORD n = std::min(map.chunkSize, len - c);
            if (Sha256(buf.data() + c, n) != map.digests[(off + c) / map.chunkSize]) ++report->badChunks;
        }
        if (report->comparedWithSource) {
            if (src.Read(off, srcBuf.data(), len) != ERROR_SUCCESS || std::memcmp(srcBuf.data(), buf.data(), len) != 0)
                ++report->badChunks;
            sourceHash.Update(srcBuf.data(), len);
        }
        if (progress) progress("verify", off + len, map.diskSize);
    }
    vhd->Release();
    session->Release();
    report->seconds = SecondsSince(start);
    if (rc) {
        if (error->empty()) *error = Describe("reading the session's disk", rc);
        return rc;
    }
    report->sessionSha256 = DigestHex(sessionHash.Final());
    if (report->comparedWithSource) report->sourceSha256 = DigestHex(sourceHash.Final());
    if (report->badChunks) return *error = "the session does not match", ERROR_CRC;
    return ERROR_SUCCESS;
}

DWORD ReadSessionDisk(const CBlockStoreBinding& store, const JobOptions& o, DWORD number, VerifyReport* report,
                      std::string* error) {
    *report = VerifyReport{};
    report->session = number;
    const auto start = Clock::now();
    IQxSession* session = nullptr;
    EncryptionRecord enc = o.encryption;
    DWORD rc = store.OpenSession(o.destination.c_str(), number, &session, enc.bytes);
    if (rc || !session) return *error = Describe("OpenSession", rc), rc ? rc : ERROR_GEN_FAILURE;
    IQxVHD* vhd = nullptr;
    if (!session->OpenVHD(kSourceDiskNumber, &vhd, 0) || !vhd) {
        rc = ErrorOf(session);
        session->Release();
        return *error = Describe("opening the session's disk", rc), rc ? rc : ERROR_GEN_FAILURE;
    }
    ULONGLONG size = 0, pos = 0;
    rc = vhd->Seek(0, &size, 2) && vhd->Seek(0, &pos, 0) ? ERROR_SUCCESS : ErrorOf(vhd);
    const DWORD readSize = ReadSizeFor(kDefaultChunkSize);
    CIoBuffer buf(readSize);
    for (uint64_t off = 0; rc == ERROR_SUCCESS && off < size; off += readSize) {
        const DWORD len = static_cast<DWORD>(std::min<uint64_t>(readSize, size - off));
        DWORD got = 0;
        if (!vhd->Read(buf.data(), len, &got) || got != len)
            rc = got != len && ErrorOf(vhd) == 0 ? ERROR_HANDLE_EOF : ErrorOf(vhd);
    }
    vhd->Release();
    session->Release();
    report->diskSize = size;
    report->storedBytes = SessionStoredBytes(o.destination, number);
    report->seconds = SecondsSince(start);
    if (rc) return *error = Describe("reading the session's disk", rc), rc;
    return ERROR_SUCCESS;
}

namespace {

// One 64 KiB chunk of sample data: kind 0 zeros, 1 random, 2 text-like.
void FillChunk(BYTE* p, size_t n, std::mt19937_64& rng) {
    const unsigned kind = static_cast<unsigned>(rng() % 4);
    if (kind == 0) {
        std::memset(p, 0, n);
    } else if (kind == 1) {
        for (size_t i = 0; i + 8 <= n; i += 8) {
            const uint64_t v = rng();
            std::memcpy(p + i, &v, 8);
        }
    } else {
        static const char kWords[] = "block backup session image chain merge purge destination volume sector ";
        const uint64_t salt = rng();
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<BYTE>(kWords[(i * 7 + salt + i / 61) % (sizeof(kWords) - 1)]);
    }
}

}  // namespace

DWORD MakeSampleDisk(const std::wstring& path, uint64_t size, uint32_t seed) {
    if (size == 0 || size % 65536 != 0) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<plat::IFile> f;
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways), &f);
    if (rc) return rc;
    std::mt19937_64 rng(seed);
    std::vector<BYTE> buf(1u << 20);
    for (uint64_t off = 0; off < size; off += buf.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
        for (size_t c = 0; c < n; c += 65536) FillChunk(buf.data() + c, 65536, rng);
        if ((rc = plat::WriteAll(*f, off, buf.data(), n))) return rc;
    }
    return f->Sync();
}

DWORD MutateSampleDisk(const std::wstring& path, DWORD percent, uint32_t seed) {
    std::unique_ptr<plat::IFile> f;
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &f);
    if (rc) return rc;
    uint64_t size = 0;
    if ((rc = f->GetSize(&size))) return rc;
    std::mt19937_64 rng(seed ^ 0x5eedu);
    std::vector<BYTE> chunk(65536);
    for (uint64_t off = 0; off + chunk.size() <= size; off += chunk.size()) {
        if (rng() % 100 >= percent) continue;
        FillChunk(chunk.data(), chunk.size(), rng);
        chunk[0] ^= 0xA5;  // so that a chunk of zeros changes too
        if ((rc = plat::WriteAll(*f, off, chunk.data(), chunk.size()))) return rc;
    }
    return f->Sync();
}

}  // namespace jobengine
