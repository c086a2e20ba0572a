// The backup job: a full backup of a source disk into a new session on a
// destination, or an incremental one of the chunks that changed since the
// job's last complete session, and the read-back that checks sessions.
//
// Job state lives on the destination, beside the sessions:
//   <destination>\JobEngine\<source key>\S%010u.map   one digest map per
//   session that the library reported complete (DigestMap.h).
// The source key is derived from the source's path, so one destination holds
// the chains of several sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BackupStream.h"
#include "DigestMap.h"
#include "JobLocks.h"
#include "SessionRecords.h"
#include "StoreBinding.h"
#include "WinTypes.h"

namespace jobengine {

// The disk number the job gives its source in every session.
constexpr DWORD kSourceDiskNumber = 1;
constexpr DWORD kDefaultChunkSize = 65536;
constexpr DWORD kDefaultPieceSize = 2u << 20;

struct JobOptions {
    std::wstring source;
    std::wstring destination;
    DWORD compressionLevel = 1;
    DWORD diskFormat = 0;  // 0 own image format, 1 VHD
    DWORD chunkSize = kDefaultChunkSize;
    DWORD pieceSize = kDefaultPieceSize;
    bool forceFull = false;
    // Measures the write path alone: a full session of every chunk, zeros
    // included, without digests; the job state is left as it was.
    bool benchmark = false;
    // The session lock manager: a backup then locks the sessions its new
    // session depends on, a read-back the session it reads, and each full
    // session is recorded in the destination's list of full sessions. Null:
    // no session locks.
    const CKeeperBinding* keeper = nullptr;
    // Asked after each piece of data: true stops the job with ERROR_CANCELLED.
    std::function<bool()> cancelled;
    // The most bytes per second a pass over the disk reads; 0: no limit.
    uint64_t throttleBytesPerSecond = 0;
    // The session's encryption (all zero: not encrypted), handed to the
    // storage library for every image of a new session and for reading one.
    EncryptionRecord encryption;
    // The session's facts in its information file (a new session GUID when
    // sessionGuid is empty).
    SessionInfoFields info;
};

// Holds a pass over a disk to a rate: Pace(bytes) after each piece sleeps
// until the bytes so far are within the rate, in short steps, and returns
// early when stop (if any) answers true.
class CThrottle {
public:
    explicit CThrottle(uint64_t bytesPerSecond);
    void Pace(uint64_t bytesSoFar, const std::function<bool()>& stop);

private:
    uint64_t m_rate;
    std::chrono::steady_clock::time_point m_start;
};

struct BackupReport {
    DWORD session = 0;
    DWORD parentSession = 0;  // 0: full
    uint64_t diskSize = 0;
    uint64_t dataBytes = 0;    // disk data handed to the library
    uint64_t streamBytes = 0;  // the whole command stream
    uint64_t storedBytes = 0;  // the session folder's files afterwards
    double seconds = 0;
    std::string warning;                // a step after the session was complete that did not succeed
    std::vector<SourceVolume> volumes;  // the source disk's volumes, as recorded
    BackupInfoRecord info;              // the information file written (ID empty: none)
};

struct VerifyReport {
    DWORD session = 0;
    DWORD parentSession = 0;
    uint64_t diskSize = 0;
    uint64_t storedBytes = 0;
    double seconds = 0;
    uint64_t badChunks = 0;
    bool comparedWithSource = false;
    std::string sessionSha256;
    std::string sourceSha256;  // when compared with the source
};

// Progress of a long run: bytes done of total.
using ProgressFn = std::function<void(const char* phase, uint64_t done, uint64_t total)>;

// The folder of a source's job state on a destination.
std::wstring JobStateFolder(const std::wstring& destination, const std::wstring& source);
// The digest map of a session of the job.
std::wstring DigestMapPath(const std::wstring& destination, const std::wstring& source, DWORD session);
// The sessions the job completed for this source, ascending.
std::vector<DWORD> CompletedSessions(const std::wstring& destination, const std::wstring& source);
// The sessions of the job's chain that session belongs to, newest first:
// session, its parent and so on down to the full session, by the job's
// digest maps. 0, or the code of a map that cannot be read
// (ERROR_FILE_CORRUPT for a chain that does not end).
DWORD ChainSessions(const std::wstring& destination, const std::wstring& source, DWORD session,
                    std::vector<DWORD>* chain);
// The full session that session (of this job) depends on, by the job's
// digest maps: session itself when it is full. 0, or the code of a map that
// cannot be read (ERROR_FILE_CORRUPT for a chain that does not end).
DWORD ChainFullSession(const std::wstring& destination, const std::wstring& source, DWORD session, DWORD* full);
// Sum of the file sizes in a session's folder (<destination>\VStore\S%010u).
uint64_t SessionStoredBytes(const std::wstring& destination, DWORD session);

// The read size of a pass over a disk: whole chunks, about 2 MiB.
DWORD ReadSizeFor(DWORD chunkSize);

// Locks session lockedNumber of the job, and those it depends on back to the
// full one (dependsOn: the newest of them, 0 for none), with a lock of kind
// (kSessLockBackup, whose number is the new session's, or a restore kind,
// whose number is the session read). Other sources' sessions that lie between
// the chain's may be locked too (see BackupJob.cpp). 0, or the code with
// *error naming who keeps the lock out.
DWORD LockSessionChain(const JobOptions& options, int32_t kind, DWORD dependsOn, DWORD lockedNumber, CJobLock* lock,
                       std::string* error);

// Writes one session. 0, or the code with *error telling which step failed;
// the job state is only updated when the library reports the session complete,
// after the session's records (the volume layout block in the session's
// stream, then AdrConfigure.xml and BackupInfo.XML "Finished") are written
// whole, so that a session the job counts is one that describes itself. An
// encryption or disk format the session cannot be written in is refused
// before anything is written (ERROR_NOT_SUPPORTED).
// With a session lock manager, a backup whose parent sessions another job
// holds (a merge) is refused before anything is written.
DWORD RunBackup(const CBlockStoreBinding& store, const JobOptions& options, const ProgressFn& progress,
                BackupReport* report, std::string* error);

// Reads a session's disk back through the library (under a restore lock with
// a session lock manager) and checks every chunk against the session's digest map; the job's newest session is also compared
// byte for byte with the source. 0 when it matches; ERROR_CRC when it does
// not; another code when it could not be read.
// The read path's own throughput: reads session number's disk whole, as a
// restore reads it, checking nothing (a --bench backup keeps no job state to
// check against). Fills the size, stored bytes and seconds of the report.
DWORD ReadSessionDisk(const CBlockStoreBinding& store, const JobOptions& o, DWORD number, VerifyReport* report,
                      std::string* error);
DWORD VerifySession(const CBlockStoreBinding& store, const JobOptions& options, DWORD session,
                    const ProgressFn& progress, VerifyReport* report, std::string* error);

// Writes a sample disk of size bytes (a multiple of 64 KiB): a mix of random,
// text-like and zero chunks, reproducible from seed. mutateOnly changes about
// one chunk in mutatePercent of an existing file instead. 0 or the code.
DWORD MakeSampleDisk(const std::wstring& path, uint64_t size, uint32_t seed);
DWORD MutateSampleDisk(const std::wstring& path, DWORD mutatePercent, uint32_t seed);

}  // namespace jobengine
