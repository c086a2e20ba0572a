// What CoreFuncs calls of BlockStore's storage device object, session
// enumerator and reclaim object, which it reaches at run time through
// IUIBlockStore's CreateDevObject and CreateReclaimObject and never links.
// The classes below give the slots of those interfaces in their order, as
// BlockStore lays them out; only the slots CoreFuncs calls have their real
// signatures, the others are placeholders that keep the order. BlockStore's own declarations take their place once
// the session store publishes them.
#pragma once

#include "WinTypes.h"

// IQxSessionEnumerator: GetErrorDesc, Release, GetCount, Reset, Next, destructor.
class BsSessionEnumeratorSlots {
public:
    virtual void* GetErrorDesc() = 0;
    // Destroys the enumerator; TRUE.
    virtual BOOL Release() = 0;
    virtual BOOL GetCount(DWORD* count) = 0;
    virtual BOOL Reset() = 0;
    // Up to count session numbers into numbers; *fetched grows by one per
    // number delivered. TRUE while the position was not yet at the end.
    virtual BOOL Next(DWORD count, DWORD* numbers, DWORD* fetched) = 0;
    virtual ~BsSessionEnumeratorSlots() = default;
};

// IBlockStoreDev: GetErrorDesc, Release, NewSession, OpenSession,
// OpenSessionEx, FindSessNumOfParentDisk, GetVDiskName, EnumSessions, ...
class BsDevSlots {
public:
    virtual void* GetErrorDesc() = 0;
    // Destroys the device object; TRUE.
    virtual BOOL Release() = 0;
    virtual BOOL SlotNewSession() = 0;
    virtual BOOL SlotOpenSession() = 0;
    virtual BOOL SlotOpenSessionEx() = 0;
    virtual BOOL SlotFindSessNumOfParentDisk() = 0;
    virtual BOOL SlotGetVDiskName() = 0;
    // TRUE and a new enumerator over the session index files of the
    // destination's "Index" folder; FALSE when it cannot be made.
    virtual BOOL EnumSessions(BsSessionEnumeratorSlots** enumerator) = 0;
};

// IQxReclaim as BlockStore lays it out: a slot that does nothing, Release,
// the reclaim pass, IsNeedScan, CreateEmptyHoleFile. Only the slots called
// here carry their real signatures.
class BsReclaimSlots {
public:
    virtual void* GetErrorDesc() = 0;
    // Destroys the object; TRUE.
    virtual BOOL Release() = 0;
    virtual BOOL SlotReclaim() = 0;
    // TRUE when some disk of the session still needs a hole scan.
    virtual BOOL IsNeedScan() = 0;
    // TRUE when every empty hole file was created.
    virtual BOOL CreateEmptyHoleFile() = 0;
};
