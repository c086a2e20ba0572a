#include "Jobs/CredentialPipe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "Coding.h"
#include "CoreApiMain.h"
#include "KernelObjects.h"
#include "LogLevels.h"
#include "Pipes.h"
#include "ProcessWatch.h"
#include "Secret.h"
#include "Text.h"

namespace coreapi {
namespace {

// The slice of the wait after which the program is looked at again.
constexpr DWORD kAcceptSliceMs = 200;

}  // namespace

BOOL SendCatalogCredentials(const std::wstring& text, DWORD pid, DWORD waitMs) {
    CModuleLog& log = ApiLog();
    std::u16string units = plat::ToU16(text);
    struct Wipe {
        std::u16string& s;
        ~Wipe() { plat::WipeSecret(s); }
    } wipeUnits{units};
    if (units.size() > kCredentialTextUnits) {
        // A cut password would be a wrong one: the program runs without credentials.
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"The credential text holds %u units; at most %u fit.",
                static_cast<unsigned>(units.size()), static_cast<unsigned>(kCredentialTextUnits));
        return FALSE;
    }
    char block[kCredentialBlockBytes] = {};
    struct WipeBlock {
        char* b;
        ~WipeBlock() { plat::WipeSecret(b, kCredentialBlockBytes); }
    } wipeBlock{block};
    for (size_t i = 0; i < units.size(); ++i) plat::StoreLe<uint16_t>(block + 2 * i, units[i]);

    std::unique_ptr<plat::PipeServer> pipe;
    if (plat::PipeServer::Create(CatalogCredentialPipeName(pid), &pipe) != 0) {
        std::printf("CreatePipe failed\n");
        return FALSE;
    }
    std::unique_ptr<plat::ProcessWatch> program;
    (void)plat::ProcessWatch::Open(pid, &program);  // without it the wait runs to its bound
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    DWORD client = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            log.Log(kLogError, WAIT_TIMEOUT, L"The catalog program [%u] did not connect to its credential pipe.", pid);
            return FALSE;
        }
        const DWORD rc = pipe->Accept(static_cast<DWORD>(std::min<int64_t>(left, kAcceptSliceMs)), &client);
        if (rc == 0) break;
        if (rc != WAIT_TIMEOUT) return FALSE;
        if (program && program->Wait(0) == WAIT_OBJECT_0) {
            log.Log(kLogError, 0, L"The catalog program [%u] ended without taking its credentials.", pid);
            return FALSE;
        }
    }
    if (client != pid) {
        log.Log(kLogError, ERROR_ACCESS_DENIED,
                L"The credential pipe of [%u] was opened by process [%u]: nothing is sent.", pid, client);
        pipe->Disconnect();
        return FALSE;
    }
    const DWORD rc = pipe->WriteMessage(block, sizeof block);
    pipe->Disconnect();
    return rc == 0 ? TRUE : FALSE;
}

}  // namespace coreapi
