#include "Module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include "Errors.h"
#include "Files.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

std::wstring GetExecutablePath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::wstring();
    return FromUtf8(std::string(buf, static_cast<size_t>(n)));
}

namespace {

bool ModuleNameMatches(const std::wstring& file, const std::wstring& name) {
    if (EqualsNoCase(file, name)) return true;
    for (const wchar_t* prefix : {L"", L"lib"}) {
        for (const wchar_t* suffix : {L".so", L".dll", L""}) {
            if (EqualsNoCase(file, std::wstring(prefix) + name + suffix)) return true;
        }
    }
    // A name given with a .dll extension names the .so of the same base.
    if (name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), L".dll")) {
        const std::wstring base = name.substr(0, name.size() - 4);
        return EqualsNoCase(file, L"lib" + base + L".so") || EqualsNoCase(file, base + L".so");
    }
    return false;
}

struct FindState {
    std::wstring name;
    std::wstring found;
};

int FindCallback(struct dl_phdr_info* info, size_t, void* data) {
    auto* st = static_cast<FindState*>(data);
    if (!info->dlpi_name || !*info->dlpi_name) return 0;
    const std::wstring path = FromUtf8(info->dlpi_name);
    if (ModuleNameMatches(FileNamePart(path), st->name)) {
        st->found = path;
        return 1;
    }
    return 0;
}

}  // namespace

std::wstring FindLoadedModule(const std::wstring& name) {
    if (name.empty()) return std::wstring();
    const std::wstring exe = GetExecutablePath();
    if (ModuleNameMatches(FileNamePart(exe), name)) return exe;
    FindState st{name, {}};
    ::dl_iterate_phdr(FindCallback, &st);
    return st.found;
}

std::wstring GetModulePathOfAddress(const void* address) {
    Dl_info info{};
    if (!::dladdr(address, &info) || !info.dli_fname) return std::wstring();
    std::wstring path = FromUtf8(info.dli_fname);
    if (path.empty() || path[0] != L'/') {
        // The main program reports the name it was started with.
        return GetExecutablePath();
    }
    return path;
}

std::wstring GetModuleFolderOfAddress(const void* address) { return ParentPath(GetModulePathOfAddress(address)); }

bool KeepModuleOfAddressLoaded(const void* address) {
    Dl_info info{};
    if (!::dladdr(address, &info) || !info.dli_fname) return false;
    // Marks the library already loaded as never to be unloaded; the handle
    // is left open on purpose.
    return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

bool GetModuleFileVersion(const std::wstring& path, DWORD* ms, DWORD* ls) {
    if (!PathExists(path)) return false;
    if (ms) *ms = (NOX_VERSION_MAJOR << 16) | NOX_VERSION_MINOR;
    if (ls) *ls = (NOX_VERSION_BUILD << 16) | NOX_VERSION_REVISION;
    return true;
}

Library::~Library() { Unload(); }

void* FindLoadedLibrary(const std::wstring& absolutePath) {
    ParsedPath parsed;
    if (absolutePath.empty() || ParseWinPath(absolutePath, &parsed) != ERROR_SUCCESS ||
        parsed.kind == ParsedPath::Kind::Relative)
        return nullptr;
    std::string host;
    if (MapPath(absolutePath, &host) != 0) return nullptr;
    void* handle = ::dlopen(host.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    // The probe's own reference goes again; the library stays with its loader's.
    if (handle) ::dlclose(handle);
    return handle;
}

DWORD LoadLibraryForProcess(const std::wstring& absolutePath, void** module) {
    *module = FindLoadedLibrary(absolutePath);
    if (*module) return 0;
    Library library;
    if (const DWORD rc = library.Load(absolutePath)) return rc;
    *module = library.Handle();
    library.Detach();
    return 0;
}

void* GetLibraryProc(void* module, const char* name) {
    if (!module || !name) return nullptr;
    return ::dlsym(module, name);
}

DWORD Library::Load(const std::wstring& absolutePath) {
    Unload();
    std::string host;
    if (absolutePath.empty()) return ERROR_INVALID_PARAMETER;
    ParsedPath parsed;
    if (ParseWinPath(absolutePath, &parsed) != ERROR_SUCCESS || parsed.kind == ParsedPath::Kind::Relative)
        return ERROR_INVALID_PARAMETER;
    DWORD rc = MapPath(absolutePath, &host);
    if (rc) return rc;
#ifdef NOX_FUZZ_BUILD
    // The fuzzer keeps the coverage counters of every instrumented library
    // it saw loaded: one that went again would leave them unmapped.
    constexpr int kKeep = RTLD_NODELETE;
#else
    constexpr int kKeep = 0;
#endif
    handle_ = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL | kKeep);
    return handle_ ? ERROR_SUCCESS : ERROR_MOD_NOT_FOUND;
}

void* Library::GetProc(const char* name) const {
    if (!handle_ || !name) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* p = ::dlsym(handle_, name);
    if (!p) SetLastError(ERROR_PROC_NOT_FOUND);
    return p;
}

void Library::Unload() {
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace plat
