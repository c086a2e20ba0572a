#include "MemoryMaps.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "Errors.h"

#pragma GCC visibility pop

namespace plat {

size_t PageSize() {
    static const size_t page = [] {
        const long v = ::sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<size_t>(v) : size_t{4096};
    }();
    return page;
}

DWORD AllocatePages(size_t bytes, void** out) {
    *out = nullptr;
    if (bytes == 0) return ERROR_INVALID_PARAMETER;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
    *out = p;
    return ERROR_SUCCESS;
}

void FreePages(void* pages, size_t bytes) {
    if (pages && bytes) ::munmap(pages, bytes);
}

DWORD MapFileView(IFile& file, size_t len, MappedView* view) {
    const int fd = file.NativeHandle();
    if (fd < 0) return ERROR_NOT_SUPPORTED;
    if (len == 0) return ERROR_INVALID_PARAMETER;
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : Win32FromErrno(errno);
    *view = MappedView(p, len, 0, len);
    return ERROR_SUCCESS;
}

}  // namespace plat
