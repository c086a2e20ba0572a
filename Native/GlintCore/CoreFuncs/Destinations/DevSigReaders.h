// Plain readers of "BackupDev.sig" (format: DevSigFormat.h) for callers that
// need a destination's links or its neighbours' credentials without a device
// object: CBKDevSigMgr parses a signature, CBKDevInfo converts one stored
// entry to and from its plain form. Messages go to the CoreFuncs log with the
// class or export name in their text; credentials never do.
#pragma once

#include <memory>
#include <string>

#include "Destinations/NetConnInfo.h"
#include "WinTypes.h"

constexpr DWORD QXERR_REMOTE_DEST_INFO_NOT_FOUND = 0xA1000036;

// One chain entry in plain form.
struct BKDEV_ENTRY {
    GUID linkedDestGuid{};  // destGuid of the folder the entry points to
    DWORD driveType = 0;    // GetDriveTypeW values; 4 = network folder
    std::wstring path;
    std::wstring domain;    // decrypted
    std::wstring user;      // decrypted
    std::wstring password;  // decrypted
    // Empties the strings (the password's memory is overwritten) and zeroes the numbers.
    void Clear();
};

// A whole signature in plain form.
struct BKDEV_SIG_INFO {
    GUID kindGuid{};
    GUID destGuid{};
    DWORD prevEntrySize = 0;
    DWORD nextEntrySize = 0;
    BKDEV_ENTRY prevEntry;  // empty when prevEntrySize is 0
    BKDEV_ENTRY nextEntry;  // empty when nextEntrySize is 0
    void Clear();
};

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

extern "C" {

// The destination's whole signature; on failure *info is left unchanged.
DWORD QxGetBKDevSig(BKDEV_SIG_INFO* info, const wchar_t* dest);
// The credentials of a remote destination, found in its neighbours' entries
// that point back at it. A local destination gives 0 with only its path set.
DWORD QxGetBKInfo(NET_CONN_INFO* info, const wchar_t* dest);

}  // extern "C"
