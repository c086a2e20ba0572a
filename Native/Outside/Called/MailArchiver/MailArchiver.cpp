#include "MailArchiver.h"

#include "Errors.h"
#include "ExportGuard.h"

#define AE_EXPORT extern "C" __attribute__((visibility("default")))

AE_EXPORT DWORD AEInit() {
    return plat::GuardCode(plat::kSilentExports, [] { return ERROR_SUCCESS; });
}
AE_EXPORT DWORD AEUninit() {
    return plat::GuardCode(plat::kSilentExports, [] { return ERROR_SUCCESS; });
}

// Lists of servers, storage groups, databases and mailboxes: none here. A
// list the caller hands in (the first argument, when given) is left empty.
#define AE_EMPTY_LIST(get, free)                                                      \
    AE_EXPORT DWORD get(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {                 \
        return plat::GuardCode(plat::kSilentExports, [] { return ERROR_NOT_FOUND; }); \
    }                                                                                 \
    AE_EXPORT DWORD free(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {                \
        return plat::GuardCode(plat::kSilentExports, [] { return ERROR_SUCCESS; });   \
    }

AE_EMPTY_LIST(AEGetServers, AEFreeServers)
AE_EMPTY_LIST(AEGetSGroup, AEFreeSGroup)
AE_EMPTY_LIST(AEGetEDBs, AEFreeEDBs)
AE_EMPTY_LIST(AEGetMailbox, AEFreeMailbox)
AE_EMPTY_LIST(AEGetOrgBaseinfo, AEFreeOrgBaseinfo)

// No organisation to check an account against.
AE_EXPORT DWORD NoxExCheckUserW(uintptr_t, uintptr_t, uintptr_t) {
    return plat::GuardCode(plat::kSilentExports, [] { return ERROR_NOT_FOUND; });
}

// The information store, the directory service and the system attendant: none runs here.
AE_EXPORT DWORD AECheckServiceStatus(DWORD* store, DWORD* directory, DWORD* attendant) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        *store = *directory = *attendant = 0;
        return ERROR_SUCCESS;
    });
}
