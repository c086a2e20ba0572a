/*
 * Runs one job from a script: the script is decrypted and parsed into a job record, and that
 * record decides whether a backup, a restore or a copy follows. RunJobScript drives it all. It
 * reads the record, opens the job's monitor, fills JobOptions, binds the storage library and then
 * the session lock manager, and calls the runner for the job type. The runners hand back an
 * Outcome instead of reporting the end themselves, so the final status, message and exit code are
 * set in one place. Passwords pass through as fixed 64-byte encryption records, which the runners
 * wipe once the session has been written or read.
 */
#include "ScriptJob.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <strings.h>

#include "BackupJob.h"
#include "Coding.h"
#include "CoreApiJobScriptLayout.h"
#include "CoreApiJobs.h"
#include "CoreFuncsHostServices.h"
#include "CoreFuncsKeyStore.h"
#include "CoreFuncsRecords.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "JobMonitorOwner.h"
#include "JobMonitorValues.h"
#include "KernelObjects.h"
#include "RecoveryCore.h"
#include "RestoreJob.h"
#include "Retention.h"
#include "Secret.h"
#include "Text.h"
#include "Time.h"
#include "XmlKit.h"

namespace jobengine {
namespace {

constexpr DWORD kLayoutId = 102;
constexpr DWORD kRuleId = 103;
// 16 MiB (16,777,216 bytes), compared with the file's size before any of it is loaded into memory.
constexpr uint64_t kMaxScriptSize = 16u << 20;

const wchar_t* LayoutResource(DWORD id) {
    // Static, because the caller gets a bare pointer into the string: the text has to outlive the
    // call. An id that is neither the layout nor the rules gives null.
    static const std::wstring layout = coreapi_layout::LayoutText();
    if (id == kLayoutId) return layout.c_str();
    if (id == kRuleId) return coreapi_layout::kRules;
    return nullptr;
}

// The job record read from a script; released with the object.
class CScript {
public:
    CScript() = default;
    ~CScript() {
        if (m_handle) XmlKitReleaseStruct(m_handle);
    }
    // The destructor releases m_handle, so a copy would release the same handle twice.
    CScript(const CScript&) = delete;
    CScript& operator=(const CScript&) = delete;

    // Fills the record in steps that each need the one before: size check, read, decryption in
    // place, parsing, size check of the result. 0 on success; else a code with *error naming the
    // step, and m_record stays null. Meant to be called once per object, since m_handle holds a
    // single parsed record.
    DWORD Read(const std::wstring& path, std::string* error) {
        std::string blob;
        uint64_t size = 0;
        DWORD rc = plat::GetFileSize64(path, &size);
        if (rc) return *error = "the job script cannot be opened", rc;
        if (size > kMaxScriptSize) return *error = "the job script is too large", ERROR_FILE_TOO_LARGE;
        if ((rc = plat::ReadWholeFile(path, &blob))) return *error = "the job script cannot be read", rc;
        // Goes in as the size of the encrypted file; the value the decryption leaves in it is the
        // length that gets parsed. The wipes still cover the whole of blob.
        DWORD length = static_cast<DWORD>(blob.size());
        if (QxDecryptData(reinterpret_cast<BYTE*>(blob.data()), &length) != 0) {
            plat::WipeSecret(blob.data(), blob.size());
            return *error = "the job script cannot be decrypted", ERROR_INVALID_DATA;
        }
        const int xrc = XmlKitXmlTextToStruct(LayoutResource, kLayoutId, kRuleId, L"_QXJOBSCRIPT",
                                              reinterpret_cast<const BYTE*>(blob.data()), length, &m_handle);
        // The decrypted text can hold the job's passwords, so it is wiped as soon as it is parsed,
        // before the result is even looked at. The record is taken from m_handle, not from this
        // buffer.
        plat::WipeSecret(blob.data(), blob.size());
        void* rec = nullptr;
        DWORD recSize = 0;
        // The buffer is about to be used as a _QXJOBSCRIPT, so its size must match exactly: with a
        // layout text that disagrees with the struct, fields would be read from the wrong offsets.
        if (xrc != 0 || XmlKitGetStructBuffer(m_handle, &rec, &recSize) != 0 || recSize != sizeof(_QXJOBSCRIPT)) {
            wchar_t text[1024] = {};
            XmlKitGetLastErrorText(text, 1024);
            return *error = "the job script is not a job record: " + plat::ToUtf8(text), ERROR_INVALID_DATA;
        }
        // Points into the buffer behind m_handle, so the record and every string it refers to last
        // only as long as this object.
        m_record = static_cast<const _QXJOBSCRIPT*>(rec);
        return 0;
    }
    // Only after Read returned 0; before that there is no record to refer to.
    const _QXJOBSCRIPT& Record() const { return *m_record; }

private:
    void* m_handle = nullptr;
    const _QXJOBSCRIPT* m_record = nullptr;
};

// The job's monitor as the job program writes it.
class CReporter {
public:
    explicit CReporter(DWORD jobId) : m_monitor(jobId) {}

    void Phase(uint32_t phase) {
        // Each update starts from a zeroed record and names in ulUpdateMask what it carries, so
        // the other fields are not meant as values.
        _QXJOBMONITOR u{};
        u.ulUpdateMask = kJmUpdatePhase;
        u.ulJobPhase = phase;
        m_monitor.Update(u);
    }
    void Progress(uint64_t done, uint64_t total, uint32_t session, const std::wstring& text) {
        _QXJOBMONITOR u{};
        u.ulUpdateMask = kJmUpdateProgress;
        u.ullValue1 = done;
        u.ullValue2 = total;
        u.ullValue3 = session;
        // Milliseconds since the reporter was made, so the preparation before the first transfer
        // counts too.
        u.ullValue4 = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count());
        // Whole percent, rounded down: 2 of 3 gives 200 / 3 = 66. A total of 0 gives 0 instead of
        // a division by zero.
        u.ulValue6 = total ? static_cast<uint32_t>(done * 100 / total) : 0;
        // Cut to 255 characters, which leaves the last of the field's 256 places for the
        // terminator.
        plat::ToU16Field(text.size() > 255 ? text.substr(0, 255) : text, u.wszText, 256);
        m_monitor.Update(u);
    }
    // The end the job reports. A cancel request stays in the record as it is.
    void End(uint32_t status, const std::wstring& text) {
        // Two updates, the text before the status: whoever sees the final status finds the closing
        // text already in place.
        _QXJOBMONITOR u{};
        u.ulUpdateMask = kJmBitText;
        plat::ToU16Field(text.size() > 255 ? text.substr(0, 255) : text, u.wszText, 256);
        m_monitor.Update(u);
        u.ulUpdateMask = kJmUpdateStatus;
        u.ulJobStatus = status;
        m_monitor.Update(u);
    }
    bool CancelRequested() {
        _QXJOBMONITOR r{};
        // A monitor that cannot be read counts as no request, so the job goes on.
        return m_monitor.Read(&r) && r.ulJobStatus == kJmStatusCancelRequested;
    }

private:
    JobMonitorOwner m_monitor;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// Strings in the job record may be null, and a std::wstring must not be built from a null pointer;
// null becomes empty.
std::wstring Text(const wchar_t* s) { return s ? s : L""; }

// A job works on the first node of its record only; null when the count is 0 or the list is
// missing.
const _QXNODE* FirstNode(const _QXJOBSCRIPT& r) { return r.nNodeItems && r.pQxNodeList ? r.pQxNodeList : nullptr; }

std::wstring SessionFolder(const std::wstring& destination, DWORD session) {
    // The number is padded to ten digits: session 12 lies in \VStore\S0000000012.
    return destination + plat::Format(L"\\VStore\\S%010u", session);
}

// The encryption type this build writes: encryption library 1 (shifted left by
// 16) with algorithm 2, AES-256 through CryptoLayer.
constexpr DWORD kEncryptTypeAes256 = 0x10002;
// The session password is kept in the 64-byte encryption record: at most 23 characters.
constexpr size_t kMaxSessionPassword = 23;

// The 64-byte encryption record of a type and password: the password (UTF-16)
// at 0, the library (type >> 16) at 48, the algorithm (type & 0xFF) at 50.
void MakeEncryptionRecord(DWORD type, const std::wstring& password, EncryptionRecord* record) {
    // Zeroed first, so that whatever follows a short password is zero. 23 characters take 46
    // bytes, which leaves bytes 46 and 47 as a terminator in front of the library number. Type
    // 0x10002 splits into library 1 and algorithm 2. A longer password would be cut here without
    // notice, which is why RunBackupJob refuses one beforehand.
    std::memset(record->bytes, 0, sizeof record->bytes);
    std::u16string units = plat::ToU16(password);
    std::memcpy(record->bytes, units.data(), std::min(units.size(), kMaxSessionPassword) * 2);
    plat::WipeSecret(units);
    plat::StoreLe<uint16_t>(record->bytes + kEncryptionTypeOffset, static_cast<uint16_t>(type >> 16));
    record->bytes[kEncryptionAlgorithmOffset] = static_cast<BYTE>(type & 0xFF);
}

// See SessionReadEncryption, for a session whose information is read.
DWORD EncryptionOfSession(const BackupInfoRecord& info, DWORD session, const plat::SecretString& given,
                          EncryptionRecord* record, std::string* error) {
    // The record is filled only at the last step, so after any failure it is still all zero.
    std::memset(record->bytes, 0, sizeof record->bytes);
    const DWORD encryptType = static_cast<DWORD>(std::wcstoul(info.BackupDetail.EncryptType.c_str(), nullptr, 10));
    // Type 0 means a session that is not encrypted, and an empty or non-numeric text reads as 0
    // too. The zeroed record is then the answer, and a password that was given is not looked at.
    if (encryptType == 0) return 0;
    // A password that was given takes precedence and must match the session's stored hash; the key
    // store is asked, by the session's GUID, only when none was given.
    plat::SecretString password(given.c_str());
    if (password.empty()) {
        wchar_t buffer[64] = {};
        DWORD size = 64;
        const DWORD k = QxGetSessPwdFromKeyMgmtDBEx(buffer, &size, info.BackupDetail.SessGuid.c_str());
        password.Assign(k == 0 ? buffer : nullptr);
        plat::WipeSecret(buffer, sizeof buffer);
        if (password.empty())
            return *error = plat::FormatA(
                       "session %lu is encrypted: its password is needed (the key store has none, "
                       "code 0x%08lX)",
                       static_cast<unsigned long>(session), static_cast<unsigned long>(k)),
                   ERROR_INVALID_PASSWORD;
    } else if (!QxValidateSessPwdByHash(password.c_str(), static_cast<DWORD>((password.size() + 1) * 2),
                                        info.BackupDetail.EncryptPasswordHash.c_str())) {
        return *error = plat::FormatA("the password does not open session %lu", static_cast<unsigned long>(session)),
               ERROR_INVALID_PASSWORD;
    }
    MakeEncryptionRecord(encryptType, password.str(), record);
    return 0;
}

// The defaults mean success, so Outcome{} is a finished job with nothing to add. For a finished
// backup the message also collects what went wrong without failing the job.
struct Outcome {
    uint32_t status = kStatusFinished;
    std::string message;
};

Outcome Failed(DWORD rc, const std::string& error) {
    Outcome o;
    // A cancel is kept apart from a failure: RunJobScript ends with a failing exit code only for
    // kStatusFailed.
    o.status = rc == ERROR_CANCELLED ? kStatusCanceled : kStatusFailed;
    o.message = error;
    return o;
}

Outcome RunBackupJob(const _QXJOBSCRIPT& job, JobOptions& o, const CBlockStoreBinding& store, CReporter& rep) {
    // Only the first volume of the first node is backed up.
    const _QXNODE* node = FirstNode(job);
    if (!node || !node->pBackupVolumeList || node->nVolumeApp == 0 || !node->pBackupVolumeList[0].pwszVolName)
        return Failed(ERROR_INVALID_PARAMETER, "the job record names no source disk");
    // Encryption asked for is honoured or the job fails before it writes anything.
    const plat::SecretString password(job.pwszEncryptPassword);
    // Either a type or a password counts as asking for encryption. A password with type 0
    // therefore fails at the type check below instead of giving a plain session.
    if (job.dwEncryptType != 0 || !password.empty()) {
        if (job.dwEncryptType != kEncryptTypeAes256)
            return Failed(ERROR_NOT_SUPPORTED,
                          plat::FormatA("encryption type %lu is not one this build can write (it writes %lu, AES-256)",
                                        static_cast<unsigned long>(job.dwEncryptType),
                                        static_cast<unsigned long>(kEncryptTypeAes256)));
        if (password.empty()) return Failed(ERROR_INVALID_PASSWORD, "encryption was asked for without a password");
        if (password.size() > kMaxSessionPassword)
            return Failed(ERROR_INVALID_PASSWORD, "the session password is longer than 23 characters");
        MakeEncryptionRecord(job.dwEncryptType, password.str(), &o.encryption);
        // Written in decimal (0x10002 becomes 65538), the base in which EncryptionOfSession reads
        // a session's type back.
        o.info.encryptType = std::to_wstring(job.dwEncryptType);
        if (DWORD rc = QxGetHashValueStringForStr(password.c_str(), o.info.passwordHash))
            return Failed(rc, "the session password cannot be hashed");
    }
    o.source = node->pBackupVolumeList[0].pwszVolName;
    // Method 0 forces a full session; for any other value the choice is left to RunBackup.
    o.forceFull = job.usJobMethod == 0;
    o.compressionLevel = job.dwCompressionLevel;
    if (DWORD rc = plat::CreateDirectoryTree(o.destination))
        return Failed(rc, "the destination folder cannot be created");
    // Has to be asked before RunBackup, since afterwards the new session could be among those
    // found.
    const bool hadSessions = !CompletedSessions(o.destination, o.source).empty();
    o.info.backupName = Text(job.pwszComments);
    o.info.hostName = Text(node->pwszNodeName);
    o.info.jobId = std::to_wstring(job.ulShrMemID);
    GUID guid{};
    NewGuid(guid);
    // Made here and not left to the backup, because the key store entry written after the backup
    // needs the same GUID.
    o.info.sessionGuid = GuidToBracedUpper(guid);
    rep.Phase(kPhaseTransfer);
    BackupReport r;
    std::string error;
    // r is captured by reference, so each call reports the session number that r holds at that
    // moment.
    ProgressFn progress = [&](const char*, uint64_t done, uint64_t total) {
        rep.Progress(done, total, r.session, L"backing up " + o.source);
    };
    const DWORD rc = RunBackup(store, o, progress, &r, &error);
    // Wiped whether the backup worked or not. The retention below gets the same options but does
    // not use the encryption record; the key store gets the password itself.
    plat::WipeSecret(o.encryption.bytes, sizeof o.encryption.bytes);
    const bool incremental = r.parentSession != 0;
    Outcome out = rc ? Failed(rc, error) : Outcome{};
    const wchar_t* status = out.status == kStatusFinished   ? L"Finished"
                            : out.status == kStatusCanceled ? L"Canceled"
                                                            : L"Failed";
    // A finished session has described itself (RunBackup); one that did not
    // finish is recorded as such, so that it stays recognisable by its status.
    rep.Phase(kPhaseRecording);
    BackupInfoRecord rec = r.info;
    const std::wstring folder = SessionFolder(o.destination, r.session);
    if (out.status == kStatusFinished) {
        const auto note = [&out](const std::string& text) { out.message += (out.message.empty() ? "" : "; ") + text; };
        // Later jobs on this machine find the session's password by its GUID.
        if (!password.empty()) {
            // From here on a failure only adds a note to the message: the session is written, so
            // the job still counts as finished.
            if (DWORD k = QxAddSessPwdIntoKeyMgmtDB(WStrToGuid(o.info.sessionGuid), password.c_str(),
                                                    static_cast<DWORD>(password.size())))
                note(plat::FormatA("the session password was not kept in the key store (code 0x%08lX)", k));
        }
        if (QxUpdateBackupInfoDbForBackup(o.destination, folder) != 0)
            note("the backup information database was not updated");
    } else {
        SessionFacts facts;
        facts.session = r.session;
        facts.incremental = incremental;
        facts.compressionLevel = o.compressionLevel;
        facts.dataBytes = r.dataBytes;
        facts.destination = o.destination;
        facts.source = o.source;
        rec = MakeSessionInfo(o.info, facts, r.volumes, nullptr, kSourceDiskNumber, status);
        // Session 0 means that the backup ended before it had a number; without a number and a
        // folder there is nowhere to put the description.
        if (r.session && plat::IsDirectory(folder)) {
            if (DWORD w = WriteBackupInfoXml(&rec, (folder + L"\\BackupInfo.XML").c_str()))
                out.message +=
                    plat::FormatA("%swriting BackupInfo.XML failed (code 0x%08lX)", out.message.empty() ? "" : "; ", w);
        }
    }
    // Recorded for every backup that got as far as running, finished or not. A rest point count of
    // 0 sets no limit, so the largest DWORD is passed in its place.
    QxUpdateHistoryBackup(&rec, job.usRestPoint ? job.usRestPoint : 0xFFFFFFFFu, 1, nullptr);
    if (out.status == kStatusFinished) {
        rep.Phase(kPhaseRetention);
        std::string warning;
        // The return code is not needed: a retention that fails describes itself in warning, which
        // joins the message, and the backup stays finished.
        ApplyRetention(store, o, job.usRestPoint, &warning);
        std::string message = plat::FormatA("session %lu (%s) written", static_cast<unsigned long>(r.session),
                                            hadSessions && incremental ? "incremental" : "full");
        // Notes from the recording come first, then the backup's own warning, then the
        // retention's; empty ones add no separator.
        for (const std::string* w : {&out.message, &r.warning, &warning})
            if (!w->empty()) message += "; " + *w;
        out.message = message;
    }
    return out;
}

// Serves restore and copy alike. They differ in where the target is named and in the kind of
// session lock; after that both read the session back through RestoreSession.
Outcome RunReadBackJob(const _QXJOBSCRIPT& job, JobOptions& o, const CBlockStoreBinding& store, CReporter& rep) {
    const _QXNODE* node = FirstNode(job);
    if (!node || node->ulSessNum == 0) return Failed(ERROR_INVALID_PARAMETER, "the job record names no session");
    std::wstring target;
    int32_t kind = kSessLockRestore;
    if (job.usJobType == kJobTypeRestore) {
        // A record without a target volume leaves target empty, which the check after both
        // branches turns into an error.
        if (node->pRestoreVolumeAppList && node->nVolumeApp && node->pRestoreVolumeAppList[0].pDestVolumeName)
            target = node->pRestoreVolumeAppList[0].pDestVolumeName;
    } else {
        target = Text(node->pwszSessPath);
        kind = kSessLockOffCopy;
        // The copy is the session's disk as it reads: an encrypted copy is not one this program writes.
        if (job.dwEncryptTypeCopySession != 0 ||
            (job.pwszEncryptPasswordCopySession && *job.pwszEncryptPasswordCopySession))
            return Failed(ERROR_NOT_SUPPORTED, "an encrypted copy of a session is not one this build writes");
    }
    if (target.empty()) return Failed(ERROR_INVALID_PARAMETER, "the job record names no target");
    BackupInfoRecord info;
    const std::wstring folder = SessionFolder(o.destination, node->ulSessNum);
    if (ReadBackupInfoXml((folder + L"\\BackupInfo.XML").c_str(), &info) != 0 || info.BackupDetail.RootItems.empty())
        return Failed(ERROR_NOT_FOUND, "the session's BackupInfo.XML names no disk");
    // Backups that were canceled or failed are described with those words by RunBackupJob, so
    // their partial sessions are turned away here.
    if (!plat::EqualsNoCase(info.BackupStatus.Status, L"Finished"))
        return Failed(ERROR_INVALID_DATA,
                      "the session is not complete (" + plat::ToUtf8(info.BackupStatus.Status) + ")");
    // The source comes from the session, not from the job record: RestoreSession finds the digest
    // map by destination and source together.
    o.source = SourceOfSession(info);
    // An encrypted session is read with its password: the job's (checked
    // against the session's hash) or the one the key store keeps for it.
    {
        // The inner block ends the password object before the long read starts; only the
        // encryption record goes on.
        const plat::SecretString password(node->pwszEncryptPasswordRestore);
        std::string why;
        if (DWORD rc = EncryptionOfSession(info, node->ulSessNum, password, &o.encryption, &why))
            return Failed(rc, why);
    }
    rep.Phase(kPhaseReadBack);
    RestoreReport r;
    std::string error;
    ProgressFn progress = [&](const char*, uint64_t done, uint64_t total) {
        rep.Progress(done, total, node->ulSessNum, L"restoring to " + target);
    };
    const DWORD rc = RestoreSession(store, o, node->ulSessNum, kind, target, progress, &r, &error);
    plat::WipeSecret(o.encryption.bytes, sizeof o.encryption.bytes);
    if (rc) return Failed(rc, error);
    Outcome out;
    out.message = plat::FormatA("session %lu restored to %s", static_cast<unsigned long>(node->ulSessNum),
                                plat::ToUtf8(target).c_str());
    return out;
}

// The job id a script's file name carries ("QxJobScript-%08u.xml"), so that
// a script that cannot be read is still reported in its job's monitor.
DWORD JobIdFromName(const std::wstring& path) {
    // Reads the digits after the last dash up to the first other character:
    // QxJobScript-00000042.xml gives 42. Without a dash or digits the result is 0, which the
    // caller takes as no id.
    const size_t dash = path.rfind(L'-');
    if (dash == std::wstring::npos) return 0;
    DWORD id = 0;
    for (size_t i = dash + 1; i < path.size() && iswdigit(path[i]); ++i)
        id = id * 10 + static_cast<DWORD>(path[i] - L'0');
    return id;
}

}  // namespace

int RunJobScript(const std::wstring& scriptPath) {
    // Held for the whole run: the engine tells from it that a job runs.
    std::unique_ptr<plat::NamedMutex> jobMutex;
    // A wait of 0 does not block. Its result is not looked at, and the job also runs when the
    // mutex could not be made.
    if (plat::NamedMutex::Create(kJobProcessMutexName, false, &jobMutex) == 0) jobMutex->Wait(0);

    CScript script;
    std::string error;
    if (DWORD rc = script.Read(scriptPath, &error)) {
        std::fprintf(stderr, "JobEngine: %s (code 0x%08lX)\n", error.c_str(), static_cast<unsigned long>(rc));
        // There is no record to take the job id from, so it comes from the file name, and a
        // reporter made just for this writes the end.
        if (const DWORD id = JobIdFromName(scriptPath)) CReporter(id).End(kStatusFailed, plat::FromUtf8(error));
        return kExitNoScript;
    }
    // Refers to memory that script owns, so script has to stay alive until the job has ended.
    const _QXJOBSCRIPT& job = script.Record();
    CReporter rep(job.ulShrMemID);
    rep.Phase(kPhasePreparing);

    JobOptions o;
    o.destination = Text(job.pwszDestPath);
    // Turns millions of bytes per minute into bytes per second: 600 gives 10,000,000. Widened to
    // 64 bits first, because in 32 bits the product would overflow from 4295 on.
    o.throttleBytesPerSecond = static_cast<uint64_t>(job.dwThroughoutThrottling) * 1000000 / 60;
    // Asks the monitor anew at each call; RestoreSession does so once per buffer. rep is declared
    // before o and so outlives this reference.
    o.cancelled = [&rep]() { return rep.CancelRequested(); };
    Outcome out;
    CBlockStoreBinding store;
    CKeeperBinding keeper;
    std::string what;
    if (o.destination.empty()) {
        out = Failed(ERROR_INVALID_PARAMETER, "the job record names no destination");
    } else if (DWORD rc = store.Load(L"", &what)) {
        out = Failed(rc, "the storage library cannot be bound: " + what);
    } else if ((rc = keeper.Load(L"", &what))) {
        out = Failed(rc, "the session lock manager cannot be bound: " + what);
    } else {
        // Set only once the lock manager is bound: a null keeper would make RestoreSession and
        // ApplyRetention go ahead without taking a session lock.
        o.keeper = &keeper;
        switch (job.usJobType) {
            case kJobTypeBackup:
                out = RunBackupJob(job, o, store, rep);
                break;
            case kJobTypeRestore:
            case kJobTypeCopy:
                out = RunReadBackJob(job, o, store, rep);
                break;
            default:
                out = Failed(ERROR_NOT_SUPPORTED, "this job program runs backup, restore and copy jobs");
                break;
        }
    }
    // Every path past the reading of the script comes through here, so the monitor gets its final
    // status even when a library could not be bound.
    rep.End(out.status, plat::FromUtf8(out.message));
    if (out.status != kStatusFinished) std::fprintf(stderr, "JobEngine: %s\n", out.message.c_str());
    // A canceled job exits like a finished one; the monitor's status tells the two apart.
    return out.status == kStatusFailed ? 1 : kExitDone;
}

DWORD SessionReadEncryption(const std::wstring& destination, DWORD session, const plat::SecretString& password,
                            EncryptionRecord* record, std::string* error) {
    // Cleared before anything can fail, so a caller that gets an error holds no leftover key
    // material. On success the record contains the password, and wiping it is up to the caller.
    std::memset(record->bytes, 0, sizeof record->bytes);
    BackupInfoRecord info;
    const std::wstring file = SessionFolder(destination, session) + L"\\BackupInfo.XML";
    if (ReadBackupInfoXml(file.c_str(), &info) != 0)
        return *error = plat::FormatA("session %lu has no BackupInfo.XML that can be read",
                                      static_cast<unsigned long>(session)),
               ERROR_NOT_FOUND;
    return EncryptionOfSession(info, session, password, record, error);
}

}  // namespace jobengine
