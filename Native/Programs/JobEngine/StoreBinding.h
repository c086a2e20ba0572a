// The storage library as a backup job sees it: the library is loaded at run
// time by absolute path from the job's installation folder and its session
// exports are bound by name, with the destination preparation of the engine's
// host services library (libCoreFuncs.so, beside it). Its objects are used through the library's
// public interfaces (IQxSession, IQxVHD, IQxReclaim), never linked.
#pragma once

#include <string>

#include "BlockStoreExports.h"
#include "CoreFuncsDestinations.h"
#include "Module.h"
#include "WinTypes.h"

namespace jobengine {

// The 64-byte encryption parameter record; all zero: not encrypted.
struct EncryptionRecord {
    BYTE bytes[kEncryptionRecordSize] = {};
};

// Loads lib from libraryPath (absolute), or from fileName beside this program
// when it is empty. 0, or the code with *what naming the file.
DWORD LoadBesideProgram(plat::Library& lib, const std::wstring& libraryPath, const wchar_t* fileName,
                        std::string* what);

class CBlockStoreBinding {
public:
    // Loads the library (an absolute path; empty: libBlockStore.so beside this
    // program) and binds NewSession, OpenSession, CreateReclaimObject and
    // CreateDevObject, and QxInitBackupDestForBackend of libCoreFuncs.so in
    // the same folder. 0 or the code; *what names what was missing.
    DWORD Load(const std::wstring& libraryPath, std::string* what);

    PFN_CreateDevObject CreateDevObject = nullptr;
    PFN_NewSession NewSession = nullptr;
    PFN_OpenSession OpenSession = nullptr;
    PFN_CreateReclaimObject CreateReclaimObject = nullptr;
    // Makes a folder a backup destination (its signature) when it is not one
    // yet, so that it has a destination chain: root, domain, user, password.
    decltype(&QxInitBackupDestForBackend) InitBackupDest = nullptr;

private:
    plat::Library m_lib;
    plat::Library m_coreFuncs;
};

// The code an interface's error description holds (0xFFFFFFFF without one).
DWORD ErrorOf(IQxSession* s);
DWORD ErrorOf(IQxVHD* v);
DWORD ErrorOf(IBlockStoreDev* d);

}  // namespace jobengine
