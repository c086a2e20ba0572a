// A disk's record, "<data root>/vdisks/<signature>.disk": the 2,080-byte
// mounted-disk entry the inquiry hands out, then UTF-8 lines "key=value" with
// what this host needs to take the disk down (the serving process, the
// devices, the mount's host folder). Records are rewritten whole through a
// temporary file and a rename.
#include "Driver/VirtualBus.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "DataRoot.h"
#include "Driver/BusRecords.h"
#include "Driver/Trampoline.h"
#include "Errors.h"
#include "Files.h"
#include "Module/MountLog.h"
#include "Text.h"
#include "Token.h"

namespace {

// Created on first use and returned by reference, which lets SetBusBackendForTesting swap the
// backend in place.
std::unique_ptr<IBusBackend>& Backend() {
    static std::unique_ptr<IBusBackend> backend = MakeHostBusBackend();
    return backend;
}

// What SaveRecord writes and LoadRecord reads back. The session and ownVhd handles mean something
// only in the process named by pid.
struct DiskRecord {
    VDBusDiskEntry entry{};
    DWORD pid = 0;
    uint64_t session = kNoTrampolineSession;  // the trampoline session the disk holds
    uint64_t ownVhd = 0;                      // a disk file opened by path for this disk
    PresentedDisk disk;
    std::string mountFolder;  // host folder of the mounted volume, empty when none
};

std::string RecordFolder() { return plat::DataRootFolder("vdisks"); }
// Signature 1234 gives "1234.disk"; the disk's work folder beside it is "1234".
std::string RecordPath(DWORD signature) { return RecordFolder() + "/" + std::to_string(signature) + ".disk"; }

DWORD SaveRecord(const DiskRecord& r) {
    std::ostringstream text;
    // The entry is written as raw memory, so a change to its layout makes existing records
    // unreadable.
    text.write(reinterpret_cast<const char*>(&r.entry), sizeof r.entry);
    text << "pid=" << r.pid << "\nsession=" << r.session << "\nvhd=" << r.ownVhd << "\nwork=" << r.disk.workFolder
         << "\ndisk=" << r.disk.diskDevice << "\nvolume=" << r.disk.volumeDevice << "\nextent=" << r.disk.extentLoop
         << "\nmount=" << r.mountFolder << "\n";
    const std::string path = RecordPath(r.entry.dwDiskSignature);
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text.str();
        out.flush();
        // Flushing before the test makes a full disk show up here, while the old record is still
        // untouched.
        if (!out) return ERROR_WRITE_FAULT;
    }
    // The rename replaces the record in one step, so readers in other processes see the old or the
    // new one, never half of it. A leftover "1234.disk.new" is not listed, as AllRecords wants
    // names that end in ".disk".
    if (::rename(temp.c_str(), path.c_str()) != 0) return Win32FromErrno(errno);
    return ERROR_SUCCESS;
}

// Fails on a file shorter than the entry or without its three numbers. After a failure *r may be
// partly filled.
bool LoadRecord(const std::string& path, DiskRecord* r) {
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(&r->entry), sizeof r->entry)) return false;
    std::string line;
    std::map<std::string, std::string> values;
    while (std::getline(in, line)) {
        // Splits at the first "=" only, so a path that contains one survives. No separator stands
        // between the entry and the first line, so reading goes on right where the entry ended.
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    try {
        // A missing key makes at() throw and a bad number makes the conversion throw; both end in
        // the handler below. The text fields after it may be missing and are then empty.
        r->pid = static_cast<DWORD>(std::stoul(values.at("pid")));
        r->session = std::stoull(values.at("session"));
        r->ownVhd = std::stoull(values.at("vhd"));
    } catch (...) {
        return false;
    }
    r->disk.workFolder = values["work"];
    r->disk.diskDevice = values["disk"];
    r->disk.volumeDevice = values["volume"];
    r->disk.extentLoop = values["extent"];
    r->mountFolder = values["mount"];
    return true;
}

// Signal 0 only tests whether the process exists, and EPERM means it does but belongs to another
// user. 0 is excluded because kill would take it as the caller's own process group.
bool ProcessAlive(DWORD pid) { return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

void RemoveTree(const std::string& folder) {
    if (folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Collects every record before returning, so DropOrphans can delete files while it walks the
// result. Records that cannot be read are left out, and no order is promised.
std::vector<DiskRecord> AllRecords() {
    std::vector<DiskRecord> records;
    DIR* dir = ::opendir(RecordFolder().c_str());
    if (!dir) return records;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".disk") != 0) continue;
        DiskRecord r;
        if (LoadRecord(RecordFolder() + "/" + name, &r)) records.push_back(std::move(r));
    }
    ::closedir(dir);
    return records;
}

// Takes down what a record holds; the record goes only when all of it went.
DWORD TakeDown(DiskRecord& r) {
    const bool servedHere = r.pid == static_cast<DWORD>(::getpid());
    if (!r.mountFolder.empty()) {
        if (DWORD rc = Backend()->UnmountVolume(r.mountFolder)) return rc;
        // Saved at once, so that if the removal below fails, the record no longer names a folder
        // that is already unmounted.
        r.mountFolder.clear();
        (void)SaveRecord(r);
    }
    if (DWORD rc = Backend()->Remove(r.disk, servedHere)) return rc;
    // Closed only after Remove has stopped the server, whose reads go through this handle. In
    // another process the same number could belong to some other disk, hence the servedHere test.
    if (servedHere && r.ownVhd) TrampolineCloseDisk(r.ownVhd);
    RemoveTree(r.disk.workFolder);
    ::unlink(RecordPath(r.entry.dwDiskSignature).c_str());
    return ERROR_SUCCESS;
}

// Disks whose serving process has ended are taken down.
void DropOrphans() {
    for (DiskRecord& r : AllRecords()) {
        if (ProcessAlive(r.pid)) continue;
        // A failure is only logged: the record stays, and the next mount or inquiry tries again.
        const DWORD rc = TakeDown(r);
        VdLog().Log(rc ? kLogWarning : kLogInfo, rc, L"Disk %u of ended process %u taken down", r.entry.dwDiskSignature,
                    r.pid);
    }
}

// Cuts the text so that a terminator always fits: a field of 260 units takes at most 259. The rest
// is zeroed since the whole entry is written to the record, and a null text leaves the field
// empty.
void CopyField(char16_t* field, size_t units, const char16_t* text) {
    std::memset(field, 0, units * sizeof(char16_t));
    for (size_t i = 0; text && text[i] && i + 1 < units; ++i) field[i] = text[i];
}

// Takes the first path of the list, ending at its terminator or at the byte count, whichever comes
// first: 20 bytes allow at most 10 characters. The NT prefix is then removed.
std::wstring FirstPath(const VDBusDiskSpec& spec) {
    std::u16string path;
    const size_t units = spec.dwPathBytes / 2;
    for (size_t i = 0; spec.pszPaths && i < units && spec.pszPaths[i]; ++i) path.push_back(spec.pszPaths[i]);
    std::wstring p = plat::FromU16(path);
    if (p.rfind(L"\\??\\UNC", 0) == 0) return L"\\" + p.substr(7);
    if (p.rfind(L"\\??\\", 0) == 0) return p.substr(4);
    return p;
}

// Opens or adopts a disk handle, checks the extent, presents the disk and writes its record last,
// so a disk is listed only once it is served. Failures after the handle is known meet at the end,
// where a handle opened here is closed and the work folder removed.
DWORD Mount(const VDBusMountRequest& request) {
    if (request.dwSize != sizeof request || request.qwDiskCount == 0 || !request.pDisks) return ERROR_INVALID_PARAMETER;
    // Volumes over several disks need a device mapper, which this host lacks.
    if (request.qwDiskCount != 1) return ERROR_NOT_SUPPORTED;
    // Written data has nowhere to go: session disks are presented read-only.
    if (!request.bReadOnly) return ERROR_NOT_SUPPORTED;
    DropOrphans();
    // Tested after DropOrphans, so a record left by an ended process does not block its signature
    // once it has been taken down.
    if (plat::PathExists(plat::FromUtf8(RecordPath(request.dwDiskSignature)))) return ERROR_ALREADY_EXISTS;
    const VDBusDiskSpec& spec = request.pDisks[0];
    DiskRecord r;
    r.pid = static_cast<DWORD>(::getpid());
    uint64_t vhd = spec.hVhd;
    // Without the trampoline the bus opens the file itself and owns the handle. Otherwise the
    // caller opened hVhd in its session, and that session is only noted, for Unplug to hand back.
    if (request.bNoTrampoline) {
        if (DWORD rc = TrampolineOpenDiskFile(FirstPath(spec), &vhd)) return rc;
        r.ownVhd = vhd;
    } else {
        r.session = request.hSession;
    }
    uint64_t size = 0;
    DWORD rc = TrampolineDiskSize(vhd, &size);
    // The offset is tested first so the subtraction cannot wrap. On a 100 MiB disk, offset 1 MiB
    // with length 100 MiB is refused, because 99 MiB are left.
    if (rc == ERROR_SUCCESS && (spec.qwOffset > size || spec.qwLength == 0 || spec.qwLength > size - spec.qwOffset))
        rc = ERROR_INVALID_PARAMETER;
    r.disk.workFolder = RecordFolder() + "/" + std::to_string(request.dwDiskSignature);
    if (rc == ERROR_SUCCESS && ::mkdir(r.disk.workFolder.c_str(), 0700) != 0) rc = Win32FromErrno(errno);
    if (rc == ERROR_SUCCESS)
        rc = Backend()->Present(
            size, [vhd](uint64_t off, void* buf, uint32_t n) { return TrampolineReadDisk(vhd, off, buf, n); },
            spec.qwOffset, spec.qwLength, &r.disk);
    if (rc == ERROR_SUCCESS) {
        CopyField(r.entry.szVolumeName, 260, request.pszVolumeName);
        CopyField(r.entry.szMountName, 260, request.pszMountName);
        CopyField(r.entry.lpSessionFolder, 514, request.pszSessionFolder);
        r.entry.dwDiskSignature = request.dwDiskSignature;
        rc = SaveRecord(r);
        // Without a record no process could list or unplug the disk, so it is taken down again.
        // This comes before the handle is closed below, as the server still reads through it.
        if (rc != ERROR_SUCCESS) Backend()->Remove(r.disk, true);
    }
    if (rc != ERROR_SUCCESS) {
        if (r.ownVhd) TrampolineCloseDisk(r.ownVhd);
        RemoveTree(r.disk.workFolder);
    }
    return rc;
}

// Gives back the session the disk held so the caller can close it; this function does not.
// *session stays 0 when another process mounted the disk, whose handles mean nothing here, or when
// the disk held no session.
DWORD Unplug(DWORD signature, uint64_t* session) {
    *session = 0;
    DiskRecord r;
    if (!LoadRecord(RecordPath(signature), &r)) return ERROR_FILE_NOT_FOUND;
    if (DWORD rc = TakeDown(r)) return rc;
    if (r.pid == static_cast<DWORD>(::getpid()) && r.session != kNoTrampolineSession) *session = r.session;
    return ERROR_SUCCESS;
}

}  // namespace

void SetBusBackendForTesting(std::unique_ptr<IBusBackend> backend) {
    // The old backend is destroyed here, and a host backend takes its list of served disks with
    // it, so disks should be unplugged first.
    Backend() = backend ? std::move(backend) : MakeHostBusBackend();
}

// The bus is a driver: it acts as the machine, whoever the calling thread
// impersonates (a caller acting as the engine's service account), so its
// mounts, loop devices and serving threads are the system's.
std::string BusUnusable() {
    const plat::ProcessIdentityScope asSystem;
    return Backend()->Unusable();
}

// Switches to the machine's identity for the whole request. *returned stays 0 on every error, and
// each record is copied out of the buffer before use.
DWORD BusRequest(DWORD code, const void* in, size_t inLength, void* out, size_t outLength, size_t* returned) {
    const plat::ProcessIdentityScope asSystem;
    *returned = 0;
    switch (code) {
        case kBusMount: {
            if (inLength < sizeof(VDBusMountRequest)) return ERROR_INVALID_PARAMETER;
            VDBusMountRequest request;
            // A shallow copy: the disk list and the names are still the caller's memory and must
            // stay valid until Mount returns.
            std::memcpy(&request, in, sizeof request);
            return Mount(request);
        }
        case kBusUnplug: {
            // The room for the result is checked before the disk goes, because afterwards the
            // session's handle could not be asked for again.
            if (inLength < sizeof(VDBusUnplug) || outLength < 8) return ERROR_INVALID_PARAMETER;
            VDBusUnplug unplug;
            std::memcpy(&unplug, in, sizeof unplug);
            uint64_t session = 0;
            if (DWORD rc = Unplug(unplug.dwDiskSignature, &session)) return rc;
            std::memcpy(out, &session, 8);
            *returned = 8;
            return ERROR_SUCCESS;
        }
        case kBusInquiry: {
            if (inLength < sizeof(VDBusInquiry)) return ERROR_INVALID_PARAMETER;
            VDBusInquiry inquiry;
            std::memcpy(&inquiry, in, sizeof inquiry);
            // Ended processes' disks go first, so an inquiry can unmount volumes and delete
            // records as well as list them.
            DropOrphans();
            const auto records = AllRecords();
            // A count of 0 asks only how many disks there are. The number can change before a
            // second call for the entries, so callers should go by *returned.
            if (inquiry.dwCount == 0) {
                if (outLength < 4) return ERROR_INSUFFICIENT_BUFFER;
                const auto count = static_cast<uint32_t>(records.size());
                std::memcpy(out, &count, 4);
                *returned = 4;
                return ERROR_SUCCESS;
            }
            // The smallest of three limits: with 5 records, a count of 3 and a 5,000-byte buffer,
            // two entries of 2,080 bytes are returned. A small buffer shortens the list and is no
            // error.
            const size_t n = std::min<size_t>({records.size(), inquiry.dwCount, outLength / sizeof(VDBusDiskEntry)});
            for (size_t i = 0; i < n; ++i)
                std::memcpy(static_cast<BYTE*>(out) + i * sizeof(VDBusDiskEntry), &records[i].entry,
                            sizeof(VDBusDiskEntry));
            *returned = n * sizeof(VDBusDiskEntry);
            return ERROR_SUCCESS;
        }
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

// Trailing separators are dropped so that "C:\mnt\" and "C:\mnt" give one host folder, which
// BusMountVolume compares as text. A single "/" is kept.
std::string HostFolderOf(const std::wstring& mountPath) {
    std::wstring path = mountPath;
    while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    std::string host;
    if (plat::MapPath(path, &host) != ERROR_SUCCESS) return {};
    return host;
}

DWORD BusMountVolume(DWORD signature, const std::wstring& mountPath) {
    DiskRecord r;
    if (!LoadRecord(RecordPath(signature), &r)) return ERROR_FILE_NOT_FOUND;
    const std::string folder = HostFolderOf(mountPath);
    if (folder.empty()) return ERROR_INVALID_NAME;
    // A disk has at most one mount folder. Asking for the same one again succeeds without touching
    // the backend, and another one is refused.
    if (!r.mountFolder.empty()) return r.mountFolder == folder ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    if (DWORD rc = Backend()->MountVolume(r.disk, folder)) return rc;
    r.mountFolder = folder;
    if (DWORD rc = SaveRecord(r)) {
        // TakeDown unmounts only what the record names, so a mount that could not be recorded is
        // undone.
        Backend()->UnmountVolume(folder);
        return rc;
    }
    return ERROR_SUCCESS;
}

DWORD BusUnmountVolume(DWORD signature, const std::wstring& mountPath) {
    DiskRecord r;
    if (!LoadRecord(RecordPath(signature), &r)) return ERROR_FILE_NOT_FOUND;
    // The recorded folder wins over mountPath, so the volume is unmounted from where it was really
    // put.
    const std::string folder = r.mountFolder.empty() ? HostFolderOf(mountPath) : r.mountFolder;
    // A disk with no recorded mount ends here, whatever path was given.
    if (folder.empty() || r.mountFolder.empty()) return ERROR_NOT_A_REPARSE_POINT;
    if (DWORD rc = Backend()->UnmountVolume(folder)) return rc;
    r.mountFolder.clear();
    // If this save fails the volume is already unmounted but the record still names its folder. A
    // later TakeDown copes, as unmounting a folder with nothing on it counts as success.
    return SaveRecord(r);
}

bool BusVolumeMountedAt(const std::string& folder) { return Backend()->IsMounted(folder); }
