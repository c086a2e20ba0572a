/*
 * Hands a caller the writers recorded for one virtual machine. QxGetVMAppInfo checks its
 * arguments, lets CQxGetAppInfo turn the machine's id into a file path and parse that file into a
 * local configuration, and then copies the result out. The caller's objects are touched only after
 * the read has returned 0.
 */
#include "VmAppInfo.h"

#include <cstdio>
#include <new>
#include <vector>

#include "CoreApiMain.h"
#include "CoreApiVmAppInfo.h"
#include "CoreFuncsHostServices.h"
#include "Files.h"
#include "Module.h"
#include "Text.h"

namespace coreapi {

using nsWriterMetadataManager::WriterMetadataConfig;

namespace {
constexpr DWORD kPathCapacity = 1024;
}

// The id becomes part of a file name, so "vm-12" passes while "..\x" and "C:x" don't. A zero
// character is refused because the path is formatted from c_str(), which would end there.
bool IsPlainVmId(const std::wstring& vmId) {
    return vmId.find_first_of(L"\\/:") == std::wstring::npos && vmId.find(L"..") == std::wstring::npos &&
           vmId.find(L'\0') == std::wstring::npos;
}

void CQxGetAppInfo::GetConfigFilePath(std::wstring& path, const std::wstring& vmId) {
    std::vector<wchar_t> buffer(kPathCapacity, L'\0');
    std::wstring install;
    // Trailing separators are cut from the reported path because the part appended below starts
    // with its own backslash.
    if (QxGetInstallPath(buffer.data(), kPathCapacity) == 0) {
        install = buffer.data();
        while (!install.empty() && (install.back() == L'\\' || install.back() == L'/')) install.pop_back();
    } else {
        // The program's folder is <install>\<bin folder>.
        install = plat::ParentPath(plat::ParentPath(plat::GetExecutablePath()));
    }
    path = install + L"\\Configuration\\VMConfiguration" + plat::Format(L"\\WMConfig.%s.xml", vmId.c_str());
}

int CQxGetAppInfo::ParseConfigXMLFile(WriterMetadataConfig& config, const std::wstring& vmId) {
    std::wstring path;
    GetConfigFilePath(path, vmId);
    int rc = 0;
    {
        NS_BACKUP::CWMConfigParser parser(path.c_str());
        rc = parser.Read(config);
        (void)std::printf("CQxGetAppInfo::ParseConfigXMLFile::Saving Config File %s [%u]\r\n",
                          plat::ToUtf8(path).c_str(), static_cast<unsigned>(rc));
        (void)std::fflush(stdout);
        // The read-only parser never writes when it ends.
    }
    return rc;
}

}  // namespace coreapi

extern "C" int QxGetVMAppInfo(std::wstring* timeStamp,
                              std::vector<nsWriterMetadataManager::WriterMetadataItem>* writers, const wchar_t* vmId) {
    return plat::GuardExport(coreapi::kCoreApiExports, -1, [&]() -> int {
        if (!timeStamp || !writers || !vmId || !coreapi::IsPlainVmId(vmId)) return static_cast<int>(E_INVALIDARG);
        try {
            nsWriterMetadataManager::WriterMetadataConfig config;
            coreapi::CQxGetAppInfo reader;
            const int rc = reader.ParseConfigXMLFile(config, vmId);
            if (rc != 0) return rc;
            *timeStamp = config.wsUpdateTimeStamp;
            // Entries are overwritten by index, so what the vector held before is not kept as
            // extra items. The metadata document itself is not copied out.
            writers->resize(config.items.size());
            for (size_t i = 0; i < config.items.size(); ++i) {
                (*writers)[i].wsWriterID = config.items[i].wsWriterID;
                (*writers)[i].wsWrtierName = config.items[i].wsWrtierName;
                (*writers)[i].wsInstanceName = config.items[i].wsInstanceName;
            }
            return 0;
        } catch (const std::bad_alloc&) {
            // An allocation failure becomes an error code here, as C callers can't handle a C++
            // exception.
            return static_cast<int>(E_OUTOFMEMORY);
        }
    });
}
