// The storage library as a backup job sees it: the library is loaded at run
// time by absolute path from the job's installation folder and its session
// exports are bound by name. Its objects are used through the library's own
// interface declarations (IQxSession, IQxVHD), never linked.
#pragma once

#include <string>

#include "Module.h"
#include "Reclaim/QxReclaim.h"
#include "Session/QxSession.h"
#include "Store/BlockStoreDev.h"
#include "WinTypes.h"

namespace jobengine {

// The 64-byte encryption parameter record; all zero: not encrypted.
struct EncryptionRecord {
    BYTE bytes[64] = {};
};
static_assert(sizeof(EncryptionRecord) == 64);

using PFN_NewSession = DWORD (*)(const wchar_t* root, IQxSession** out, const void* encryption, DWORD diskFormat);
using PFN_OpenSession = DWORD (*)(const wchar_t* root, DWORD session, IQxSession** out, const void* encryption);
using PFN_CreateReclaimObject = DWORD (*)(const wchar_t* sessionFolder, const wchar_t* workFolder, IQxReclaim** out);

class CBlockStoreBinding {
public:
    // Loads the library (an absolute path; empty: libBlockStore.so beside this
    // program) and binds NewSession, OpenSession and CreateReclaimObject. 0 or
    // the code; *what names what was missing.
    DWORD Load(const std::wstring& libraryPath, std::string* what);

    PFN_NewSession NewSession = nullptr;
    PFN_OpenSession OpenSession = nullptr;
    PFN_CreateReclaimObject CreateReclaimObject = nullptr;

private:
    plat::Library m_lib;
};

// The code an interface's error description holds (0xFFFFFFFF without one).
DWORD ErrorOf(IQxSession* s);
DWORD ErrorOf(IQxVHD* v);

}  // namespace jobengine
