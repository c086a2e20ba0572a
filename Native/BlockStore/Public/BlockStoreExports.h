// The flat exports of libBlockStore.so. Strings are wide; an "out" argument
// receives an object that the caller ends through its own Release. The
// encryption record is the 64-byte record of BlockStoreTypes.h, or null. No
// export throws: every failure is a result code or a null pointer, and the
// reason of a failure is written to the library's module log.
#pragma once

#include "CVHDObject.h"
#include "IBlockStoreBase.h"
#include "IBlockStoreDev.h"
#include "IEventMessage.h"
#include "IQxReclaim.h"
#include "IQxSession.h"
#include "IQxVHD.h"
#include "IUIBlockStore.h"
#include "IVHDFile.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)
extern "C" {

// ---- Sessions -------------------------------------------------------------------------

// A new session for a backup on root (disk format kDiskFormatNative or
// kDiskFormatVhd): 0 created (*session set); 1 no memory; 2 the session could
// not be prepared; 3 no new session number (the destination chain could not
// be read).
DWORD NewSession(const wchar_t* root, IQxSession** session, const BYTE* encryption, DWORD diskFormat);
// Opens a session for reading: 0 opened (*session set); 1 no memory; 2 the
// session could not be opened (the reason is logged, not returned).
DWORD OpenSession(const wchar_t* root, DWORD number, IQxSession** session, const BYTE* encryption);
// As OpenSessionEx2 without an activity-log object.
DWORD OpenSessionEx(const wchar_t* root, DWORD number, IQxSession** session, wchar_t* folder, DWORD* size,
                    const BYTE* encryption);
// Opens a session for reading and, when folder and size are given, copies its
// folder there (terminated) when it fits, else stores its length in *size (a
// buffer that is too small does not fail the call). 0 opened; 1 no memory;
// else the session's error (0xF0000006 no such session).
DWORD OpenSessionEx2(const wchar_t* root, DWORD number, IQxSession** session, wchar_t* folder, DWORD* size,
                     const BYTE* encryption, IEventMessage* context);

// ---- Session numbers and disk lookup ----------------------------------------------------

// The highest session number of any Index\*.idx of root's destination chain
// plus 1 (1 when there is none); 0xFFFFFFFF when the chain cannot be read.
DWORD GetNewSessionNumber(const wchar_t* root);
// The highest session of the chain whose folder holds disk%010u.Nox of the
// disk; 0 when none does; 0xFFFFFFFF when the chain cannot be read.
DWORD FindSessNumOfParentDisk(const wchar_t* root, DWORD disk);
// The path of a session's disk image into buffer (size in characters, with
// the terminator): disk%010u.Nox, or the .VHD form when only that exists
// (disk 0 is never looked at). 0 when the session folder was found (the path
// is returned whether or not the file exists); 1 when it was not;
// ERROR_INVALID_PARAMETER for a null root or buffer or a size below 1;
// ERROR_INSUFFICIENT_BUFFER when the path does not fit (buffer untouched).
DWORD GetVDiskName(const wchar_t* root, DWORD session, DWORD disk, wchar_t* buffer, INT size);
// *isFull (one byte) = TRUE when no link file (*.mta) of the session folder
// (ending in a backslash) names a parent session. 0; 0x80070057 for a null
// folder or flag; 0xF0000002 when a link file cannot be opened (flag untouched).
DWORD BlockStoreIsFullSess(BYTE* isFull, const wchar_t* sessionFolder);

// ---- Devices, disks and reclaim -------------------------------------------------------

// The storage device object of root (a backslash appended unless empty or
// already there): 0 and *out; 1 no memory.
DWORD CreateDevObject(const wchar_t* root, IBlockStoreDev** out);
// The reclaim manager of a session folder with its work folder: 0 and *out,
// or the thread's last error after the failed creation (and no object).
DWORD CreateReclaimObject(const wchar_t* sessionFolder, const wchar_t* workFolder, IQxReclaim** out);
// Opens a disk image file of either format for reading: 0 and *vhd;
// 0xFFFFFFFF for every failure (a null path or out pointer among them; the
// reason is logged).
DWORD OpenVHD(const wchar_t* path, const BYTE* encryption, IQxVHD** vhd, DWORD flags);
// The reader of one disk file of either format (a native image, plain or
// differencing, or a dynamic or differencing VHD), opened with access
// GENERIC_READ, GENERIC_WRITE or both and the share mode: 0 and *reader (the
// caller ends it with Release); 0x80070057 for a null path or out pointer or
// another access; else the reader's code (IVHDFile.h).
DWORD CreateVHDDiskEx(const wchar_t* path, DWORD access, DWORD share, const BYTE* encryption, IVHDFile** reader);
// A new Microsoft VHD object (freed with its Destroy); null when out of memory.
CVHDObject* CreateVHDObject();
// Sets the share of a disk that the image writers pre-allocate when its file
// grows (the PreAllocate% setting) for the whole process. Set it before
// sessions are made: the value is read without a lock.
void SetPreAllocSize(DWORD percentage);

// ---- The entry interface --------------------------------------------------------------

// For IID_IUnknown or IID_IUIBlockStore: the library's single IUIBlockStore
// in *out (AddRef'ed, which does nothing) and S_OK; another id gives
// E_NOINTERFACE and leaves *out unchanged; a null argument E_INVALIDARG.
// Never release it: it lives as long as the library.
HRESULT CreateInterface(const GUID* iid, void** out);
// Does nothing; 0.
HRESULT ReleaseInterface();

}  // extern "C"
#pragma GCC visibility pop

// The exports' types, for callers that bind the library by name at run time.
using PFN_NewSession = decltype(&NewSession);
using PFN_OpenSession = decltype(&OpenSession);
using PFN_OpenSessionEx2 = decltype(&OpenSessionEx2);
using PFN_CreateDevObject = decltype(&CreateDevObject);
using PFN_CreateReclaimObject = decltype(&CreateReclaimObject);
using PFN_OpenVHD = decltype(&OpenVHD);
using PFN_CreateVHDDiskEx = decltype(&CreateVHDDiskEx);
using PFN_CreateInterface = decltype(&CreateInterface);
using PFN_ReleaseInterface = decltype(&ReleaseInterface);
