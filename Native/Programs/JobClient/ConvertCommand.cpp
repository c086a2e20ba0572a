// The convert command: every disk of a session written into a VMDK disk of a
// folder, as a standby job drives the storage library's conversion. The
// session must be intact and is locked against merges and purges, with the
// full session its chain starts from, through the standby functions; the
// folder is the datastore "datastore1" of the host "JobClient" in the VMDK
// writer's settings (VmdkStream.ini); each disk is made there thin (or thick)
// at the disk's size and converted by Nox2VmdkConversion with a status record
// of its own in shared memory, its progress read from the job's pipe: the
// disk of the chain's full session first, then that of each later session of
// the chain in order, each conversion writing the blocks of its own file. A disk
// that converted leaves no heartbeat file behind; a failed conversion keeps
// neither the disks it made nor their heartbeats.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "BlockStoreExports.h"
#include "ClientSupport.h"
#include "Coding.h"
#include "CoreApiJobs.h"
#include "DataRoot.h"
#include "Files.h"
#include "IVHDFile.h"
#include "Ini.h"
#include "KernelObjects.h"
#include "Module.h"
#include "Pipes.h"
#include "StandbyFuncsSessions.h"
#include "Text.h"
#include "VmdkConversionExports.h"
#include "VmdkStream.h"

namespace jobclient {

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kHost = L"JobClient";
constexpr const wchar_t* kDatastore = L"datastore1";
constexpr const wchar_t* kMoref = L"moref=vm-jobclient";
constexpr const wchar_t* kDirect = L"jobclient-direct";  // a snapshot id: the extents are written in place
// The status record's layout as the conversion reads it.
constexpr size_t kStatusBytes = 18278;
constexpr uint32_t kStatusTag = 8001;
constexpr uint32_t kStatusPayload = 18232;
constexpr size_t kVddkCodeAt = 16180, kNoxCodeAt = 16188;
constexpr DWORD kGenericRead = 0x80000000u;

struct Disk {
    std::wstring name;  // disk0000000001.Nox
    std::wstring path;  // its Windows path
    uint64_t bytes = 0;
    int32_t type = 0;    // 0 native image, 1 VHD
    std::string target;  // the VMDK's host path
    std::wstring url;    // "[datastore1] S0000000003-disk0000000001.vmdk"
};

// The conversion's progress messages (bytes written, bytes in all) on the job's pipe.
class ProgressPipe {
public:
    ProgressPipe(const std::wstring& jobId, const std::string& disk) : bar_() {
        if (plat::PipeServer::Create(L"\\\\.\\pipe\\" + jobId, &server_) != 0) return;
        start_ = std::chrono::steady_clock::now();
        thread_ = std::thread([this, disk] {
            while (!done_) {
                std::string m;
                if (server_->Read(&m, 200) != 0 || m.size() != 16) continue;
                written_ = plat::LoadLe<uint64_t>(m.data());
                total_ = plat::LoadLe<uint64_t>(m.data() + 8);
                bar_.Show(written_, total_, Seconds(), disk.c_str(), false);
            }
        });
    }
    ~ProgressPipe() { Stop(false); }
    void Stop(bool completed) {
        if (done_.exchange(true)) return;
        if (thread_.joinable()) thread_.join();
        if (completed && total_) bar_.Show(total_, total_, Seconds(), "converted", true);
        bar_.Close();
    }

private:
    double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
    ProgressBar bar_;
    std::unique_ptr<plat::PipeServer> server_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    uint64_t written_ = 0, total_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// The writer library's calls that make the target disks.
struct Writer {
    plat::Library lib;
    PFN_RAVEVeLib_Init init = nullptr;
    PFN_RAVEVeLib_Exit exit = nullptr;
    PFN_RAVEVe_Connect connect = nullptr;
    PFN_RAVEVe_DisConnect disconnect = nullptr;
    PFN_RAVEVe_CreateVMDKFileA create = nullptr;
    bool Load() {
        if (lib.Load(ProgramFolder() + L"/libVmdkStream.so") != 0) return false;
        init = reinterpret_cast<PFN_RAVEVeLib_Init>(lib.GetProc("RAVEVeLib_Init"));
        exit = reinterpret_cast<PFN_RAVEVeLib_Exit>(lib.GetProc("RAVEVeLib_Exit"));
        connect = reinterpret_cast<PFN_RAVEVe_Connect>(lib.GetProc("RAVEVe_Connect"));
        disconnect = reinterpret_cast<PFN_RAVEVe_DisConnect>(lib.GetProc("RAVEVe_DisConnect"));
        create = reinterpret_cast<PFN_RAVEVe_CreateVMDKFileA>(lib.GetProc("RAVEVe_CreateVMDKFileA"));
        return init && exit && connect && disconnect && create;
    }
};

// The full session that session's chain starts from (the session itself when it is full).
uint32_t ChainStart(const std::wstring& root, uint32_t session) {
    for (uint32_t s = session; s >= 1; --s) {
        BYTE full = 0;
        const std::wstring folder = root + plat::Format(L"\\VStore\\S%010u", s);
        if (BlockStoreIsFullSess(&full, folder.c_str()) == 0 && full) return s;
    }
    return 1;
}

// The sessions of session's chain, oldest first: its full session, each
// session after it that builds on the same full session, and session itself.
std::vector<uint32_t> ChainSessions(const std::wstring& root, uint32_t first, uint32_t session) {
    std::vector<uint32_t> chain{first};
    for (uint32_t s = first + 1; s <= session && first != session; ++s)
        if (ChainStart(root, s) == first) chain.push_back(s);
    return chain;
}

// The disk size in a native image's header: "ZQ.VDISK" at 0, the size a u64 at 36.
DWORD NativeImageDiskSize(const std::wstring& path, ULONGLONG* size) {
    std::unique_ptr<plat::IFile> file;
    if (const DWORD rc = plat::Fs().Open(path, plat::OpenMode{}, &file)) return rc;
    unsigned char header[44] = {};
    if (const DWORD rc = plat::ReadExact(*file, 0, header, sizeof header)) return rc;
    if (std::memcmp(header, "ZQ.VDISK", 8) != 0) return ERROR_INVALID_DATA;
    *size = plat::LoadLe<uint64_t>(header + 36);
    return 0;
}

// The session's disk files, with their sizes.
int SessionDisks(const std::wstring& root, uint32_t session, std::vector<Disk>* disks) {
    const std::wstring folder = root + plat::Format(L"\\VStore\\S%010u", session);
    std::string host;
    std::error_code ec;
    if (plat::MapPath(folder, &host) != 0 || !std::filesystem::is_directory(host, ec)) {
        std::fprintf(stderr, "JobClient convert: the destination holds no session %u\n", session);
        return kExitFailed;
    }
    for (const auto& entry : std::filesystem::directory_iterator(host, ec)) {
        const std::string name = entry.path().filename().string();
        const bool native = name.size() > 4 && name.compare(name.size() - 4, 4, ".Nox") == 0;
        const bool vhd = name.size() > 4 && plat::EqualsNoCaseA(name.substr(name.size() - 4), ".vhd");
        if (name.rfind("disk", 0) != 0 || (!native && !vhd)) continue;
        Disk d;
        d.name = plat::FromUtf8(name);
        d.path = folder + L"\\" + d.name;
        d.type = native ? 0 : 1;
        disks->push_back(d);
    }
    std::sort(disks->begin(), disks->end(), [](const Disk& a, const Disk& b) { return a.name < b.name; });
    if (disks->empty()) {
        std::fprintf(stderr, "JobClient convert: session %u holds no disk\n", session);
        return kExitFailed;
    }
    for (Disk& d : *disks) {
        IVHDFile* reader = nullptr;
        ULONGLONG size = 0;
        const DWORD rc = CreateVHDDiskEx(d.path.c_str(), kGenericRead, FILE_SHARE_READ, nullptr, &reader);
        DWORD got = rc == 0 && reader ? reader->GetSize(&size) : rc;
        if (reader) reader->Release();
        // The reader of an encrypted native image needs its key; the image's
        // header, which is never encrypted, holds the disk's size.
        if (got != 0 && d.type == 0) got = NativeImageDiskSize(d.path, &size);
        if (got != 0 || size == 0) {
            std::fprintf(stderr, "JobClient convert: the disk %s cannot be read: %s\n", plat::ToUtf8(d.path).c_str(),
                         CodeText(got).c_str());
            return kExitFailed;
        }
        d.bytes = size;
    }
    return kExitDone;
}

// Makes every target disk; none is made when one exists already.
int MakeTargets(const std::string& folder, uint32_t session, bool thick, std::vector<Disk>* disks) {
    for (Disk& d : *disks) {
        std::wstring stem = d.name.substr(0, d.name.size() - 4);
        const std::wstring file = plat::Format(L"S%010u-", session) + stem + L".vmdk";
        d.target = folder + "/" + plat::ToUtf8(file);
        d.url = L"[" + std::wstring(kDatastore) + L"] " + file;
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(d.target, ec))) {
            std::fprintf(stderr, "JobClient convert: %s exists already; nothing was converted\n", d.target.c_str());
            return kExitUsage;
        }
    }
    Writer w;
    if (!w.Load()) {
        std::fprintf(stderr, "JobClient convert: the VMDK writer libVmdkStream.so cannot be loaded\n");
        return kExitFailed;
    }
    w.init(nullptr);
    void* connection = nullptr;
    uint64_t rc = w.connect("vm-jobclient", plat::ToUtf8(kHost).c_str(), "", "", 0, "jobclient-direct", 0, &connection);
    for (const Disk& d : *disks) {
        if (rc != 0) break;
        rc = w.create(connection, plat::ToUtf8(d.url).c_str(), (d.bytes + 511) / 512, thick ? kVmdkThick : kVmdkThin);
    }
    if (connection) w.disconnect(connection);
    w.exit(1);
    if (rc != 0) {
        std::fprintf(stderr, "JobClient convert: the VMDK disks cannot be made in %s: writer code %llu\n",
                     folder.c_str(), static_cast<unsigned long long>(rc & 0xFFFF));
        return kExitFailed;
    }
    return kExitDone;
}

// A new status record: tag and payload size set, everything else zero.
HANDLE NewStatusRecord(const std::wstring& jobId) {
    HANDLE h = nullptr;
    if (plat::CreateFileMappingHandle(L"JobClientConversion" + jobId, kStatusBytes, &h) != 0) return nullptr;
    plat::MappedView v;
    if (plat::FileMappingOfHandle(h)->Map(0, kStatusBytes, &v) != 0) {
        CloseHandle(h);
        return nullptr;
    }
    auto* p = static_cast<unsigned char*>(v.data());
    plat::StoreLe<uint32_t>(p, kStatusTag);
    plat::StoreLe<uint32_t>(p + 4, kStatusPayload);
    return h;
}

uint64_t StatusCode(HANDLE h, size_t at) {
    plat::MappedView v;
    if (plat::FileMappingOfHandle(h)->Map(0, kStatusBytes, &v) != 0) return 0;
    return plat::LoadLe<uint64_t>(static_cast<unsigned char*>(v.data()) + at);
}

// The heartbeat the reader keeps beside the disk: <folder>\<moref after '='>_<disk with _HartFile.txt for .Nox>.
std::wstring HeartbeatOf(const Disk& d) {
    std::wstring moref = kMoref;
    moref = moref.substr(moref.find(L'=') + 1);
    std::wstring name = moref + L"_" + d.name;
    const size_t nox = name.find(L".Nox");
    if (nox != std::wstring::npos) name.replace(nox, 4, L"_HartFile.txt");
    return d.path.substr(0, d.path.rfind(L'\\') + 1) + name;
}

int ConvertDisk(const Disk& d) {
    DWORD id = 0;
    if (!QxGetJobId(&id)) id = static_cast<DWORD>(::getpid());
    const std::wstring jobId = std::to_wstring(id);
    HANDLE status = NewStatusRecord(jobId);
    if (!status) {
        std::fprintf(stderr, "JobClient convert: no status record for the conversion\n");
        return kExitFailed;
    }
    std::printf("converting %s of %s (%.1f MiB) into %s\n", plat::ToUtf8(d.name).c_str(),
                plat::ToUtf8(plat::FileNamePart(plat::ParentPath(d.path))).c_str(),
                static_cast<double>(d.bytes) / (1024.0 * 1024.0), d.target.c_str());
    std::fflush(stdout);
    ProgressPipe progress(jobId, plat::ToUtf8(d.name));
    DWORD rc = Nox2VmdkConversion(d.path.c_str(), kMoref, kHost, L"", L"", d.url.c_str(), 902, d.type, kDirect,
                                  jobId.c_str(), L"JobClient", 1 << 20, status);
    if (rc == 13)  // the writer asks for the NBD transport
        rc = Nox2VmdkConversion(d.path.c_str(), kMoref, kHost, L"", L"", d.url.c_str(), 902, d.type, L"", jobId.c_str(),
                                L"JobClient", 1 << 20, status);
    const bool completed = rc == 0 || rc == 3;
    progress.Stop(completed);
    const uint64_t vddk = StatusCode(status, kVddkCodeAt), nox = StatusCode(status, kNoxCodeAt);
    CloseHandle(status);
    // A heartbeat belongs to the target disk it counts: neither outlives this run.
    const std::wstring heart = HeartbeatOf(d);
    if (plat::PathExists(heart) && plat::Fs().Delete(heart) != 0)
        std::fprintf(stderr, "JobClient convert: the heartbeat %s cannot be removed\n", plat::ToUtf8(heart).c_str());
    if (!completed) {
        const char* why = rc == 2   ? "it was cancelled"
                          : rc == 5 ? "the session's backup information or password could not be had"
                                    : "the conversion failed";
        std::fprintf(stderr,
                     "JobClient convert: %s was not converted: %s (result %lu, engine code %llu, writer code %llu)\n",
                     plat::ToUtf8(d.name).c_str(), why, static_cast<unsigned long>(rc),
                     static_cast<unsigned long long>(nox), static_cast<unsigned long long>(vddk));
        return kExitFailed;
    }
    return kExitDone;
}

}  // namespace

int ConvertCommand(const std::vector<std::string>& args) {
    Options o;
    if (!o.Parse(args, {"--dest", "--vmdk"}, {"--thick"}, "convert")) return kExitUsage;
    uint32_t session = 0;
    if (o.words.size() != 1 || !ParseU32(o.words[0], &session) || session == 0 || o.Value("--dest").empty() ||
        o.Value("--vmdk").empty()) {
        std::fprintf(stderr, "usage: JobClient convert SESSION --dest FOLDER --vmdk FOLDER [--thick]\n");
        return kExitUsage;
    }
    const std::wstring root = Absolute(o.Value("--dest"));
    if (!plat::IsDirectory(root)) {
        std::fprintf(stderr, "JobClient convert: the destination %s is no folder\n", o.Value("--dest").c_str());
        return kExitUsage;
    }
    if (const int rc = CheckSession("convert", o.Value("--dest"), session, true)) return rc;
    std::vector<Disk> disks;
    if (const int rc = SessionDisks(root, session, &disks)) return rc;
    const std::string folder = plat::ToUtf8(Absolute(o.Value("--vmdk")));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec)) {
        std::fprintf(stderr, "JobClient convert: the folder %s cannot be made\n", folder.c_str());
        return kExitFailed;
    }
    // The writer's settings name the folder as the datastore of the host.
    const std::wstring settings = plat::FromUtf8(plat::DataRoot()) + L"/VmdkStream.ini";
    if (plat::WritePrivateProfileString(kHost, kDatastore, plat::FromUtf8(folder), settings) != 0) {
        std::fprintf(stderr, "JobClient convert: the VMDK writer's settings cannot be written\n");
        return kExitFailed;
    }
    const uint32_t first = ChainStart(root, session);
    void* lock = nullptr;
    if (const DWORD rc = HA_LockNoxSessions(root.c_str(), first, session, &lock, 0)) {
        std::fprintf(stderr, "JobClient convert: sessions %u to %u cannot be locked: %s\n", first, session,
                     CodeText(rc).c_str());
        return kExitFailed;
    }
    int result = MakeTargets(folder, session, o.Flag("--thick"), &disks);
    const bool made = result == kExitDone;
    // A session's disk file holds only the blocks written since its parent
    // session, and a conversion writes the blocks of that one file: the VMDK is
    // the disks of the chain written over each other in order, from the full
    // session's to this session's.
    const std::vector<uint32_t> chain = ChainSessions(root, first, session);
    for (const Disk& d : disks) {
        for (uint32_t s : chain) {
            if (result != kExitDone) break;
            Disk step = d;
            step.path = root + plat::Format(L"\\VStore\\S%010u\\", s) + d.name;
            if (s != session && !plat::PathExists(step.path)) continue;  // a disk the older session did not have
            result = ConvertDisk(step);
        }
    }
    HA_UnlockNoxSessions(lock);
    if (result != kExitDone && made) ExplainEncryptedSession(plat::ToUtf8(root), session);
    // A failed conversion keeps none of the disks it made.
    for (const Disk& d : disks) {
        if (result == kExitDone || !made) break;
        fs::remove(d.target, ec);
        fs::remove(d.target.substr(0, d.target.size() - 5) + "-flat.vmdk", ec);
    }
    if (result == kExitDone)
        std::printf("session %u converted: %zu disk%s in %s\n", session, disks.size(), disks.size() == 1 ? "" : "s",
                    folder.c_str());
    return result;
}

}  // namespace jobclient
