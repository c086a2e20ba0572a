// The session factories of the library: NewSession, NewSession2 and the
// OpenSession family. Thin shells: each catches everything and turns it into
// its result code; the work is in CQxSession.
#include "Session/SessionExports.h"

#include <cstring>
#include <cwchar>

#include "Errors.h"
#include "Helpers/BLIHelper.h"
#include "Config/StorageConfiguration.h"
#include "Log/LogStream.h"
#include "Session/QxSession.h"
#include "Store/SessionNumbers.h"

// A macro rather than a function, so that __FUNCTION__ and __LINE__ name the place of use. Inside
// a lambda __FUNCTION__ would give the lambda's own name, which is why OpenSessionEx2 builds its
// CLogStream from a captured name instead.
#define EXLOG CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)

namespace {

// The base folder a new session's index file names until the stream's first
// command gives the real one.
constexpr const wchar_t* kDefaultBaseFolder = L"VStore";

void LogEncryption(const wchar_t* prefix, DWORD session, const BYTE* encryption, bool withAlgorithm) {
    if (!encryption) return;
    const ENC_INFO* info = reinterpret_cast<const ENC_INFO*>(encryption);
    CLogStream line(__FUNCTION__, __LINE__, 0, 2);
    line << prefix << session << ") encrypt : " << static_cast<DWORD>(info->usEncType) << ".";
    if (withAlgorithm) line << static_cast<DWORD>(info->ucEncAlg);
}

// A reserved number whose session was never made gives its index file back.
void DropReservation(const std::wstring& root, DWORD session) {
    // Starts from an empty string, so a path that could not be worked out leaves it empty and
    // nothing is deleted.
    std::wstring index;
    BLIHelper::GetSessionIndexPath(root, session, index, 0);
    if (!index.empty()) BLIHelper::SafeDeleteFile(index, 3, 100);
}

// The shared body of NewSession and NewSession2: 0 made, 1 no memory, 2 bad argument or failed
// Create, 3 no number reserved. *out is written only on success. Exceptions pass through to the
// two callers, which turn them into a code. Once a number is reserved, each failure return below
// has to call DropReservation, or the index file of a session that was never made stays behind.
DWORD NewSessionCommon(const char* name, const wchar_t* root, const wchar_t* domain, const wchar_t* user,
                       const wchar_t* password, bool withAccount, IQxSession** out, const BYTE* encryption,
                       DWORD diskFormat) {
    // Checked before anything is reserved, so a bad argument uses up no session number.
    if (!root || !*root || !out) return 2;
    CConfiguration::Load();  // among its values: who may read the session's files
    const std::wstring rootText = root;
    DWORD session = 0;
    const DWORD reserve = ReserveNewSessionNumber(rootText, kDefaultBaseFolder, &session);
    // Session numbers 0 and 0xFFFFFFFF count as failures even when the reservation itself reports
    // 0; the last error is then ERROR_INVALID_DATA.
    if (reserve != 0 || session == 0 || session == 0xFFFFFFFFu) {
        CLogStream(name, __LINE__, reserve, kLogError) << "NewSession: GetNewSessionNumber(" << rootText << ") failed.";
        // The return code stays the one callers know; the thread's last error
        // tells them why (disk full, destination gone, no number left).
        SetLastError(reserve ? reserve : ERROR_INVALID_DATA);
        return 3;
    }
    CQxSession* created = CQxSession::New();
    if (!created) {
        CLogStream(name, __LINE__, ERROR_NOT_ENOUGH_MEMORY, kLogError) << "NewSession: allocate CQxSession failed.";
        DropReservation(rootText, session);
        return 1;
    }
    // Account, disk format and encryption are set ahead of Create, so the session already has them
    // when Create does its work.
    if (withAccount) created->SetDestInfo(root, domain, user, password);
    created->SetDiskFormat(diskFormat);
    created->SetEncryptInfo(encryption);
    if (withAccount)
        LogEncryption(L"NewSession2: New session(", session, encryption, true);
    else
        LogEncryption(L"NewSession: New session(", session, encryption, false);
    if (!created->Create(rootText, session)) {
        CLogStream(name, __LINE__, created->GetLastErrorCode(), kLogError)
            << "pNew->Create[" << rootText << ", " << session << "] failed.";
        // The order matters: the code is read while the object is still held, and SetLastError
        // comes last because Release and the deletion of the index file may change the thread's
        // last error. A Create that fails with ERROR_DISK_FULL thus returns 2 here with
        // ERROR_DISK_FULL as last error.
        const DWORD why = created->GetLastErrorCode();
        created->Release();
        DropReservation(rootText, session);
        SetLastError(why ? why : ERROR_GEN_FAILURE);
        return 2;
    }
    *out = created;
    return 0;
}

}  // namespace

extern "C" DWORD NewSession(const wchar_t* root, IQxSession** session, const BYTE* encryption, DWORD diskFormat) {
    return plat::GuardExport(kBlockStoreExports, 1, [&]() -> DWORD {
        return NewSessionCommon("NewSession", root, nullptr, nullptr, nullptr, false, session, encryption, diskFormat);
    });
}

DWORD NewSession2(const wchar_t* root, const wchar_t* domain, const wchar_t* user, const wchar_t* password,
                  IQxSession** session, const BYTE* encryption, DWORD diskFormat) {
    // Not wrapped in plat::GuardExport like NewSession, so it catches for itself; an exception
    // gives 1, the same code as an allocation that failed.
    try {
        return NewSessionCommon("NewSession2", root, domain, user, password, true, session, encryption, diskFormat);
    } catch (...) {
        return 1;
    }
}

// Leaves *session alone unless the open succeeds. The reason for a failed open goes no further
// than this function: the caller sees 2 whatever the session's own error code was. OpenSessionEx2
// is the variant that returns that code.
DWORD OpenSession2(const wchar_t* root, DWORD number, IQxSession** session, const BYTE* encryption,
                   IEventMessage* context) {
    try {
        if (!root || !session) return 2;
        CQxSession* opened = CQxSession::New();
        if (!opened) {
            EXLOG << "OpenSession: allocate CQxSession failed.";
            return 1;
        }
        opened->SetEncryptInfo(encryption);
        LogEncryption(L"OpenSession:  session(", number, encryption, true);
        opened->SetActivityLog(context);
        if (!opened->Open(root, number)) {
            EXLOG << "OpenSession: pNew->Open[" << std::wstring(root) << ", " << number << "] failed.";
            opened->Release();
            return 2;
        }
        *session = opened;
        return 0;
    } catch (...) {
        return 2;
    }
}

extern "C" DWORD OpenSession(const wchar_t* root, DWORD number, IQxSession** session, const BYTE* encryption) {
    return plat::GuardCode(kBlockStoreExports,
                           [&]() -> DWORD { return OpenSession2(root, number, session, encryption, nullptr); });
}

// Returns the session's own error code when the open fails. folder and size are optional, but the
// folder is filled in only when both are given. On entry *size is the room in characters, the
// terminator included; it is changed only when the room is too small.
extern "C" DWORD OpenSessionEx2(const wchar_t* root, DWORD number, IQxSession** session, wchar_t* folder, DWORD* size,
                                const BYTE* encryption, IEventMessage* context) {
    // NOLINTNEXTLINE(bugprone-lambda-function-name): the capture takes the export's name
    return plat::GuardExport(kBlockStoreExports, 1, [&, function = __FUNCTION__]() -> DWORD {
        if (!root || !session) return ERROR_INVALID_PARAMETER;
        CQxSession* opened = CQxSession::New();
        if (!opened) {
            CLogStream(function, __LINE__, 0, kLogInfo) << "OpenSession: allocate CQxSession failed.";
            return 1;
        }
        opened->SetEncryptInfo(encryption);
        LogEncryption(L"OpenSessionEx:  session(", number, encryption, true);
        opened->SetActivityLog(context);
        const BOOL ok = opened->Open(root, number);
        // Done before ok is looked at, so the folder that was found reaches the caller even when
        // opening the session in it failed.
        if (folder && size) {
            const std::wstring& found = opened->GetFoundSessionFolder();
            // Equality is refused too, because the terminator needs a place: a folder of 20
            // characters fits when *size is 21, not when it is 20.
            if (found.size() >= *size) {
                *size = static_cast<DWORD>(found.size());
                CLogStream(function, __LINE__, 0, kLogInfo)
                    << "OpenSessionEx: Not enough room for session folder(length=" << found.size() << ").";
            } else {
                std::wmemcpy(folder, found.c_str(), found.size());
                folder[found.size()] = L'\0';
            }
        }
        if (ok) {
            *session = opened;
            return 0;
        }
        // Read before Release, after which the object may be gone.
        const DWORD rc = opened->GetLastErrorCode();
        CLogStream(function, __LINE__, 0, kLogInfo)
            << "OpenSessionEx: pNew->Open[" << std::wstring(root) << ", " << number << "] failed. [RC=" << rc << "]";
        opened->Release();
        // A failed open without a code becomes 2, so that a failure cannot look like the 0 of
        // success.
        return rc ? rc : 2;
    });
}

extern "C" DWORD OpenSessionEx(const wchar_t* root, DWORD number, IQxSession** session, wchar_t* folder, DWORD* size,
                               const BYTE* encryption) {
    return plat::GuardCode(kBlockStoreExports, [&]() -> DWORD {
        return OpenSessionEx2(root, number, session, folder, size, encryption, nullptr);
    });
}
