/*
 * Opens sessions and disks through the storage library and gives callers 64-bit handles in place
 * of its objects, then serves byte-exact reads on those disks. Callers either send a coded request
 * to TrampolineRequest or use the direct functions; both take the one lock and then call helpers
 * that rely on it being held. A session is opened first and its disks by number after it, and
 * closing the session releases those disks too. A disk opened by path belongs to no session and is
 * closed on its own.
 */
#include "Driver/Trampoline.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "BlockStoreExports.h"
#include "Driver/BusRecords.h"
#include "Errors.h"
#include "IQxSession.h"
#include "IQxVHD.h"
#include "Module.h"
#include "Module/MountLog.h"
#include "Text.h"

namespace {

struct StoreFunctions {
    PFN_OpenSession openSession = nullptr;
    PFN_OpenVHD openVhd = nullptr;
};

// The storage library, loaded once and kept for the life of the process.
const StoreFunctions* Store() {
    static StoreFunctions functions;
    // Runs once, on the first call. A failure is remembered as well: every later call returns null
    // without another attempt to load.
    static bool loaded = [] {
        plat::Library lib;
        const std::wstring path = ThisLibraryFolder() + L"/libBlockStore.so";
        if (DWORD rc = lib.Load(path)) {
            VdLog().Log(kLogError, rc, L"Cannot load %s", path.c_str());
            return false;
        }
        functions.openSession = reinterpret_cast<PFN_OpenSession>(lib.GetProc("OpenSession"));
        functions.openVhd = reinterpret_cast<PFN_OpenVHD>(lib.GetProc("OpenVHD"));
        // The function pointers point into the library, so it must stay loaded after the local
        // object is gone.
        lib.Detach();
        // One missing export counts as a failed load, so callers that get a non-null result can
        // call both functions unchecked.
        return functions.openSession && functions.openVhd;
    }();
    return loaded ? &functions : nullptr;
}

// Holds the reference that CloseSessionLocked releases.
struct Session {
    IQxSession* session = nullptr;
};

// Holds the reader's reference and its size in bytes, taken once at opening so that bounds checks
// need no call into the library.
struct Disk {
    IQxVHD* vhd = nullptr;
    uint64_t session = 0;  // 0: opened by path
    uint64_t size = 0;
};

// Guards the two maps and the counter, and also each reader's position, which a Seek and the Read
// after it share.
std::mutex g_lock;
std::map<uint64_t, Session> g_sessions;
std::map<uint64_t, Disk> g_disks;
// Sessions and disks draw from the same counter, so a session's handle never equals a disk's.
// Starting above 0 leaves 0 free to mean "no session" in Disk.
uint64_t g_next = 0x1000;

std::wstring FromNtPath(const std::wstring& path) {
    if (path.rfind(L"\\??\\UNC", 0) == 0) return L"\\" + path.substr(7);
    if (path.rfind(L"\\??\\", 0) == 0) return path.substr(4);
    return path;
}

DWORD SizeOf(IQxVHD* vhd, uint64_t* size) {
    ULONGLONG sectors = 0;
    if (!vhd->GetSectorCount64(&sectors)) return ERROR_READ_FAULT;
    *size = sectors * 512;
    return ERROR_SUCCESS;
}

// The input is a fixed record whose path runs on past its end. The caller must hold g_lock, and
// *handle is set only on success.
DWORD OpenSessionRequest(const BYTE* in, size_t inLength, uint64_t* handle) {
    if (inLength < sizeof(TrampSessionOpen)) return ERROR_INVALID_PARAMETER;
    TrampSessionOpen fixed;
    // Copies the record without its path field, which is read from the input at its full length
    // below.
    std::memcpy(&fixed, in, sizeof fixed - sizeof fixed.szPath);
    const size_t chars = fixed.dwPathLength;
    // The path must be followed by room for its terminator: 10 characters need 22 bytes from
    // szPath on. The bytes are halved rather than the count doubled, and the length check above
    // keeps the subtraction from wrapping.
    if (chars == 0 || (inLength - offsetof(TrampSessionOpen, szPath)) / 2 < chars + 1) return ERROR_INVALID_PARAMETER;
    std::u16string root(chars, u'\0');
    std::memcpy(root.data(), in + offsetof(TrampSessionOpen, szPath), chars * 2);
    const StoreFunctions* store = Store();
    if (!store) return ERROR_MOD_NOT_FOUND;
    static const BYTE kNoKey[64] = {};
    const bool keyed = std::memcmp(fixed.SessionKey, kNoKey, sizeof kNoKey) != 0;
    IQxSession* session = nullptr;
    const std::wstring rootText = plat::FromU16(root);
    DWORD rc =
        store->openSession(rootText.c_str(), fixed.dwSessionNumber, &session, keyed ? fixed.SessionKey : nullptr);
    // A call that reports success but gives no session is turned into an error, so a null never
    // enters the map.
    if (rc != ERROR_SUCCESS || !session) return rc ? rc : ERROR_FILE_NOT_FOUND;
    *handle = g_next++;
    g_sessions[*handle] = Session{session};
    return ERROR_SUCCESS;
}

// Remembers the session's handle in the disk, which is how CloseSessionLocked finds the disks to
// release.
DWORD OpenVhdRequest(const TrampVhdOpen& open, uint64_t* handle) {
    auto it = g_sessions.find(open.hSession);
    if (it == g_sessions.end()) return ERROR_INVALID_HANDLE;
    IQxVHD* vhd = nullptr;
    if (!it->second.session->OpenVHD(open.dwDiskNumber, &vhd, 0) || !vhd) return ERROR_FILE_NOT_FOUND;
    Disk disk{vhd, open.hSession, 0};
    if (DWORD rc = SizeOf(vhd, &disk.size)) {
        // The disk is not in the map yet, so nothing else would release this reference.
        vhd->Release();
        return rc;
    }
    *handle = g_next++;
    g_disks[*handle] = disk;
    return ERROR_SUCCESS;
}

// Reads exactly the bytes asked for or fails; there is no short read. The caller must hold g_lock
// from the seek to the last chunk.
DWORD ReadLocked(uint64_t handle, uint64_t offset, void* buffer, uint32_t length) {
    auto it = g_disks.find(handle);
    if (it == g_disks.end()) return ERROR_INVALID_HANDLE;
    Disk& d = it->second;
    // Compares against what is left instead of adding offset and length, which could overflow.
    // With 1,024 bytes, offset 900 and length 200 fail because only 124 remain.
    if (offset > d.size || length > d.size - offset) return ERROR_HANDLE_EOF;
    // The readers take whole sectors: read the covering sectors and cut.
    const uint64_t first = offset / 512 * 512;
    // Example: offset 700 and length 100 give first 512 and last 1,024, so one sector is read and
    // 100 bytes are copied from position 188 of it.
    const uint64_t last = std::min<uint64_t>(d.size, (offset + length + 511) / 512 * 512);
    std::unique_ptr<BYTE[]> sectors;
    BYTE* target = static_cast<BYTE*>(buffer);
    // Aligned reads go straight into the caller's buffer and need no copy.
    const bool aligned = first == offset && last == offset + length;
    if (!aligned) {
        sectors = std::make_unique<BYTE[]>(static_cast<size_t>(last - first));
        target = sectors.get();
    }
    ULONGLONG pos = 0;
    if (!d.vhd->Seek(static_cast<LONGLONG>(first), &pos, 0)) return ERROR_SEEK;
    uint64_t done = 0;
    while (done < last - first) {
        // Chunks of at most 1 MiB: a 2.5 MiB read takes three calls, the last of 0.5 MiB.
        const DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(last - first - done, 1u << 20));
        DWORD got = 0;
        if (!d.vhd->Read(target + done, chunk, &got) || got != chunk) return ERROR_READ_FAULT;
        done += got;
    }
    if (!aligned) std::memcpy(buffer, sectors.get() + (offset - first), length);
    return ERROR_SUCCESS;
}

// Releases the session's disks before the session they were opened from. An unknown handle changes
// nothing.
void CloseSessionLocked(uint64_t handle) {
    for (auto it = g_disks.begin(); it != g_disks.end();) {
        if (it->second.session == handle) {
            it->second.vhd->Release();
            it = g_disks.erase(it);
        } else {
            ++it;
        }
    }
    auto it = g_sessions.find(handle);
    if (it != g_sessions.end()) {
        it->second.session->Release();
        g_sessions.erase(it);
    }
}

}  // namespace

DWORD TrampolineRequest(DWORD code, const void* in, size_t inLength, void* out, size_t outLength, size_t* returned) {
    *returned = 0;
    std::lock_guard guard(g_lock);
    const auto* bytes = static_cast<const BYTE*>(in);
    switch (code) {
        case kTrampOpenSession: {
            // Checked before the session is opened, as a handle that could not be returned could
            // never be closed.
            if (outLength < 8) return ERROR_INSUFFICIENT_BUFFER;
            uint64_t handle = 0;
            if (DWORD rc = OpenSessionRequest(bytes, inLength, &handle)) return rc;
            // Copied bytewise, because the caller's buffer need not be aligned for a 64-bit value.
            std::memcpy(out, &handle, 8);
            *returned = 8;
            return ERROR_SUCCESS;
        }
        case kTrampOpenVhd: {
            if (inLength < sizeof(TrampVhdOpen) || outLength < 8) return ERROR_INVALID_PARAMETER;
            TrampVhdOpen open;
            std::memcpy(&open, in, sizeof open);
            uint64_t handle = 0;
            if (DWORD rc = OpenVhdRequest(open, &handle)) return rc;
            std::memcpy(out, &handle, 8);
            *returned = 8;
            return ERROR_SUCCESS;
        }
        case IOCTL_BLOCKSTORE_HBA_TRAMPOLINE_READ_VHD: {
            if (inLength < sizeof(TrampVhdRead)) return ERROR_INVALID_PARAMETER;
            TrampVhdRead read;
            std::memcpy(&read, in, sizeof read);
            if (outLength < read.dwLength) return ERROR_INSUFFICIENT_BUFFER;
            if (DWORD rc = ReadLocked(read.hVhd, read.qwOffset, out, read.dwLength)) return rc;
            *returned = read.dwLength;
            return ERROR_SUCCESS;
        }
        case kTrampCloseSession: {
            if (inLength < 8) return ERROR_INVALID_PARAMETER;
            uint64_t handle = 0;
            std::memcpy(&handle, in, 8);
            // Also turns away 0, which is never a session's handle, so this request cannot release
            // the disks opened by path.
            if (!g_sessions.count(handle)) return ERROR_INVALID_HANDLE;
            CloseSessionLocked(handle);
            return ERROR_SUCCESS;
        }
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

// The bus's serving callback ends up here, so its reads wait while a request or another read holds
// the lock.
DWORD TrampolineReadDisk(uint64_t vhd, uint64_t offset, void* buffer, uint32_t length) {
    std::lock_guard guard(g_lock);
    return ReadLocked(vhd, offset, buffer, length);
}

DWORD TrampolineDiskSize(uint64_t vhd, uint64_t* size) {
    std::lock_guard guard(g_lock);
    auto it = g_disks.find(vhd);
    if (it == g_disks.end()) return ERROR_INVALID_HANDLE;
    *size = it->second.size;
    return ERROR_SUCCESS;
}

DWORD TrampolineOpenDiskFile(const std::wstring& path, uint64_t* vhd) {
    std::lock_guard guard(g_lock);
    const StoreFunctions* store = Store();
    if (!store) return ERROR_MOD_NOT_FOUND;
    IQxVHD* disk = nullptr;
    const std::wstring file = FromNtPath(path);
    if (store->openVhd(file.c_str(), nullptr, &disk, 0) != 0 || !disk) return ERROR_FILE_NOT_FOUND;
    // Session 0 keeps this disk out of CloseSessionLocked's sweep; TrampolineCloseDisk has to
    // release it.
    Disk d{disk, 0, 0};
    if (DWORD rc = SizeOf(disk, &d.size)) {
        disk->Release();
        return rc;
    }
    *vhd = g_next++;
    g_disks[*vhd] = d;
    return ERROR_SUCCESS;
}

void TrampolineCloseDisk(uint64_t vhd) {
    std::lock_guard guard(g_lock);
    auto it = g_disks.find(vhd);
    // Unknown handles are ignored, so closing a disk that already went with its session does no
    // harm.
    if (it == g_disks.end()) return;
    it->second.vhd->Release();
    g_disks.erase(it);
}

bool TrampolineSessionOpen(uint64_t session) {
    std::lock_guard guard(g_lock);
    return g_sessions.count(session) != 0;
}
