// Structured storage (compound) files: a file that holds a tree of storages
// (folders) and streams (byte sequences) by name, in the compound file format
// that other tools read. Built on libgsf, in a library of its own
// (libNoxStructuredStorage.so) so that only its users load libgsf and GLib.
//
// A file is written whole: a new root storage collects its storages and
// streams in memory, and Commit writes the file through the files layer's
// atomic rewrite (a temporary file beside it, renamed over an existing one),
// so a reader sees the old file or the whole new one. A file is read whole
// too, up to a bound, and parsed in memory.
//
// Results are the structured storage HRESULTs below (STG_E_FILENOTFOUND for an
// element that does not exist), E_INVALIDARG for a missing name and
// E_OUTOFMEMORY; a file error of the files layer comes as HRESULT_FROM_WIN32.
//
// Objects of one file form a tree: a child (storage or stream) must be released
// before its parent, and the root committed after all of them are released.
// REQUIRES: one thread at a time per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "WinTypes.h"

constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
constexpr HRESULT STG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002u);
constexpr HRESULT STG_E_WRITEFAULT = static_cast<HRESULT>(0x8003001Du);
constexpr HRESULT STG_E_READFAULT = static_cast<HRESULT>(0x8003001Eu);
constexpr HRESULT STG_E_INVALIDNAME = static_cast<HRESULT>(0x800300FCu);
constexpr HRESULT STG_E_DOCFILECORRUPT = static_cast<HRESULT>(0x80030109u);

namespace plat::stg {

// Files above this size are not read (HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)).
constexpr uint64_t kMaxStorageFileSize = 64ull << 20;
// Element names hold at most this many characters, as the format allows.
constexpr size_t kMaxElementName = 31;

class Node;  // the libgsf object behind a storage or stream (implementation detail)

class Stream {
public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Write mode: appends the bytes. STG_E_WRITEFAULT, or STG_E_INVALIDFUNCTION
    // on a stream opened for reading.
    HRESULT Write(const void* data, size_t length);
    // Read mode: up to length bytes from the current position; *read gets how
    // many (0 at the end). STG_E_READFAULT, or STG_E_INVALIDFUNCTION on a
    // stream being written.
    HRESULT Read(void* buffer, size_t length, size_t* read);
    // The stream's size in bytes (read mode), or what was written so far.
    uint64_t Size() const;

private:
    friend class Storage;
    explicit Stream(std::unique_ptr<Node> node);
    std::unique_ptr<Node> node_;
};

class Storage {
public:
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // A new, empty root storage of a file at path (a Windows or host path),
    // which Commit writes, replacing a file that exists.
    static HRESULT CreateFile(const std::wstring& path, std::unique_ptr<Storage>* out);
    // The root storage of the file at path, for reading only.
    // STG_E_FILENOTFOUND for a missing file, STG_E_DOCFILECORRUPT for one that
    // is no compound file.
    static HRESULT OpenFile(const std::wstring& path, std::unique_ptr<Storage>* out);

    // Write mode: a new child storage or stream. STG_E_INVALIDNAME for an empty
    // name, one longer than kMaxElementName or holding '/', '\', ':' or '!';
    // STG_E_INVALIDFUNCTION on a storage opened for reading.
    HRESULT CreateStorage(const std::wstring& name, std::unique_ptr<Storage>* out);
    HRESULT CreateStream(const std::wstring& name, std::unique_ptr<Stream>* out);
    // Read mode: the child of that name (compared without case, as the format
    // does). STG_E_FILENOTFOUND when there is none or it is of the other kind.
    HRESULT OpenStorage(const std::wstring& name, std::unique_ptr<Storage>* out);
    HRESULT OpenStream(const std::wstring& name, std::unique_ptr<Stream>* out);
    // Read mode: how many children (storages and streams) this storage has.
    size_t ChildCount() const;

    // The class id of a storage (16 bytes as stored: a GUID's fields little-endian),
    // which names what kind of document the file is. Set in write mode before
    // the storage is released; read in read mode (all zero when none was set).
    HRESULT SetClassId(const uint8_t clsid[16]);
    HRESULT GetClassId(uint8_t clsid[16]) const;

    // Root in write mode: writes the file. Every child must have been released.
    // 0, or the write's error; a second Commit gives STG_E_INVALIDFUNCTION.
    HRESULT Commit();

private:
    struct FileState;
    Storage(std::unique_ptr<Node> node, std::shared_ptr<FileState> file);
    std::unique_ptr<Node> node_;
    std::shared_ptr<FileState> file_;
};

}  // namespace plat::stg
