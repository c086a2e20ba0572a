// Free-space reclaim of a session's native disk images (IQxReclaim), made by
// CreateReclaimObject: it files the holes of each image into its hole file so
// that the image writer and the merge can put records there.
#pragma once

#include "IBlockStoreBase.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

// The caller's reclaim callback. The library calls these operations, in this
// order of the interface; each answers non-zero to let the scan go on.
class IReclaimCallback {
public:
    virtual BOOL OnSortRunsDone() = 0;
    // Called by the merge pass of the external sort.
    virtual BOOL OnSortProgress(double fraction) = 0;
    // The image file's size in 512-byte sectors.
    virtual BOOL OnScanStart(ULONGLONG imageSectors) = 0;
    virtual BOOL OnProgress(double fraction) = 0;
    // A hole was filed: its first sector and its size in sectors.
    virtual BOOL OnHole(ULONGLONG firstSector, ULONGLONG sectors) = 0;
    // Non-zero asks the scan to stop.
    virtual BOOL IsStopRequested() = 0;
    virtual void OnScanEnd() = 0;

protected:
    ~IReclaimCallback() = default;
};

// The reclaim manager of one session, made by CreateReclaimObject.
class IQxReclaim : public IBlockStoreBase {
public:
    // TRUE when every disk that needed a scan was scanned to the end.
    virtual BOOL Reclaim(IReclaimCallback* callback) = 0;
    // TRUE when at least one disk of the session needs a scan.
    virtual BOOL IsNeedScan() = 0;
    // TRUE when every disk of a format level below 16 has its hole file
    // (an existing one is kept).
    virtual BOOL CreateEmptyHoleFile() = 0;

protected:
    ~IQxReclaim() = default;
};

#pragma GCC visibility pop
