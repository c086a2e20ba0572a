#include "Module/ModuleBase.h"

#include "Errors.h"
#include "ExportLog.h"
#include "Files.h"
#include "LogLevels.h"
#include "Text.h"

namespace {

HMODULE g_module = nullptr;

// The library's entry point: runs when the process loads the library.
__attribute__((constructor)) void DllMainAttach() { g_module = reinterpret_cast<HMODULE>(&DllMainAttach); }

}  // namespace

HMODULE ThisModuleHandle() { return g_module; }

CModuleLog& GetModuleLog() {
    static CModuleLog log(L"StandbyFuncs.dll");
    return log;
}

void LogStandbyEscape(const plat::ExportEscape& escape) { LogExportEscape(GetModuleLog(), escape); }

void GetModuleFolderOf(HMODULE module, std::wstring& folder) {
    folder.clear();
    if (!module) return;
    std::wstring path = plat::GetModulePathOfAddress(module);
    if (path.size() > 2047) path.resize(2047);
    size_t cut = path.find_last_of(L"\\/");
    if (cut != std::wstring::npos) folder = path.substr(0, cut);
}

void GetThisModuleFolder(std::wstring& folder) { GetModuleFolderOf(g_module, folder); }

std::unique_ptr<plat::Library> LoadLibraryBesideModule(const std::wstring& fileName, HMODULE module) {
    std::wstring folder;
    GetModuleFolderOf(module, folder);
    if (folder.empty() || !plat::IsSingleComponent(fileName)) return nullptr;
    auto lib = std::make_unique<plat::Library>();
    if (lib->Load(folder + L"/" + fileName) != ERROR_SUCCESS) return nullptr;
    return lib;
}

std::unique_ptr<plat::Library> LoadLibraryBesideThisModule(const std::wstring& fileName) {
    return LoadLibraryBesideModule(fileName, g_module);
}

bool CheckFileExists(const wchar_t* path) {
    if (!path || !*path) return false;
    plat::FileInfo info;
    return plat::Fs().GetInfo(path, &info) == ERROR_SUCCESS;
}

bool CheckFileInFolder(const std::wstring& fileName, const std::wstring& folder) {
    if (folder.empty()) return false;
    std::wstring path = folder;
    if (path.back() != L'\\') path += L'\\';
    path += fileName;
    return CheckFileExists(path.c_str());
}

std::wstring EnsureTrailingBackslash(const std::wstring& text) {
    if (text.empty()) return L"\\";
    if (text.back() == L'\\') return text;
    return text + L"\\";
}

bool IsEqualNoCase(const std::wstring& a, const std::wstring& b) { return plat::EqualsNoCase(a, b); }

DWORD CreateIniWithMarker(const wchar_t* path, const wchar_t* marker) {
    if (!path) return static_cast<DWORD>(E_INVALIDARG);
    CModuleLog& log = GetModuleLog();
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
    DWORD rc = plat::Fs().Open(path, mode, &file);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"_CreateIniWithUnicodePrefix::Create failed, file = %s, rc = %d", path, rc);
        return rc;
    }
    static const BYTE kBom[2] = {0xFF, 0xFE};
    rc = plat::WriteAll(*file, 0, kBom, sizeof kBom);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"_CreateIniWithUnicodePrefix::Write failed, file = %s, rc = %d", path, rc);
    } else {
        std::string mark = plat::ToUtf16LeBytes(marker);
        mark.append(2, '\0');  // the terminating zero goes with it
        rc = plat::WriteAll(*file, sizeof kBom, mark.data(), mark.size());
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"_CreateIniWithUnicodePrefix::Write mark sect filed, file = %s, rc = %d", path, rc);
        }
    }
    file.reset();
    if (rc != ERROR_SUCCESS) (void)plat::Fs().Delete(path);
    return rc;
}

DWORD _CreateIniWithUnicodePrefix(const wchar_t* path) { return CreateIniWithMarker(path, kIniMarker); }
