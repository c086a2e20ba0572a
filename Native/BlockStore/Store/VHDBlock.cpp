#include "Store/VHDBlock.h"

#include <algorithm>
#include <cstring>

#include "Image/VHDImage2.h"
#include "Log/LogStream.h"
#include "Vhd/VhdHelpers.h"

CVHDBlock::~CVHDBlock() { Close(); }

DWORD CVHDBlock::Open(const wchar_t* path, const wchar_t* indexFolder, IEventMessage* activityLog) {
    Close();
    if (!path) return ERROR_INVALID_PARAMETER;
    DWORD error = 0;
    m_image = OpenVDisk(path, &error, &m_enc, 0, indexFolder, m_preAlloc, activityLog);
    if (!m_image) {
        CLogStream(__FUNCTION__, __LINE__, error, kLogInfo)
            << "CVHDBlock::Open: m_cVHD.Create [" << path << "] failed.";
        return error ? error : 0xFFFFFFFFu;
    }
    // A native image has no footer to copy: the field stays as it was.
    (void)m_image->GetFooter(&m_footer, sizeof(m_footer));
    // The 0xFFFFFFFF that fixed disks carry as their data offset, upper half zero.
    m_footer.DataOffset = 0x00000000FFFFFFFFull;
    m_footer.DiskType = VHD_DISK_TYPE_FIXED;
    m_footer.Checksum = VhdFooterChecksum(m_footer);
    SwapVHDFooter(&m_footer);
    m_position = 0;
    return 0;
}

DWORD CVHDBlock::Read(void* buffer, DWORD size, DWORD* read) {
    if (read) *read = 0;
    if (size % 512 != 0 || !m_image) return 0xFFFFFFFFu;
    ULONGLONG disk = 0;
    (void)m_image->GetSize(&disk);
    const DWORD want = m_position >= disk ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(size, disk - m_position));
    if (want == 0) return 0;
    DWORD got = 0;
    const BOOL ok = m_image->Read(buffer, want, &got);
    m_position += got;
    if (ok && got == want) {
        if (read) *read = got;
        return 0;
    }
    const DWORD code = m_image->GetErrorCode();
    return code ? code : 0xFFFFFFFFu;
}

DWORD CVHDBlock::Seek(LONGLONG distance, ULONGLONG* newPosition, DWORD method) {
    if (!m_image) return 0xFFFFFFFFu;
    ULONGLONG disk = 0;
    (void)m_image->GetSize(&disk);
    LONGLONG base = 0;
    if (method == 1)
        base = static_cast<LONGLONG>(m_position);
    else if (method == 2)
        base = static_cast<LONGLONG>(disk);
    else if (method != 0)
        return ERROR_INVALID_PARAMETER;
    const LONGLONG target = base + distance;
    if (target < 0) return ERROR_NEGATIVE_SEEK;
    m_position = static_cast<ULONGLONG>(target);
    if (newPosition) *newPosition = m_position;
    if (m_position > disk + 512) return 0xFFFFFFFFu;
    if (m_position >= disk) return 0;
    if (!m_image->Seek(static_cast<LONGLONG>(m_position), newPosition, 0)) {
        const DWORD code = m_image->GetErrorCode();
        return code ? code : 0xFFFFFFFFu;
    }
    return 0;
}

void CVHDBlock::Close() {
    if (!m_image) return;
    ReleaseVDisk(m_image);
    m_image = nullptr;
}
