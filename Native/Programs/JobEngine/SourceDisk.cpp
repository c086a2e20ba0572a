#include "SourceDisk.h"

#include "Errors.h"

namespace jobengine {

uint64_t CSourceDisk::ProbeEnd() {
    // Sectors are readable up to the end and not past it: find the first
    // unreadable sector by doubling, then by halving.
    BYTE sector[512];
    auto readable = [&](uint64_t s) {
        size_t done = 0;
        return m_file->ReadAt(s * 512, sector, sizeof(sector), &done) == ERROR_SUCCESS && done == sizeof(sector);
    };
    if (!readable(0)) return 0;
    uint64_t good = 0, bad = 1;
    while (readable(bad)) {
        good = bad;
        if (bad > (1ull << 50)) return 0;
        bad *= 2;
    }
    while (bad - good > 1) {
        const uint64_t mid = good + (bad - good) / 2;
        (readable(mid) ? good : bad) = mid;
    }
    return (good + 1) * 512;
}

DWORD CSourceDisk::Open(const std::wstring& path) {
    m_path = path;
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.sequential = true;
    mode.followLinks = true;  // a source disk is a host path (/dev/disk/by-id/... are links)
    mode.allowDevices = true;
    DWORD rc = plat::Fs().Open(path, mode, &m_file);
    if (rc) return rc;
    rc = m_file->GetSize(&m_size);
    if (rc) return rc;
    if (m_size == 0) m_size = ProbeEnd();
    if (m_size == 0 || m_size % 512 != 0) return ERROR_INVALID_DATA;
    return ERROR_SUCCESS;
}

DWORD CSourceDisk::Read(uint64_t offset, void* buffer, size_t length) {
    if (!m_file) return ERROR_INVALID_HANDLE;
    return plat::ReadExact(*m_file, offset, buffer, length);
}

}  // namespace jobengine
