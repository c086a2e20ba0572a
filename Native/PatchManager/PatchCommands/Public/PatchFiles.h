// CFileManager: one object stands for one file path and at most one open
// stream on it. Its operations answer the numeric codes below, one range per
// operation. Sizes are 64-bit inside; an answer whose 32-bit field cannot
// hold a size gives 0 there rather than a wrapped number. One thread at a
// time per object; the static forms are safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "WinTypes.h"

namespace plat {
class IFile;
}

enum FILE_PROPERTY_NAME { PROPERTY_CREATION_TIME = 0, PROPERTY_MODIFIED_TIME = 1, PROPERTY_SIZE = 3 };

constexpr int FM_CREATED = 100, FM_CREATE_FAILED = 101;
constexpr int FM_EXISTS = 102, FM_NOT_EXISTS = 103;
constexpr int FM_WRITTEN = 104, FM_WRITE_FAILED = 105;
constexpr int FM_DELETED = 106, FM_DELETE_FAILED = 107;
constexpr int FM_OPENED = 108, FM_OPEN_FAILED = 109;
constexpr int FM_READ = 110, FM_END_OF_FILE = 111, FM_READ_FAILED = 112;

#pragma GCC visibility push(default)

class CFileManager {
public:
    explicit CFileManager(std::wstring path);
    // Copies share the open stream, as the original's copies share their
    // stream pointer; callers do not copy open objects.
    CFileManager(const CFileManager&) = default;
    CFileManager& operator=(const CFileManager&) = default;
    virtual ~CFileManager();

    // Opens for reading and appending, creating the file: 100, or 101.
    int CreateFileW();
    // Opens with a C runtime mode ("rb", "ab", "a+b", "wb", ...): 108 (also
    // when a stream was open already), or 109.
    int OpenFile(wchar_t* mode);
    // "w" appends, "r" reads: 1 opened, 0 otherwise.
    int SetMode(std::wstring mode);
    // Reads up to count bytes: 110 all, 111 the end came first, 112 an error.
    int ReadFile(unsigned char* buffer, int64_t count, int64_t& read);
    // Moves to offset from the start: 0, or -1.
    int SetFileOffset(const DWORD& offset);
    void Close();
    // Appends size bytes (opening the file for appending when needed): 104,
    // 105 failed or short, 109 could not open.
    int WriteToFile(unsigned char* data, const DWORD& size);
    // Deletes the file, then forgets the stream: 106, or 107 with its debug line.
    int DeleteFileW();
    // 102 with the entry's size (0 when it does not fit 32 bits), or 103.
    int IsFileAlreadyExists(DWORD* size);
    // The same with the whole size.
    int IsFileAlreadyExists(uint64_t* size);
    // 102 when a file or folder matches the path (wildcards * and ? allowed
    // in its last part), else 103.
    static int IsFileAlreadyExists(std::wstring path);
    // A new text of 260 characters (free it with free()), or null: the
    // creation or modification time as ctime gives it, or the size.
    wchar_t* GetFileProperty(FILE_PROPERTY_NAME property);
    // The same for a path, the times in the product locale's long form; an
    // unknown property gives the empty text.
    static wchar_t* GetFileProperty(FILE_PROPERTY_NAME property, wchar_t* path);

    struct Stream;  // the open file, its position and mode

private:
    std::shared_ptr<Stream> stream_;
    uint64_t statusSize_ = 0;
    int64_t statusModified_ = 0;
    int64_t statusCreated_ = 0;
    std::wstring path_;
};

#pragma GCC visibility pop
