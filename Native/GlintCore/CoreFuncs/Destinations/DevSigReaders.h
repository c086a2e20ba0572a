// Plain readers of "BackupDev.sig" (format: DevSigFormat.h) for callers that
// need a destination's links or its neighbours' credentials without a device
// object: CBKDevSigMgr parses a signature, CBKDevInfo converts one stored
// entry to and from its plain form. Messages go to the CoreFuncs log with the
// class or export name in their text; credentials never do.
#pragma once

#include <memory>
#include <string>

#include "CoreFuncsDestinations.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

class CBKDevInfo {
public:
    // With stored bytes, runs InitBKDevEntry on them.
    CBKDevInfo(const BYTE* stored = nullptr, size_t storedSize = 0);
    virtual ~CBKDevInfo();
    CBKDevInfo(const CBKDevInfo&) = delete;
    CBKDevInfo& operator=(const CBKDevInfo&) = delete;

    // From storedSize stored bytes (decrypting the credentials). 0, or
    // ERROR_FILE_CORRUPT when the bytes hold no well-formed entry (the plain
    // entry is then empty). A credential that does not decrypt stays empty.
    virtual DWORD InitBKDevEntry(const BYTE* stored, size_t storedSize);
    // From a plain entry (encrypting the credentials): the stored bytes, owned
    // by the object (StoredSize() of them), or null on failure.
    virtual const BYTE* InitBKDevEntry(const BKDEV_ENTRY& entry);

    const BKDEV_ENTRY& Entry() const { return entry_; }
    const BYTE* Stored() const { return stored_.get(); }
    size_t StoredSize() const { return storedSize_; }

private:
    void FreeStored();
    BKDEV_ENTRY entry_;
    std::unique_ptr<BYTE[]> stored_;
    size_t storedSize_ = 0;
};

class CBKDevSigMgr {
public:
    CBKDevSigMgr() = default;
    virtual ~CBKDevSigMgr();
    CBKDevSigMgr(const CBKDevSigMgr&) = delete;
    CBKDevSigMgr& operator=(const CBKDevSigMgr&) = delete;

    // Any argument may be null.
    virtual DWORD ParseDevSig(const wchar_t* dest, const wchar_t* domain, const wchar_t* user, const wchar_t* password);
    // Reads the signature of the record's destination path: 0; 0x80070057 for
    // an empty path; 1169 for a file that is not a whole valid signature; the
    // file system's code. What could be read is filled in all the same.
    virtual DWORD ParseDevSig(const NET_CONN_INFO& conn);

    const BKDEV_SIG_INFO& SigInfo() const { return info_; }

private:
    BKDEV_SIG_INFO info_;
};
