// Cabinets are unpacked in-process with libmspack: only the one member asked
// for is written, under the name the caller gave, never under a name taken
// from the cabinet.
#include "Hive/IdeDriverFile.h"

#include <mspack.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <deque>
#include <thread>

#include "Coding.h"
#include "DataRoot.h"
#include "Config/PyxConfig.h"
#include "Errors.h"
#include "Files.h"
#include "Hive/HiveEdits.h"
#include "Hive/HiveSession.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "Text.h"

namespace {

bool IsLink(const plat::FileInfo& info) { return (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

bool IsPlainFolder(const std::wstring& path) {
    plat::FileInfo info;
    return plat::Fs().GetInfo(path, &info) == ERROR_SUCCESS && info.IsDirectory() && !IsLink(info);
}

// The work folder: <install>\bin\temp (created when missing), else the temporary folder.
std::wstring WorkFolder() {
    CModuleLog& log = GetModuleLog();
    wchar_t buffer[1024];
    DWORD size = 1024;
    DWORD rc = GetEngineInstallPath(buffer, &size);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogWarning, rc, L"ExtractIntelIDEDriver::Failed to get nox install path, rc = %d", rc);
        std::string tmp = plat::DataRootFolder("temp");
        return plat::FromUtf8(tmp);
    }
    std::wstring folder = buffer;
    if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    folder += L"\\bin\\temp";
    (void)plat::CreateDirectoryTree(folder);
    return folder;
}

bool CopyOver(const std::wstring& from, const std::wstring& to) { return CopyFileW(from, to, FALSE) != FALSE; }

}  // namespace

DWORD FindFileInTree(const std::wstring& root, const std::wstring& fileName, std::wstring* found) {
    if (root.empty() || fileName.empty() || !found) return static_cast<DWORD>(E_INVALIDARG);
    found->clear();
    DWORD result = 0;
    std::deque<std::wstring> queue{root};
    while (!queue.empty()) {
        std::wstring folder = queue.front();
        queue.pop_front();
        std::vector<plat::DirEntry> entries;
        DWORD rc = plat::Fs().List(folder, &entries);
        if (rc != ERROR_SUCCESS) {
            if (folder == root) break;  // the search cannot start
            GetModuleLog().Log(kLogError, rc, L"PushNonNoxFilsToBeCopied::find next file error rc = %d", rc);
            result = rc;
            continue;
        }
        std::wstring base = folder;
        if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
        for (const plat::DirEntry& e : entries) {
            if (IsLink(e.info)) continue;  // never followed out of the tree
            if (e.info.IsDirectory()) {
                queue.push_back(base + e.name);
            } else if (plat::EqualsNoCase(e.name, fileName)) {
                *found = base + e.name;
                return ERROR_SUCCESS;
            }
        }
    }
    return result != 0 ? result : ERROR_FILE_NOT_FOUND;
}

DWORD GetModuleImageVersion(const std::wstring& path, WORD* machine) {
    if (path.empty() || !machine) return static_cast<DWORD>(E_INVALIDARG);
    *machine = 0;
    CModuleLog& log = GetModuleLog();
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"GetModuleImageVersion, create file failed, path = %s, rc = %d", path.c_str(), rc);
        return rc;
    }
    BYTE b[4];
    rc = plat::ReadExact(*file, 60, b, 4);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"GetModuleImageVersion, read PEOffset failed, path = %s, rc = %d", path.c_str(), rc);
        return rc;
    }
    const uint32_t peOffset = plat::LoadLe<uint32_t>(b);
    rc = plat::ReadExact(*file, peOffset, b, 4);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"GetModuleImageVersion, read PEHeader failed, path = %s, rc = %d", path.c_str(), rc);
        return rc;
    }
    const uint32_t head = plat::LoadLe<uint32_t>(b);
    if (head != 0x00004550) {
        (void)std::fputs("Can't find PE header\n", stdout);
        log.Log(kLogError, 0, L"GetModuleImageVersion, PEHeader is incorrect, path = %s, head = 0x%08X", path.c_str(),
                head);
        return 0xFFFFFFFFu;
    }
    rc = plat::ReadExact(*file, uint64_t{peOffset} + 4, b, 2);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"GetModuleImageVersion, read ImageType failed, path = %s, rc = %d", path.c_str(), rc);
        return rc;
    }
    *machine = plat::LoadLe<WORD>(b);
    return ERROR_SUCCESS;
}

DWORD GetEngineInstallPath(wchar_t* buffer, DWORD* size) {
    if (!buffer || !size || *size == 0) return static_cast<DWORD>(E_INVALIDARG);
    return GetNoxInstallPath(buffer, size);  // the same copy; only the refusal's code differs
}

DWORD ExtractFileFromCab(const std::wstring& cabinet, const std::wstring& fileName,
                         const std::wstring& destinationFolder) {
    if (!IsOneName(fileName)) return ERROR_INVALID_PARAMETER;
    std::wstring target = destinationFolder;
    if (target.empty() || (target.back() != L'\\' && target.back() != L'/')) target += L'\\';
    target += fileName;
    std::string cabHost, targetHost;
    if (plat::MapPath(cabinet, &cabHost) != ERROR_SUCCESS || plat::MapPath(target, &targetHost) != ERROR_SUCCESS) {
        return ERROR_FILE_NOT_FOUND;
    }
    mscab_decompressor* cab = mspack_create_cab_decompressor(nullptr);
    if (!cab) return ERROR_NOT_ENOUGH_MEMORY;
    mscabd_cabinet* opened = cab->open(cab, cabHost.c_str());
    if (opened) {
        for (mscabd_file* f = opened->files; f; f = f->next) {
            std::wstring name = plat::FromUtf8(f->filename ? f->filename : "");
            size_t cut = name.find_last_of(L"\\/");
            if (cut != std::wstring::npos) name = name.substr(cut + 1);
            if (!plat::EqualsNoCase(name, fileName)) continue;
            // A file left from an earlier run is replaced, never written through.
            (void)plat::Fs().Delete(target);
            if (cab->extract(cab, f, targetHost.c_str()) != MSPACK_ERR_OK) (void)plat::Fs().Delete(target);
            break;
        }
        cab->close(cab, opened);  // the library's cabinet object, not a descriptor
    }
    mspack_destroy_cab_decompressor(cab);
    return CheckFileExists(target.c_str()) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

DWORD ExtractIntelIDEDriver(const std::wstring& systemFolder) {
    CModuleLog& log = GetModuleLog();
    DWORD major = 0, minor = 0, servicePack = 0;
    DWORD rc = RegGetWinNTVerion(systemFolder, &major, &minor, &servicePack);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"ExtractIntelIDEDriver::RegGetWinVer failed, rc = %d", rc);
        return rc;
    }
    const std::wstring drivers = systemFolder + L"\\System32\\Drivers\\";
    if (!IsPlainFolder(systemFolder + L"\\System32") || !IsPlainFolder(systemFolder + L"\\System32\\Drivers")) {
        log.Log(kLogError, ERROR_PATH_NOT_FOUND, L"ExtractIntelIDEDriver::the drivers folder %s is missing or a link",
                drivers.c_str());
        return ERROR_PATH_NOT_FOUND;
    }
    if (major >= 6) {
        std::wstring found;
        rc = FindFileInTree(systemFolder + L"\\System32\\DriverStore\\FileRepository", kIntelIdeFile, &found);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"ExtractIntelIDEDriver::Cannot find the driver file, rc = %d", rc);
            return rc;
        }
        if (!CopyOver(found, drivers + kIntelIdeFile)) {
            rc = GetLastError();
            log.Log(kLogError, rc, L"ExtractIntelIDEDriver::CopyFile failed, src = %s, rc = %d", found.c_str(), rc);
            return rc;
        }
        return ERROR_SUCCESS;
    }
    WORD machine = 0;
    rc = GetModuleImageVersion(systemFolder + L"\\system32\\hal.dll", &machine);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"ExtractIntelIDEDriver::Check the OS platform failed, rc = %d", rc);
        return rc;
    }
    log.Log(kLogInfo, 0, L"ExtractIntelIDEDriver::PlatformCode = 0x%X", machine);
    const wchar_t* platform = machine == kMachineI386 ? L"i386" : machine == kMachineAmd64 ? L"amd64" : nullptr;
    if (!platform) {
        log.Log(kLogError, 0, L"ExtractIntelIDEDriver::Not supported platform = 0x%X", machine);
        return 0xFFFFFFFFu;
    }
    const std::wstring work = WorkFolder();
    const std::wstring cabFolder = systemFolder + L"\\driver cache\\" + platform;
    rc = ERROR_FILE_NOT_FOUND;
    bool done = false;
    for (int n = static_cast<int>(servicePack); n >= 0 && !done; --n) {
        std::wstring name = n > 0 ? plat::Format(L"\\sp%d.cab", n) : std::wstring(L"\\driver.cab");
        std::wstring workCab = work + name;
        if (!CopyOver(cabFolder + name, workCab)) {
            rc = GetLastError();
            log.Log(kLogWarning, rc, L"ExtractIntelIDEDriver, copy failed, rc = %d, src = %s, des = %s", rc,
                    (cabFolder + name).c_str(), workCab.c_str());
            continue;
        }
        rc = ExtractFileFromCab(workCab, kIntelIdeFile, work);
        (void)plat::Fs().Delete(workCab);
        const std::wstring workSys = work + L"\\" + kIntelIdeFile;
        if (rc == ERROR_SUCCESS) {
            log.Log(kLogInfo, 0, L"ExtractIntelIDEDriver::begin copy sys to %s", drivers.c_str());
            for (int attempt = 0; attempt < 6 && !done; ++attempt) {
                done = CopyOver(workSys, drivers + kIntelIdeFile);
                if (!done) {
                    rc = GetLastError();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10000));
                }
            }
            if (!done)
                log.Log(kLogWarning, rc, L"ExtractIntelIDEDriver, copy sys failed, src = %s, rc = %d", workSys.c_str(),
                        rc);
        }
        (void)plat::Fs().Delete(workSys);
    }
    if (!done) {
        log.Log(kLogError, rc, L"ExtractIntelIDEDriver::Retrieve from cab failed, rc = %d", rc);
        return rc;
    }
    return ERROR_SUCCESS;
}
