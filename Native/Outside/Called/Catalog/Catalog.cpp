/*
 * Exports three C entry points that do no catalog work: opening returns handle 0, listing returns
 * null and closing does nothing.
 */
#include "Catalog.h"
#include "ExportGuard.h"

#define NOX_CATALOG_EXPORT extern "C" __attribute__((visibility("default")))

NOX_CATALOG_EXPORT uintptr_t OpenCatalogFile(const wchar_t*) {
    return plat::GuardExport(plat::kSilentExports, 0, [&]() -> uintptr_t { return 0; });
}

NOX_CATALOG_EXPORT void* GetChildren(uintptr_t, uint32_t, uint32_t* count) {
    return plat::GuardExport(plat::kSilentExports, static_cast<void*>(nullptr), [&]() -> void* {
        // count may be null; otherwise it is zeroed to match the null result.
        if (count) *count = 0;
        return nullptr;
    });
}

NOX_CATALOG_EXPORT void CloseCatalogFile(uintptr_t) {
    plat::GuardVoid(plat::kSilentExports, [&] {

    });
}
