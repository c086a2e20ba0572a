// The exports of single disk images and the pre-allocation setting. Thin
// shells: each catches everything and turns it into its result.
#include <new>
#include <string>

#include "BlockIo/EncryptPro.h"
#include "BlockStoreExports.h"
#include "Config/StorageConfiguration.h"
#include "Errors.h"
#include "FileIo/QxFile.h"
#include "Log/LogStream.h"
#include "Readers/VHDFileCreator.h"
#include "Store/QxVHD.h"
#include "Store/VHDObject.h"

extern "C" DWORD OpenVHD(const wchar_t* path, const BYTE* encryption, IQxVHD** vhd, DWORD flags) {
    return plat::GuardExport(kBlockStoreExports, BS_ERR_GENERAL, [&]() -> DWORD {
        if (!path) {
            CLogStream("OpenVHD", __LINE__, 0, kLogInfo) << "OpenVHD: pszFileName == NULL";
            return BS_ERR_GENERAL;
        }
        if (!vhd) {
            CLogStream("OpenVHD", __LINE__, 0, kLogInfo) << "OpenVHD: ppVhd == NULL";
            return BS_ERR_GENERAL;
        }
        if (encryption) {
            const ENC_INFO* info = reinterpret_cast<const ENC_INFO*>(encryption);
            CLogStream("OpenVHD", __LINE__, 0, kLogInfo)
                << "OpenVHD: (" << std::wstring(path) << ") encrypt : " << static_cast<DWORD>(info->usEncType) << "."
                << static_cast<DWORD>(info->ucEncAlg);
        }
        CQxVHD* opened = nullptr;
        const DWORD rc = CQxVHD::Open(path, encryption, flags, nullptr, &opened);
        if (rc != 0) {
            CLogStream("OpenVHD", __LINE__, rc, kLogInfo)
                << "OpenVHD: pvhd->m_cVHD.Open[" << std::wstring(path) << "] failed.";
            return BS_ERR_GENERAL;
        }
        *vhd = opened;
        return 0;
    });
}

extern "C" CVHDObject* CreateVHDObject() {
    return plat::GuardExport(kBlockStoreExports, nullptr, [&]() -> CVHDObject* { return NewVHDObject(); });
}

extern "C" void SetPreAllocSize(DWORD percentage) {
    plat::GuardVoid(kBlockStoreExports, [&] {
        CConfiguration::SetPreAllocPercent(percentage);
        CLogStream("SetPreAllocSize", __LINE__, 0, kLogInfo)
            << "SetPreAllocSize:" << CConfiguration::Record().preAllocatePercent;
    });
}

extern "C" DWORD CreateVHDDiskEx(const wchar_t* path, DWORD access, DWORD share, const BYTE* encryption,
                                 IVHDFile** reader) {
    return plat::GuardExport(kBlockStoreExports, VHDFILE_E_GENERAL, [&]() -> DWORD {
        if (!path || !reader) return VHDFILE_E_INVALIDARG;
        if (access != GENERIC_READ && access != GENERIC_WRITE && access != (GENERIC_READ | GENERIC_WRITE)) {
            CLogStream("CreateVHDDiskEx", __LINE__, 0, kLogInfo)
                << "CreateVHDFileEx, input invalid access par, par = " << access;
            return VHDFILE_E_INVALIDARG;
        }
        *reader = nullptr;
        return CVHDFileCreator::Open(path, access, share, encryption, reader);
    });
}
