// The archive store's exported abstract classes. Objects are made and
// destroyed only through the factory and release exports
// (ArchiveStoreExports.h); every operation runs on the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "ArchiveStoreRecords.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

// The destination's identity file, NoxGUID\GUIDFILE.txt.
class tagIDestinationChngMngt {
public:
    virtual BOOL Init() = 0;
    virtual BOOL End() = 0;
    // 1 the identity was read into record; 2 the marker folder is missing
    // ("Destination Changed"); -1 the identity file is missing or damaged
    // (record still receives what was read); 0 another cloud failure.
    virtual int CheckDestination(DestinationGuidRecord* record) = 0;
    // Writes record (magic set here) under this machine's node folder: the
    // CloudGate code of the write, 2 (marker folder missing) or -1.
    virtual int WriteDestinationGuid(DestinationGuidRecord* record) = 0;
    virtual ~tagIDestinationChngMngt() = default;
};

#pragma GCC visibility pop
