// Files and paths. Paths inside the system are Windows paths (drive letters,
// \\server\share, backslashes); this layer maps them onto the host:
//   X:\a\b           -> <host folder of drive X>/a/b
//   \\server\share\a -> <host folder of the share>/a
//   /srv/x\VStore\S1 -> /srv/x/VStore/S1 (absolute POSIX paths pass through,
//                       every backslash read as a separator)
//   \\?\ and \??\ prefixes are dropped; "." and ".." are resolved lexically and
//   never climb above the drive or share root.
// A component missing with its exact case is looked up without case, as
// Windows compares names.
//
// All file access of the engine goes through IFileSystem (Fs()), so tests can
// wrap it and inject errors or crashes. Every call returns a Win32 code.
//
// Stored files may sit on a folder other people can write (a share, a
// removable disk). Opening never follows a symbolic link in the last component
// and accepts only regular files, unless the caller asks for a host path
// (OpenMode::followLinks, allowDevices): a link, FIFO, socket or device where a
// file is expected gives ERROR_CANT_ACCESS_FILE at once, never a wait. A file
// is never created or truncated through a link. New files and folders are the
// owner's only, unless SetNewFilesGroupReadable widens them for the group.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Errors.h"
#include "Time.h"
#include "WinTypes.h"

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;          // a FIFO, socket or device node
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // the name itself is a symbolic link
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x800;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

namespace plat {

// ---- Path mapping ------------------------------------------------------------

// The table of drive letters and shares. Defaults: drive X is <data root>/drives/X;
// no share is known. <data root>/paths.conf may hold lines "X: = /host/folder" and
// "\\server\share = /host/folder"; the setters below change the table at run time.
class PathMap {
public:
    static void SetDrive(wchar_t letter, const std::string& hostFolder);
    static void SetShare(const std::wstring& server, const std::wstring& share, const std::string& hostFolder);
    static void RemoveShare(const std::wstring& server, const std::wstring& share);
    // The host folder of a share; false when it is not in the table.
    [[nodiscard]] static bool GetShare(const std::wstring& server, const std::wstring& share, std::string* hostFolder);
    // The host folder of a drive letter (configured or default).
    [[nodiscard]] static std::string GetDrive(wchar_t letter);
    // True when the letter has a configured host folder (paths.conf or SetDrive).
    [[nodiscard]] static bool HasDrive(wchar_t letter);
    // The drive letters in use, in order: C: (every machine has it) and each configured one.
    [[nodiscard]] static std::vector<wchar_t> ListDrives();
    // Forgets the letter's configured host folder: its default folder applies again.
    static void RemoveDrive(wchar_t letter);
    // Every share of the table, with the server and share names as configured.
    struct ShareEntry {
        std::wstring server, share;
        std::string hostFolder;
    };
    [[nodiscard]] static std::vector<ShareEntry> ListShares();
    // Forgets run-time settings and reads paths.conf again (tests).
    static void Reload();
};

// Splits a Windows path into its root ("C:", "\\server\share", "/" for a POSIX
// path, "" for a relative one) and its normalised components.
struct ParsedPath {
    enum class Kind { Drive, Share, Posix, Relative } kind = Kind::Relative;
    wchar_t drive = 0;
    std::wstring server, share;
    std::vector<std::wstring> parts;
};
[[nodiscard]] DWORD ParseWinPath(const std::wstring& path, ParsedPath* out);

// The host path of a Windows path, without case resolution.
[[nodiscard]] DWORD MapPathLexical(const std::wstring& path, std::string* host);
// The host path with each missing component looked up without case. Components
// that exist nowhere are kept as given, so the result also serves to create them.
[[nodiscard]] DWORD MapPath(const std::wstring& path, std::string* host);

// Windows path string helpers (backslash or slash as separator).
[[nodiscard]] std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);
[[nodiscard]] std::wstring ParentPath(const std::wstring& path);    // up to the last separator, without it
[[nodiscard]] std::wstring FileNamePart(const std::wstring& path);  // after the last separator
// True when name is one path component: not empty, not "." or "..", no separator,
// no drive colon and no NUL.
[[nodiscard]] bool IsSingleComponent(const std::wstring& name);
// True when a relative path stays below its base: no root, no drive, no ".." component.
[[nodiscard]] bool IsContainedRelativePath(const std::wstring& rel);

// ---- Files ---------------------------------------------------------------------

enum class Disposition {
    CreateNew,         // fails with ERROR_FILE_EXISTS when the file exists
    CreateAlways,      // creates or truncates
    OpenExisting,      // fails with ERROR_FILE_NOT_FOUND when missing
    OpenAlways,        // opens or creates
    TruncateExisting,  // opens and truncates; fails when missing
};

struct OpenMode {
    bool read = true;
    bool write = false;
    Disposition disposition = Disposition::OpenExisting;
    // Windows share mode. 0 opens the file exclusively: other opens fail with
    // ERROR_SHARING_VIOLATION while it is open (and it fails while others are).
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    bool unbuffered = false;    // O_DIRECT where the file system allows it (IFile::IsUnbuffered tells)
    bool writeThrough = false;  // O_DSYNC
    bool sequential = false;    // read-ahead hint
    // For a new file: 0 gives the engine's default (owner only, or group-readable
    // after SetNewFilesGroupReadable(true)); other values are taken as given.
    unsigned permissions = 0;
    // A host path rather than a stored file (a source disk, a program file):
    // a link in the last component is followed. Creating or truncating never
    // follows a link.
    bool followLinks = false;
    // Block and character devices may be opened (a source disk). FIFOs and
    // sockets are always refused.
    bool allowDevices = false;

    static OpenMode Read() { return OpenMode{}; }
    static OpenMode ReadWrite(Disposition d) {
        OpenMode m;
        m.write = true;
        m.disposition = d;
        return m;
    }
};

// One open file. Positional I/O; safe for concurrent calls on distinct ranges.
class IFile {
public:
    virtual ~IFile() = default;
    IFile() = default;
    IFile(const IFile&) = delete;
    IFile& operator=(const IFile&) = delete;

    // Reads up to len bytes at offset; *done < len only at the end of the file.
    [[nodiscard]] virtual DWORD ReadAt(uint64_t offset, void* buffer, size_t len, size_t* done) = 0;
    // Writes len bytes at offset; a short write reports its error (ERROR_DISK_FULL, ...).
    [[nodiscard]] virtual DWORD WriteAt(uint64_t offset, const void* buffer, size_t len, size_t* done) = 0;
    [[nodiscard]] virtual DWORD GetSize(uint64_t* size) = 0;
    [[nodiscard]] virtual DWORD SetSize(uint64_t size) = 0;
    // Reserves space for [offset, offset+len) without changing the data.
    [[nodiscard]] virtual DWORD Allocate(uint64_t offset, uint64_t len) = 0;
    // FlushFileBuffers: data and size reach the disk.
    [[nodiscard]] virtual DWORD Sync() = 0;
    // Byte-range lock shared by all processes (released on close or death).
    [[nodiscard]] virtual DWORD LockRange(uint64_t offset, uint64_t len, bool exclusive, bool wait) = 0;
    [[nodiscard]] virtual DWORD UnlockRange(uint64_t offset, uint64_t len) = 0;
    [[nodiscard]] virtual bool IsUnbuffered() const = 0;
    // The Windows path the file was opened with.
    virtual const std::wstring& Path() const = 0;
    // The host descriptor (for mapping the file); -1 when there is none.
    virtual int NativeHandle() const = 0;

    // Writes the pieces one after another from offset, as one write of their
    // concatenation would: the data goes out without being gathered into one
    // buffer first. *done counts the bytes written before a failure. The base
    // writes piece by piece through WriteAt; an unbuffered file takes only the
    // transfers WriteAt takes.
    struct Piece {
        const void* data;
        size_t length;
    };
    virtual DWORD WriteGatherAt(uint64_t offset, const Piece* pieces, size_t count, size_t* done);
    // Starts writing the range's cached data out to the disk without waiting
    // for it, so that a later Sync finds little left to do. Makes nothing
    // durable and changes no data; a file without a cache ignores it.
    virtual void StartWriteBack(uint64_t /*offset*/, uint64_t /*len*/) {}
};

struct FileInfo {
    DWORD attributes = 0;  // FILE_ATTRIBUTE_*
    uint64_t size = 0;
    uint64_t allocated = 0;  // bytes the file occupies on disk
    FILETIME creationTime{};
    FILETIME lastAccessTime{};
    FILETIME lastWriteTime{};
    uint64_t device = 0, inode = 0;
    unsigned permissions = 0;  // the host's permission bits (07777), where the file system has them
    bool IsDirectory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

struct DirEntry {
    std::wstring name;
    FileInfo info;
};

class IFileSystem {
public:
    virtual ~IFileSystem() = default;

    [[nodiscard]] virtual DWORD Open(const std::wstring& path, const OpenMode& mode, std::unique_ptr<IFile>* file) = 0;
    // GetFileAttributesEx: ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when missing.
    // A link is described by its target, with FILE_ATTRIBUTE_REPARSE_POINT added;
    // a FIFO, socket or device node has FILE_ATTRIBUTE_DEVICE.
    [[nodiscard]] virtual DWORD GetInfo(const std::wstring& path, FileInfo* info) = 0;
    // Deletes a file (not a folder).
    [[nodiscard]] virtual DWORD Delete(const std::wstring& path) = 0;
    // Creates one folder: ERROR_ALREADY_EXISTS when it exists (a link of that
    // name included), ERROR_PATH_NOT_FOUND when its parent is missing. New
    // folders get the given permissions (0: the engine's default, owner only).
    [[nodiscard]] virtual DWORD CreateDirectory(const std::wstring& path, unsigned permissions = 0) = 0;
    [[nodiscard]] virtual DWORD RemoveDirectory(const std::wstring& path) = 0;
    // MoveFileEx. Without replace, an existing target gives ERROR_ALREADY_EXISTS
    // and is never overwritten (no race).
    [[nodiscard]] virtual DWORD Rename(const std::wstring& from, const std::wstring& to, bool replace) = 0;
    // The entries of a folder, without "." and "..".
    [[nodiscard]] virtual DWORD List(const std::wstring& folder, std::vector<DirEntry>* entries) = 0;
    // Makes the folder's entries (creations, renames, deletions) durable.
    [[nodiscard]] virtual DWORD SyncDirectory(const std::wstring& folder) = 0;
    [[nodiscard]] virtual DWORD GetDiskSpace(const std::wstring& path, uint64_t* freeBytes, uint64_t* totalBytes) = 0;
    // Read-only attribute (owner write permission) and times.
    [[nodiscard]] virtual DWORD SetAttributes(const std::wstring& path, DWORD attributes) = 0;
    [[nodiscard]] virtual DWORD SetTimes(const std::wstring& path, const FILETIME* lastAccess,
                                         const FILETIME* lastWrite) = 0;
    // Sets owner-only or other permission bits on a file or folder.
    [[nodiscard]] virtual DWORD SetPermissions(const std::wstring& path, unsigned permissions) = 0;
};

// The host file system's open and description of one entry of an open host
// folder (folderFd), named by one host component: the resolver of paths
// beneath a root (BeneathRoot.h) walks with these. OpenHostFileAt keeps the
// rules of IFileSystem::Open, except that a link is never followed;
// StatHostAt describes a link as itself (FILE_ATTRIBUTE_REPARSE_POINT alone).
[[nodiscard]] DWORD OpenHostFileAt(int folderFd, const std::string& name, const std::wstring& path,
                                   const OpenMode& mode, std::unique_ptr<IFile>* file);
[[nodiscard]] DWORD StatHostAt(int folderFd, const std::string& name, FileInfo* info);

// The file system the engine uses; the host's unless a test replaced it.
[[nodiscard]] IFileSystem& Fs();
// Replaces the file system (null restores the host's); returns the previous one.
// Not synchronised with calls in flight: tests swap it while idle.
IFileSystem* SetFs(IFileSystem* fs);
// The host implementation itself.
[[nodiscard]] IFileSystem& HostFs();

// The permissions new files and folders get when their creator passes 0:
// 0600 and 0700, or 0640 and 0750 once group reading is switched on (a backup
// operators' group). Process-wide; thread-safe.
void SetNewFilesGroupReadable(bool on);
[[nodiscard]] unsigned DefaultFilePermissions();
[[nodiscard]] unsigned DefaultFolderPermissions();

// ---- Helpers over Fs() ------------------------------------------------------------

[[nodiscard]] DWORD ReadWholeFile(const std::wstring& path, std::string* bytes);
// Writes a whole file: a temporary file beside it, flushed, renamed over the
// target and the folder flushed, so readers see the old or the new content.
// A failed write is still flushed, and the flush's failure is the one
// reported; a short write without an error gives 0xFFFFFFFF.
// beforeRename, when given, runs on a helper thread while the temporary file
// is flushed (what must be durable before the new content is in place); its
// failure is the write's failure and leaves the old content. created, when
// given, tells whether the temporary file was made (a failure without it
// failed to create the file; the target was not touched).
[[nodiscard]] DWORD WriteFileAtomicBytes(const std::wstring& path, const void* data, size_t len,
                                         unsigned permissions = 0, const std::function<DWORD()>& beforeRename = {},
                                         bool* created = nullptr);
// The last steps of such a write, for a writer that made and flushed the
// temporary file itself: one rename over path, then path's folder flushed.
// The old file stays whole until the rename.
[[nodiscard]] DWORD ReplaceFileByRename(const std::wstring& temporary, const std::wstring& path);
[[nodiscard]] inline DWORD WriteFileAtomic(const std::wstring& path, const std::string& bytes,
                                           unsigned permissions = 0) {
    return WriteFileAtomicBytes(path, bytes.data(), bytes.size(), permissions);
}
// Writes all of buffer at offset (IFile::WriteAt writes all or reports why not).
[[nodiscard]] DWORD WriteAll(IFile& file, uint64_t offset, const void* buffer, size_t len);
// Appends a record to a file that several processes append to (a log): the
// file is opened (never through a link; made when missing, with the engine's
// default mode), an exclusive lock is taken on one byte far past any data,
// and only then is the end read and the record written there, so two
// appends never overwrite each other. startWhenEmpty (a byte-order mark) is
// written first by whoever finds the file empty under the lock. A lock that
// cannot be taken does not stop the write. ERROR_SUCCESS, or the code of the
// open, the size or the write.
[[nodiscard]] DWORD AppendLocked(const std::wstring& path, const std::string& record,
                                 const std::string& startWhenEmpty = std::string());
// Reads exactly len bytes at offset; ERROR_HANDLE_EOF when the file is shorter.
[[nodiscard]] DWORD ReadExact(IFile& file, uint64_t offset, void* buffer, size_t len);
[[nodiscard]] bool PathExists(const std::wstring& path);
[[nodiscard]] bool IsDirectory(const std::wstring& path);
[[nodiscard]] DWORD GetFileSize64(const std::wstring& path, uint64_t* size);
// Creates the folder and its missing parents.
[[nodiscard]] DWORD CreateDirectoryTree(const std::wstring& path, unsigned permissions = 0);
[[nodiscard]] DWORD CopyWholeFile(const std::wstring& from, const std::wstring& to, bool failIfExists);
// Copies a file over another (or to a new name) so that the target is wholly
// old or wholly new at any moment: a temporary file beside the target,
// flushed, renamed over it, the folder flushed. The copy has the source's
// permission bits (without set-id bits), as a copy on Windows keeps the
// source's attributes.
[[nodiscard]] DWORD CopyFileAtomic(const std::wstring& from, const std::wstring& to);

}  // namespace plat

// The Windows calls of the same names, over plat::Fs(); they set the thread's last error.
[[nodiscard]] DWORD GetFileAttributesW(const std::wstring& path);
[[nodiscard]] BOOL SetFileAttributesW(const std::wstring& path, DWORD attributes);
[[nodiscard]] BOOL CreateDirectoryW(const std::wstring& path);
[[nodiscard]] BOOL RemoveDirectoryW(const std::wstring& path);
[[nodiscard]] BOOL DeleteFileW(const std::wstring& path);
[[nodiscard]] BOOL MoveFileExW(const std::wstring& from, const std::wstring& to, DWORD flags);
[[nodiscard]] BOOL CopyFileW(const std::wstring& from, const std::wstring& to, BOOL failIfExists);
