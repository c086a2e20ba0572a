// Construction, destruction, the small setters and Seek of the native image object.
#include "Image/DynamicVHD2.h"

#include "Log/LogStream.h"
#include "Registry.h"
#include "Vhd/VhdEnvironment.h"

namespace {

const wchar_t* const kBlockStoreKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\BlockStore";

}  // namespace

CDynamicVHD2::CDynamicVHD2()
    : m_pEncCompressor(std::make_unique<CMultipleThreadEncCompressor>()),
      m_pFileCache(std::make_unique<CFileCache>()) {}

CDynamicVHD2::~CDynamicVHD2() = default;

DWORD CDynamicVHD2::Create(const wchar_t* pszFilename, DWORD dwFlags, const VHD2_CREATE_PARAMS* pParam,
                           const wchar_t* pszIndexFolder) {
    return CreateEx(pszFilename, dwFlags, pParam, pszIndexFolder, 0);
}

void CDynamicVHD2::ReadLogHoleSetting() {
    m_ulLogHole = 0;
    plat::RegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, kBlockStoreKey, KEY_ALL_ACCESS) != 0) return;
    DWORD value = 0;
    if (plat::RegGetDword(key.get(), L"LogHole", &value) != 0) {
        value = 0;
        plat::RegSetDword(key.get(), L"LogHole", 0);
    }
    m_ulLogHole = value;
}

void CDynamicVHD2::ReportIoFailure(DWORD dwCode, const std::wstring& strPath) {
    if (dwCode == 0 || dwCode == 0xFFFFFFFFu || !m_pEventMessage) return;
    ReportVhdFailure(m_pEventMessage, dwCode, strPath);
}

DWORD CDynamicVHD2::Seek(LONGLONG llOffset, ULONGLONG* pullNewPos, DWORD dwMethod) {
    if (llOffset % 512 != 0) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located() << ": not align to sector size, " << llOffset;
        return VHD2_ERR_BAD_ARGUMENT;
    }
    ULONGLONG position;
    switch (dwMethod) {
        case 0:
            position = static_cast<ULONGLONG>(llOffset);
            break;
        case 1:
            position = m_ullCurPos + static_cast<ULONGLONG>(llOffset);
            break;
        case 2:
            position = DiskSize() + static_cast<ULONGLONG>(llOffset);
            break;
        default:
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located() << ": unknown method, " << dwMethod;
            return VHD2_ERR_BAD_METHOD;
    }
    m_ullCurPos = position;
    // A position below zero wraps to a huge number and fails here too.
    if (position > DiskSize()) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located()
            << ": current position error " << position << "|" << DiskSize();
        return VHD2_ERR_GENERIC;
    }
    if (!m_vtDiskList.empty()) {
        // Gathered blocks wait for any block after them (a stream leaves
        // out runs of blocks between those it writes); a move back to one of
        // them or before stores them.
        if (HasStagedBlocks() && position < StagedEnd()) {
            const DWORD rc = StoreStagedBlocks();
            if (rc) {
                CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo).Located() << ": write one block failed";
                return rc;
            }
        }
        const DWORD rc = WriteOneBlock(0);
        if (rc) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo).Located() << ": write one block failed";
            return rc;
        }
    }
    if (pullNewPos) *pullNewPos = position;
    return 0;
}
