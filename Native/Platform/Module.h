// Loaded modules: the path of the executable and of a loaded library, and
// loading a library by absolute path (never from a search path).
#pragma once

#include <string>

#include "WinTypes.h"

namespace plat {

// The running executable's path (a host path, which the files layer passes through).
std::wstring GetExecutablePath();
// The loaded module whose file name matches name without case: "BlockStore"
// matches libBlockStore.so, BlockStore.so and BlockStore. Empty when none is loaded.
std::wstring FindLoadedModule(const std::wstring& name);
// The file of the module that contains the given address (empty when unknown).
std::wstring GetModulePathOfAddress(const void* address);
// The folder of the module that contains the given address, without a trailing separator.
std::wstring GetModuleFolderOfAddress(const void* address);
// Keeps the loaded library that contains the given address mapped for the
// life of the process, whoever unloads it (for code that threads of its own
// may still run). False when no loaded library contains it; the main program
// is never unloaded anyway.
bool KeepModuleOfAddressLoaded(const void* address);

// The file version of a module: every module built with the product carries
// the product's version (ms: major, minor; ls: build, revision; high and low
// 16 bits). False when the file does not exist.
bool GetModuleFileVersion(const std::wstring& path, DWORD* ms, DWORD* ls);

// GetModuleHandleW for a library path: the handle of the library at that
// absolute Windows path when this process has it loaded, else null. Loads
// nothing and takes no reference.
void* FindLoadedLibrary(const std::wstring& absolutePath);
// The address of a symbol of a loaded module's handle, or null.
void* GetLibraryProc(void* module, const char* name);
// The handle of the library at that absolute path kept for the life of the
// process: the one this process has loaded (FindLoadedLibrary), else the
// library loaded now and never unloaded. 0 and *module, or the error of
// Library::Load (*module null).
DWORD LoadLibraryForProcess(const std::wstring& absolutePath, void** module);

// A library loaded by absolute path; unloaded when destroyed.
class Library {
public:
    Library() = default;
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    Library(Library&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }

    // ERROR_INVALID_PARAMETER for a path that is not absolute, ERROR_MOD_NOT_FOUND
    // when it cannot be loaded.
    DWORD Load(const std::wstring& absolutePath);
    // The address of an exported symbol, or null (last error ERROR_PROC_NOT_FOUND).
    void* GetProc(const char* name) const;
    void Unload();
    bool IsLoaded() const { return handle_ != nullptr; }
    // Keeps the library loaded for the life of the process.
    void Detach() { handle_ = nullptr; }
    // The module handle (for GetLibraryProc), null when not loaded.
    void* Handle() const { return handle_; }

private:
    void* handle_ = nullptr;
};

}  // namespace plat
