#include "RestoreJob.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "Errors.h"
#include "Files.h"
#include "IoBuffer.h"
#include "Text.h"

namespace jobengine {

DWORD RestoreSession(const CBlockStoreBinding& store, const JobOptions& o, DWORD number, int32_t lockKind,
                     const std::wstring& target, const ProgressFn& progress, RestoreReport* report, std::string* error) {
    *report = RestoreReport{};
    report->session = number;
    const auto start = std::chrono::steady_clock::now();
    auto fail = [&](const char* step, DWORD code) {
        *error = plat::FormatA("%s failed (code 0x%08lX)", step, code);
        return code;
    };
    DigestMap map;
    DWORD rc = LoadDigestMap(plat::JoinPath(JobStateFolder(o.destination, o.source), plat::Format(L"S%010u.map", number)),
                             &map);
    if (rc) return fail("reading the session's digest map", rc);
    report->diskSize = map.diskSize;

    CJobLock lock;
    if (o.keeper) {
        rc = LockSessionChain(o, lockKind, number, number, &lock, error);
        if (rc) return rc;
    }
    // A file target is made new; a device (which has a size of its own) is written in place.
    std::unique_ptr<plat::IFile> out;
    const bool device = target.rfind(L"/dev/", 0) == 0;
    rc = plat::Fs().Open(target, plat::OpenMode::ReadWrite(device ? plat::Disposition::OpenExisting
                                                                   : plat::Disposition::CreateAlways),
                         &out);
    if (rc) return fail("opening the target", rc);

    IQxSession* session = nullptr;
    EncryptionRecord enc = o.encryption;
    rc = store.OpenSession(o.destination.c_str(), number, &session, enc.bytes);
    if (rc || !session) return fail("OpenSession", rc ? rc : ERROR_GEN_FAILURE);
    IQxVHD* vhd = nullptr;
    if (!session->OpenVHD(map.disk, &vhd, 0) || !vhd) {
        rc = ErrorOf(session);
        session->Release();
        return fail("opening the session's disk", rc ? rc : ERROR_GEN_FAILURE);
    }
    ULONGLONG pos = 0;
    const DWORD readSize = ReadSizeFor(map.chunkSize);
    CIoBuffer buf(readSize);
    CThrottle throttle(o.throttleBytesPerSecond);
    rc = vhd->Seek(0, &pos, 0) ? ERROR_SUCCESS : ErrorOf(vhd);
    if (rc) fail("seeking in the session's disk", rc);
    for (uint64_t off = 0; rc == ERROR_SUCCESS && off < map.diskSize; off += readSize) {
        const DWORD len = static_cast<DWORD>(std::min<uint64_t>(readSize, map.diskSize - off));
        DWORD got = 0;
        if (!vhd->Read(buf.data(), len, &got) || got != len) {
            rc = got != len && ErrorOf(vhd) == 0 ? ERROR_HANDLE_EOF : ErrorOf(vhd);
            fail("reading the session's disk", rc);
            break;
        }
        for (DWORD c = 0; c < len; c += map.chunkSize) {
            const DWORD n = std::min(map.chunkSize, len - c);
            if (Sha256(buf.data() + c, n) != map.digests[(off + c) / map.chunkSize]) {
                rc = ERROR_CRC;
                *error = plat::FormatA("the chunk at %llu does not match its recorded digest",
                                       static_cast<unsigned long long>(off + c));
                break;
            }
        }
        if (rc) break;
        if ((rc = plat::WriteAll(*out, off, buf.data(), len))) {
            fail("writing the target", rc);
            break;
        }
        report->bytesWritten += len;
        if (progress) progress("restore", off + len, map.diskSize);
        throttle.Pace(off + len, o.cancelled);
        if (o.cancelled && o.cancelled()) {
            rc = ERROR_CANCELLED;
            *error = "the job was canceled";
            break;
        }
    }
    vhd->Release();
    session->Release();
    if (rc == ERROR_SUCCESS && (rc = out->Sync())) fail("flushing the target", rc);
    report->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return rc;
}

}  // namespace jobengine
