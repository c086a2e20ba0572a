// The browse and mount commands, through CoreApi's recovery point object, its
// mount exports (the mount manager over the browser provider and VDiskMount)
// and its file list handler, as the web service drives them.
//
// A mounted volume is served by the process that mounted it: `mount` stays
// and serves it until `dismount` (from any process) takes it down, or until
// it is interrupted, when it takes the mount down itself. With --detach it
// serves from a background process of its own and returns once the volume is
// mounted.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ClientSupport.h"
#include "CoreApiFileList.h"
#include "CoreApiMount.h"
#include "CoreApiRestPoints.h"
#include "Files.h"
#include "Text.h"
#include "UniqueFd.h"

namespace jobclient {

namespace {

// Raised by the signal handler, which does nothing else, and polled by the serving loop in
// MountAndServe. Nothing clears it, so one signal is enough to end the serving.
std::atomic<bool> g_interrupted{false};

void OnSignal(int) { g_interrupted = true; }

// Only the destination path is filled in; the other fields stay as ZeroNetConnInfo leaves them.
// The mount requests and the recovery point lookups both take their connection from here, so they
// name a destination in the same form.
NET_CONN_INFO Destination(const std::string& dest) {
    NET_CONN_INFO info{};
    ZeroNetConnInfo(info);
    SetNetConnField(info.szDestPath, Absolute(dest));
    return info;
}

std::wstring SessionName(uint32_t session) { return plat::Format(L"S%010u", session); }

// chars is the capacity of the fixed field, not the length of its text, and has to match the
// record's array: 260 for the paths, 12 for the backup date, 10 for the backup time.
std::string Text(const wchar_t* field, size_t chars) { return plat::ToUtf8(FieldText(field, chars)); }

// The recovery point object of a destination; null (and a message) when it has none that can be read.
IRestorePoint* OpenPoints(const NET_CONN_INFO& info, const std::string& dest) {
    IRestorePoint* points = nullptr;
    const DWORD rc = CreateIRestorePoint(&info, &points);
    // Success needs both a zero code and an object. The caller then owns the object and must call
    // Release on it.
    if (rc == 0 && points) return points;
    std::fprintf(stderr, "JobClient: %s holds no recovery point that can be read: %s\n", dest.c_str(),
                 CodeText(rc).c_str());
    return nullptr;
}

}  // namespace

// Adds a hint after a mount has failed and changes no result. It prints nothing when the
// destination cannot be opened or the session is not marked as encrypted, so the caller must
// already have reported the failure itself.
void ExplainEncryptedSession(const std::string& dest, uint32_t session) {
    const NET_CONN_INFO info = Destination(dest);
    IRestorePoint* points = nullptr;
    if (CreateIRestorePoint(&info, &points) != 0 || !points) return;
    std::vector<RestPointDay> days;
    // The bounds run from an empty start to the last second of the year 9999, so that no session
    // is left out for its date.
    points->GetRestorePoints(L"", L"9999-12-31 23:59:59", days, FALSE);
    points->Release();
    // Recovery points carry their session number as plain decimal text, so session 7 is compared
    // as "7" here and not as S0000000007.
    const std::wstring number = std::to_wstring(session);
    // An encryptType that is empty or "0" counts as not encrypted; any other value brings the
    // hint.
    for (const RestPointDay& day : days)
        for (const RestPointInfo& p : day.points)
            if (p.sessionNumber == number && !p.encryptType.empty() && p.encryptType != L"0")
                std::fprintf(stderr,
                             "JobClient: session %u is encrypted: it is read with the password the engine's key "
                             "store keeps for it, which it keeps only for sessions backed up after the service "
                             "account was set (JobClient account)\n",
                             session);
}

namespace {

// The volumes of a session (its root items of type Volume), from its backup information;
// a session the destination does not hold is named as such, with those it holds.
int SessionVolumes(const char* command, const std::string& dest, uint32_t session,
                   std::vector<BackupItemInfo>* volumes) {
    // A nonzero code goes back unchanged. Nothing has been opened yet at this point, so there is
    // nothing to release.
    if (const int rc = CheckSession(command, dest, session, false)) return rc;
    const NET_CONN_INFO info = Destination(dest);
    IRestorePoint* points = OpenPoints(info, dest);
    if (!points) return kExitFailed;
    std::vector<BackupItemInfo> items;
    const DWORD got = points->GetBackupItem(info.szDestPath, SessionName(session), items);
    // Released before the code is looked at, so the failure path and the success path both give
    // the object back.
    points->Release();
    if (got != 0) {
        std::fprintf(stderr, "JobClient: session %u of %s cannot be read: %s\n", session, dest.c_str(),
                     CodeText(got).c_str());
        return kExitFailed;
    }
    // Matches are appended and the vector is not cleared first. The emptiness test below reads the
    // same vector, so callers must pass an empty one.
    for (const BackupItemInfo& item : items)
        if (plat::EqualsNoCase(item.itemType, L"Volume")) volumes->push_back(item);
    if (volumes->empty()) {
        std::fprintf(stderr, "JobClient: session %u of %s holds no volume\n", session, dest.c_str());
        return kExitFailed;
    }
    return kExitDone;
}

// VOLUME: its number in the session's list (from 1), its volume GUID path or its display name.
int FindVolume(const char* command, const std::string& dest, uint32_t session, const std::string& volume,
               BackupItemInfo* found) {
    std::vector<BackupItemInfo> volumes;
    if (const int rc = SessionVolumes(command, dest, session, &volumes)) return rc;
    uint32_t index = 0;
    const std::wstring wanted = plat::FromUtf8(volume);
    for (size_t i = 0; i < volumes.size(); ++i) {
        const BackupItemInfo& v = volumes[i];
        // Trailing backslashes are cut from the stored GUID path and from the argument, so the
        // path matches whether or not either side ends in one.
        std::wstring guid = v.volumeGuid;
        while (!guid.empty() && guid.back() == L'\\') guid.pop_back();
        std::wstring asked = wanted;
        while (!asked.empty() && asked.back() == L'\\') asked.pop_back();
        // The first volume that matches in any of the three ways wins, so list order decides
        // between duplicates. With two volumes, "2" fails the number test at i = 0 and passes it
        // at i = 1. The check for an empty display name keeps an empty argument from matching a
        // nameless volume by its name.
        if ((ParseU32(volume, &index) && index == i + 1) || plat::EqualsNoCase(guid, asked) ||
            (!v.displayName.empty() && plat::EqualsNoCase(v.displayName, wanted))) {
            *found = v;
            return kExitDone;
        }
    }
    // An unknown volume is treated as a usage error. The numbers listed are i + 1, the same ones
    // the search above accepts, so the user can repeat the command with one of them.
    std::fprintf(stderr, "JobClient: session %u has no volume %s; its volumes:\n", session, volume.c_str());
    for (size_t i = 0; i < volumes.size(); ++i)
        std::fprintf(stderr, "  %zu  %s  %s\n", i + 1, plat::ToUtf8(volumes[i].volumeGuid).c_str(),
                     plat::ToUtf8(volumes[i].displayName).c_str());
    return kExitUsage;
}

// Returns the valid mount records. An empty result has two meanings, which callers tell apart by
// *error: zero means nothing is mounted, anything else means the query failed.
std::vector<MNT_INFO> AllMounts(DWORD* error) {
    *error = 0;
    // A count of zero can mean no mounts or a failure, and only the last error separates them. It
    // is cleared first so that a stale code from an earlier call is not taken for a failure.
    SetLastError(0);
    const DWORD count = QxGetAllMntInfoCount();
    if (count == 0) {
        *error = GetLastError();
        return {};
    }
    // Four spare records leave room for mounts made between the count and the fetch.
    std::vector<MNT_INFO> records(count + 4);
    // Zeroed records lack kMntInfoValid, so slots that the fetch leaves untouched are dropped by
    // the filter below.
    std::memset(records.data(), 0, records.size() * sizeof(MNT_INFO));
    if ((*error = QxGetAllMntInfo(records.data(), static_cast<DWORD>(records.size()))) != 0) return {};
    std::vector<MNT_INFO> out;
    for (const MNT_INFO& r : records)
        if (r.dwFlags & kMntInfoValid) out.push_back(r);
    return out;
}

// Works on its own copies. Trailing separators are ignored, so /mnt/a/ equals /mnt/a, while the
// size check keeps a lone "/" from shrinking to nothing. Unlike the volume names, paths are
// compared with case.
bool SamePath(std::wstring a, std::wstring b) {
    while (a.size() > 1 && (a.back() == L'/' || a.back() == L'\\')) a.pop_back();
    while (b.size() > 1 && (b.back() == L'/' || b.back() == L'\\')) b.pop_back();
    return a == b;
}

// Looks for the disk signature that QxMountSession returned, not for the mount point, so another
// volume mounted later at the same folder is not mistaken for this one.
bool StillMounted(DWORD signature) {
    DWORD error = 0;
    for (const MNT_INFO& m : AllMounts(&error))
        if (m.dwDiskSignature == signature) return true;
    return error != 0;  // a failed query is no proof that the mount is gone
}

// Mounts and, on success, serves until the mount is gone. report: where the
// mount's result goes before serving begins (the parent of a detached mount).
int MountAndServe(const MNT_REQUEST& request, uint32_t session, const std::string& volumeText, plat::UniqueFd report) {
    MNT_INFO info{};
    const DWORD rc = QxMountSession(&request, &info);
    const std::string mountPoint = plat::ToUtf8(FieldText(request.szMountPoint, 260));
    if (rc != 0) {
        std::fprintf(stderr, "JobClient mount: volume %s of session %u cannot be mounted at %s: %s\n",
                     volumeText.c_str(), session, mountPoint.c_str(), CodeText(rc).c_str());
        ExplainEncryptedSession(plat::ToUtf8(FieldText(request.connection.szDestPath, 260)), session);
        // The message is pushed out before the parent hears of the failure, so it appears before
        // the waiting command ends. The byte "1" stands for failure, "0" for success.
        std::fflush(stderr);
        if (report) (void)!::write(report.Get(), "1", 1);
        return kExitFailed;
    }
    std::printf("volume %s of session %u mounted read-only at %s (disk signature %lu, %.1f MiB at backup)\n",
                volumeText.c_str(), session, mountPoint.c_str(), static_cast<unsigned long>(info.dwDiskSignature),
                static_cast<double>(info.ullVolumeDataSize) / (1024.0 * 1024.0));
    std::printf("serving it until `JobClient dismount %s`%s\n", mountPoint.c_str(), report ? "" : " or an interrupt");
    // Must come before the descriptors are redirected: text still buffered would otherwise end up
    // in /dev/null. A detached server also leaves through _exit, which does not flush stdio.
    std::fflush(stdout);
    if (report) {
        (void)!::write(report.Get(), "0", 1);
        report.Reset();
        // The background server keeps no terminal or pipe of its caller open.
        plat::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
        // If /dev/null could not be opened the loop does not run and the old descriptors stay. The
        // copies made by dup2 do not inherit the close-on-exec flag.
        for (int fd = 0; null && fd <= 2; ++fd) ::dup2(null.Get(), fd);
    }
    // SIGHUP is handled like the other two, so closing the terminal of a foreground mount also
    // takes the mount down.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    // Ends on a signal or once the signature has left the mount list, which is how a dismount from
    // another process is noticed. Both are checked about every 300 ms.
    while (!g_interrupted && StillMounted(info.dwDiskSignature))
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Asked again because the mount may have been taken down elsewhere in the meantime. A failed
    // query counts as still mounted, so the dismount is then attempted.
    if (g_interrupted && StillMounted(info.dwDiskSignature)) {
        const DWORD down = QxDismount(request.szMountPoint, info.dwDiskSignature);
        std::printf("\n%s %s\n", mountPoint.c_str(), down == 0 ? "dismounted" : CodeText(down).c_str());
        return down == 0 ? kExitDone : kExitFailed;
    }
    return kExitDone;
}

}  // namespace

// Checks the arguments, the mount point and the volume before anything is mounted or forked, so
// those errors reach the caller directly in both modes. The request is then served in this process
// or, with --detach, in a child that reports its result through a pipe.
int MountCommand(const std::vector<std::string>& args) {
    Options o;
    if (!o.Parse(args, {"--dest"}, {"--detach"}, "mount")) return kExitUsage;
    uint32_t session = 0;
    if (o.words.size() != 3 || o.Value("--dest").empty() || !ParseU32(o.words[0], &session) || session == 0) {
        std::fprintf(stderr, "usage: JobClient mount SESSION VOLUME MOUNTPOINT --dest FOLDER [--detach]\n");
        return kExitUsage;
    }
    const std::string dest = o.Value("--dest");
    const std::wstring mountPoint = Absolute(o.words[2]);
    if (!plat::IsDirectory(mountPoint)) {
        std::fprintf(stderr, "JobClient mount: the mount point %s is no existing folder\n", o.words[2].c_str());
        return kExitUsage;
    }
    BackupItemInfo volume;
    if (const int rc = FindVolume("mount", dest, session, o.words[1], &volume)) return rc;
    MNT_REQUEST request{};
    request.connection = Destination(dest);
    // For session 7 the path is VStore\S0000000007.
    SetField(request.szSessionSubPath, 260, SessionName(session).insert(0, L"VStore\\"));
    SetField(request.szVolumeName, 260, volume.volumeGuid);
    SetField(request.szMountPoint, 260, mountPoint);
    const std::string volumeText = plat::ToUtf8(volume.displayName.empty() ? volume.volumeGuid : volume.displayName);
    // An empty descriptor tells MountAndServe that no parent is waiting, so it keeps the terminal
    // and mentions the interrupt.
    if (!o.Flag("--detach")) return MountAndServe(request, session, volumeText, plat::UniqueFd());

    // Output still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return kExitFailed;
    plat::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t child = ::fork();
    if (child < 0) return kExitFailed;
    if (child == 0) {
        // The child keeps only the write end. setsid takes it out of the caller's session and
        // terminal, and _exit ends it without running the exit handlers it inherited from the
        // parent.
        readEnd.Reset();
        ::setsid();
        ::_exit(MountAndServe(request, session, volumeText, std::move(writeEnd)));
    }
    // The parent's copy of the write end has to be closed first. Otherwise the read below would
    // never see the end of the pipe if the child died without reporting.
    writeEnd.Reset();
    // Failure is assumed until the child says otherwise: when the pipe closes without a byte, read
    // returns 0 and the '1' stays.
    char result = '1';
    // Only a read broken off by a signal is repeated. The parent waits for this one byte and not
    // for the child's end, so the command returns while the child goes on serving.
    while (::read(readEnd.Get(), &result, 1) < 0 && errno == EINTR) {
    }
    if (result == '0') std::printf("served by process %d\n", static_cast<int>(child));
    return result == '0' ? kExitDone : kExitFailed;
}

int DismountCommand(const std::vector<std::string>& args) {
    Options o;
    if (!o.Parse(args, {}, {}, "dismount")) return kExitUsage;
    if (o.words.size() != 1) {
        std::fprintf(stderr, "usage: JobClient dismount MOUNTPOINT\n");
        return kExitUsage;
    }
    const std::wstring mountPoint = Absolute(o.words[0]);
    DWORD error = 0;
    // A failed query gives an empty list, so the loop is skipped and the error check after it
    // reports the cause.
    for (const MNT_INFO& m : AllMounts(&error)) {
        if (!SamePath(FieldText(m.szMountPoint, 260), mountPoint)) continue;
        // Passes the mount point as the record spells it, together with its signature, rather than
        // the path the user typed, which may differ in trailing separators.
        const DWORD rc = QxDismount(m.szMountPoint, m.dwDiskSignature);
        if (rc != 0) {
            std::fprintf(stderr, "JobClient dismount: %s cannot be dismounted: %s\n", o.words[0].c_str(),
                         CodeText(rc).c_str());
            return kExitFailed;
        }
        std::printf("%s dismounted (session %lu of %s)\n", plat::ToUtf8(mountPoint).c_str(),
                    static_cast<unsigned long>(m.dwSessionNumber), Text(m.szDestination, 260).c_str());
        return kExitDone;
    }
    if (error != 0) {
        std::fprintf(stderr, "JobClient dismount: the mounts cannot be listed: %s\n", CodeText(error).c_str());
        return kExitFailed;
    }
    std::fprintf(stderr, "JobClient dismount: no session volume is mounted at %s\n", o.words[0].c_str());
    return kExitFailed;
}

int MountsCommand(const std::vector<std::string>& args) {
    Options o;
    if (!o.Parse(args, {}, {}, "mounts") || !o.words.empty()) {
        std::fprintf(stderr, "usage: JobClient mounts\n");
        return kExitUsage;
    }
    DWORD error = 0;
    const std::vector<MNT_INFO> mounts = AllMounts(&error);
    if (error != 0) {
        std::fprintf(stderr, "JobClient mounts: the mounts cannot be listed: %s\n", CodeText(error).c_str());
        return kExitFailed;
    }
    if (mounts.empty()) std::printf("no session volume is mounted\n");
    for (const MNT_INFO& m : mounts)
        std::printf("%s  session %lu of %s  volume %s  backed up %s %s  disk signature %lu\n",
                    Text(m.szMountPoint, 260).c_str(), static_cast<unsigned long>(m.dwSessionNumber),
                    Text(m.szDestination, 260).c_str(), Text(m.szVolumeName, 260).c_str(),
                    Text(m.szBackupDate, 12).c_str(), Text(m.szBackupTime, 10).c_str(),
                    static_cast<unsigned long>(m.dwDiskSignature));
    return kExitDone;
}

// Lists one of three levels, depending on how far the options narrow it: the sessions of a
// destination, the volumes of a session, or the files of a volume. Only the last one mounts
// anything.
int BrowseCommand(const std::vector<std::string>& args) {
    Options o;
    if (!o.Parse(args, {"--dest", "--session", "--volume", "--path"}, {}, "browse")) return kExitUsage;
    uint32_t session = 0;
    // A missing --session leaves the number at 0, which selects the session list below. A given
    // value that is 0 or no number is an error instead, so a typing mistake does not fall back to
    // that list.
    const bool badSession = !o.Value("--session").empty() && (!ParseU32(o.Value("--session"), &session) || !session);
    if (!o.words.empty() || o.Value("--dest").empty() || badSession || (!o.Value("--volume").empty() && session == 0) ||
        (!o.Value("--path").empty() && o.Value("--volume").empty())) {
        std::fprintf(stderr, "usage: JobClient browse --dest FOLDER [--session N [--volume VOLUME [--path PATH]]]\n");
        return kExitUsage;
    }
    const std::string dest = o.Value("--dest");
    if (session == 0) {
        const NET_CONN_INFO info = Destination(dest);
        IRestorePoint* points = OpenPoints(info, dest);
        if (!points) return kExitFailed;
        std::vector<RestPointDay> days;
        points->GetRestorePoints(L"", L"9999-12-31 23:59:59", days, FALSE);
        points->Release();
        for (const RestPointDay& day : days)
            for (const RestPointInfo& p : day.points)
                std::printf("session %s  %s %s  %s  %s  %s KiB%s\n", plat::ToUtf8(p.sessionNumber).c_str(),
                            plat::ToUtf8(day.date).c_str(), plat::ToUtf8(p.startTime).c_str(),
                            plat::ToUtf8(p.backupKind).c_str(), plat::ToUtf8(p.status).c_str(),
                            plat::ToUtf8(p.dataSize).c_str(),
                            p.encryptType.empty() || p.encryptType == L"0" ? "" : "  encrypted");
        return kExitDone;
    }
    if (o.Value("--volume").empty()) {
        std::vector<BackupItemInfo> volumes;
        if (const int rc = SessionVolumes("browse", dest, session, &volumes)) return rc;
        // The number in the first column can be given as VOLUME to browse and mount.
        for (size_t i = 0; i < volumes.size(); ++i)
            std::printf("%zu  %s  %s  %s bytes\n", i + 1, plat::ToUtf8(volumes[i].volumeGuid).c_str(),
                        plat::ToUtf8(volumes[i].displayName).c_str(), plat::ToUtf8(volumes[i].volumeDataSize).c_str());
        return kExitDone;
    }
    // The files of a volume: mounted read-only for the listing, in a work
    // folder of the installation's BIN\TEMP, and taken down again.
    BackupItemInfo volume;
    if (const int rc = FindVolume("browse", dest, session, o.Value("--volume"), &volume)) return rc;
    wchar_t temp[260] = {};
    if (const DWORD rc = QxGetNoxBinTmpDir(temp, 260)) {
        std::fprintf(stderr, "JobClient browse: no work folder: %s\n", CodeText(rc).c_str());
        return kExitFailed;
    }
    // The process id keeps browse commands that run at the same time in separate folders: process
    // 4321 uses browse-4321.
    const std::wstring folder = plat::JoinPath(temp, plat::Format(L"browse-%d", static_cast<int>(::getpid())));
    std::string host;
    // host is the folder's path on the host file system. The mount, the listing and the rmdir
    // calls all use it, so they mean the same folder.
    if (plat::CreateDirectoryTree(folder, 0700) != 0 || plat::MapPath(folder, &host) != 0) {
        std::fprintf(stderr, "JobClient browse: the work folder %s cannot be made\n", plat::ToUtf8(folder).c_str());
        return kExitFailed;
    }
    MNT_REQUEST request{};
    request.connection = Destination(dest);
    SetField(request.szSessionSubPath, 260, SessionName(session).insert(0, L"VStore\\"));
    SetField(request.szVolumeName, 260, volume.volumeGuid);
    SetField(request.szMountPoint, 260, plat::FromUtf8(host));
    MNT_INFO info{};
    DWORD rc = QxMountSession(&request, &info);
    if (rc != 0) {
        ::rmdir(host.c_str());
        std::fprintf(stderr, "JobClient browse: volume %s of session %u cannot be mounted: %s\n",
                     o.Value("--volume").c_str(), session, CodeText(rc).c_str());
        return kExitFailed;
    }
    // Leading separators are dropped so that the path is joined below the mount folder: /docs is
    // listed as host/docs, and "/" alone lists the volume's root.
    std::string rel = o.Value("--path");
    while (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) rel.erase(0, 1);
    const std::wstring listed = plat::FromUtf8(rel.empty() ? host : host + "/" + rel);
    IFileListHandler* handler = nullptr;
    std::vector<FILE_LIST_ENTRY> entries;
    uint32_t count = kListNoLimit;
    rc = CreateIFileListHandler(&handler);
    if (rc == 0 && handler) {
        rc = handler->GetFileListEx(entries, kListFilesAndFolders, &count, listed);
        handler->Release();
    }
    // Taken down before the listing's result is looked at, so a failed listing does not leave the
    // volume mounted. The entries are already in memory and can be printed afterwards. rmdir
    // removes only an empty folder, so it cannot delete files if the dismount failed.
    const DWORD down = QxDismount(request.szMountPoint, info.dwDiskSignature);
    ::rmdir(host.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "JobClient browse: %s cannot be listed: %s\n", rel.empty() ? "/" : rel.c_str(),
                     CodeText(rc).c_str());
        return kExitFailed;
    }
    for (const FILE_LIST_ENTRY& e : entries) {
        // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by
        // 32 is undefined. High 1 and low 5 give 4294967301 bytes.
        const uint64_t size = (uint64_t{e.nFileSizeHigh} << 32) | e.nFileSizeLow;
        if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            std::printf("d %12s  %s/\n", "", plat::ToUtf8(e.strName).c_str());
        else
            std::printf("- %12llu  %s\n", static_cast<unsigned long long>(size), plat::ToUtf8(e.strName).c_str());
    }
    // The listing is printed in full even when the dismount failed, but the exit code then reports
    // the failure.
    if (down != 0) std::fprintf(stderr, "JobClient browse: the volume stays mounted: %s\n", CodeText(down).c_str());
    return down == 0 ? kExitDone : kExitFailed;
}

}  // namespace jobclient
