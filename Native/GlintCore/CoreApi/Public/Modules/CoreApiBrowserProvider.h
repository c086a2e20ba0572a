// The browser provider: mounts one volume of a backup session as a virtual
// disk, takes such a disk down again, and gives the backup information text of
// the session a mounted disk came from. Disks are named by their signature as
// decimal text.
#pragma once

#include <string>

#include "WinTypes.h"

#pragma GCC visibility push(default)

namespace BrowseProvLib {

// Every method answers S_OK when it ran (its own result then says how the work
// went) or a failing HRESULT when its arguments were unusable.
class IVDBrowserProvider {
public:
    virtual ULONG Release() = 0;
    // Mounts the volume (its volume GUID path) of the session folder
    // (<destination>\VStore\S<ten digits>) read-only at the mount point; the
    // mounted disk's signature goes to *diskSignature. user ("domain\user" or
    // "user") and password reach the destination; both and extra may be null.
    virtual HRESULT NoxMountDisk(const wchar_t* sessionFolder, const wchar_t* volumeName, const wchar_t* mountPoint,
                                 const wchar_t* user, const wchar_t* password, const wchar_t* extra,
                                 std::wstring* diskSignature, LONG* result) = 0;
    // Takes the mounted disk of that signature down.
    virtual HRESULT NoxDisMountDisk(const wchar_t* diskSignature, LONG* result) = 0;
    // The backup information text of the session whose volume is mounted on the
    // disk of the signature in query.
    virtual HRESULT NoxQueryXML(const wchar_t* query, std::wstring* xml, LONG* result) = 0;

protected:
    virtual ~IVDBrowserProvider() = default;
};

}  // namespace BrowseProvLib

extern "C" HRESULT NoxCreateBrowserProvider(BrowseProvLib::IVDBrowserProvider** out);
using PFN_NoxCreateBrowserProvider = decltype(&NoxCreateBrowserProvider);

#pragma GCC visibility pop
