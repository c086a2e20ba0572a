// The hole file of a native image: the free slots of the image file, kept in
// one stack per slot size so that a writer finds a slot of the size it needs
// with one pop.
//
// Layout (little-endian):
//   0       8,192 bytes   header, all zero
//   8,192   count x u64   stack heads: file offset of the top node of stack i
//                         (slots of i + 1 sectors), 0 when the stack is empty
//   after   40 bytes each nodes {u64 up link, u64 down link, 24-byte record},
//                         contiguous, in no particular order
// A node's up link is the node pushed after it (0 at the top), its down link
// the node below it (0 at the bottom). A push appends a node; a pop moves the
// last node of the file into the freed place, so the node area never has gaps.
//
// Everything read from the file is bounded before use: a head or link must
// name a whole node inside the node area, otherwise the file is treated as
// damaged (ERROR_FILE_CORRUPT) and the callers stop using it.
//
// One object is used by one thread at a time; it takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Files.h"
#include "WinTypes.h"

// One free slot of an image file.
struct _Hole {
    ULONGLONG llSector;        // first sector (512 bytes) of the slot
    ULONGLONG llSizeInSector;  // 1 to 129
    DWORD ulCheckSum;          // over the 24 bytes with this field 0
    DWORD ulReserved;          // ignored by readers; covered by the checksum
};
static_assert(sizeof(_Hole) == 24);

template <class T>
struct TStackNode {
    ULONGLONG ullUp;
    ULONGLONG ullDown;
    T item;
};
static_assert(sizeof(TStackNode<_Hole>) == 40);

// Hole files hold one stack per slot size from 1 to 129 sectors (a 64 KB
// block stored as is, rounded up to 512-byte sectors, takes 129).
constexpr DWORD HOLE_STACK_COUNT = 129;
constexpr ULONGLONG STACK_FILE_HEADER_BYTES = 8192;
// The code a pop or push answers for an empty stack or an index out of range.
constexpr DWORD STACK_FILE_INDEX_ERROR = 1359;  // ERROR_INTERNAL_ERROR
// Hole files at or above this size are never compacted (compaction holds all
// records in memory).
constexpr ULONGLONG HOLE_FILE_COMPACT_LIMIT = 100000000;

// The checksum of a hole record: one's complement of the byte sum of its 24
// bytes, taken with the checksum field 0.
DWORD HoleRecordChecksum(const _Hole& hole);
// Sets the record's checksum field.
void SealHoleRecord(_Hole* hole);
// True when the stored checksum matches.
bool IsHoleRecordSound(const _Hole& hole);

template <class T>
class TStackFile {
public:
    TStackFile() = default;
    // Releases the file without writing the heads (Close writes them).
    ~TStackFile() = default;
    TStackFile(const TStackFile&) = delete;
    TStackFile& operator=(const TStackFile&) = delete;

    // mode 0 opens an existing file (read and write, share read) and reads its
    // heads; a file that cannot be opened, or whose heads or size do not fit
    // the layout, is started anew. Any other mode starts a new file: the path
    // is deleted and created with a zero header and count zero heads.
    // Nonzero on success (the file is enabled); 0 with the last error set.
    BOOL Create(const std::wstring& path, DWORD stackCount, DWORD mode);
    // Writes the heads back and makes the file durable; it stays open.
    // Nonzero on success (also when not open); 0 with the last error set.
    BOOL Flush();
    // Writes the heads back, makes the file durable and closes it. Nonzero on
    // success; a file that is not open closes successfully.
    BOOL Close();
    // Appends a node on top of stack index. Nonzero on success; 0 with the
    // last error set (STACK_FILE_INDEX_ERROR for an index out of range). Does
    // not clear the enabled flag: callers decide.
    BOOL Push(DWORD index, const T& item);
    // Pushes many items at once, in order (as Push one after another would):
    // the new nodes are appended with one write and the heads written once.
    // Nonzero on success; 0 with the last error set (nothing is pushed for an
    // index out of range).
    BOOL PushBatch(const std::vector<std::pair<DWORD, T>>& items);
    // Removes the top node of stack index into *item. Nonzero on success; 0
    // with STACK_FILE_INDEX_ERROR for an empty stack or an index out of range
    // (the file stays enabled), or with the code of a failed file operation
    // or ERROR_FILE_CORRUPT for a link outside the node area (the file is
    // disabled).
    BOOL Pop(DWORD index, T* item);

    // Raw node and head access: 0 or the code.
    DWORD GetNodeDbg(TStackNode<T>* node, ULONGLONG offset);
    DWORD SetNodeDbg(const TStackNode<T>& node, ULONGLONG offset);
    DWORD SetChainHeaderDbg(const ULONGLONG* heads, DWORD bytes);

    // GetFileSizeEx: 0 and the size, or the code.
    DWORD GetFileSize(ULONGLONG* size) const;
    bool IsOpen() const { return m_file != nullptr; }
    const std::wstring& FileName() const { return m_strFileName; }
    DWORD StackCount() const { return m_ulStackCount; }
    ULONGLONG Head(DWORD index) const { return index < m_ulStackCount ? m_heads[index] : 0; }
    // Offset of the first node: the end of the heads.
    ULONGLONG NodeAreaStart() const { return STACK_FILE_HEADER_BYTES + 8ull * m_ulStackCount; }

    // The heads, one per stack (m_pHeads of the stack file).
    std::vector<ULONGLONG> m_heads;
    DWORD m_ulStackCount = 0;
    std::wstring m_strFileName;
    std::unique_ptr<plat::IFile> m_file;
    // 1 after a successful Create; 0 once a pop failed or a caller disabled
    // it after a failed push. Writers use no holes while it is 0.
    DWORD m_bEnabled = 0;

private:
    // True when offset names a whole node inside a node area of fileSize bytes.
    bool IsNodeOffset(ULONGLONG offset, ULONGLONG fileSize) const;
    DWORD ReadNode(ULONGLONG offset, ULONGLONG fileSize, TStackNode<T>* node);
    DWORD WriteHeads();
    // The heads written, then the file synced (also after a failed write):
    // the first failure, or 0.
    DWORD WriteHeadsAndSync();
    BOOL FailPop(DWORD index, DWORD code);
    BOOL FailCreate(DWORD code);
};

extern template class TStackFile<_Hole>;
using CHoleStackFile = TStackFile<_Hole>;

// Empties a hole file, drops damaged records, joins slots that touch and files
// them again in pieces of at most 129 sectors, in ascending sector order.
// 1 when compacted, or left alone because it is disabled or at least
// HOLE_FILE_COMPACT_LIMIT bytes long; 0 when a damaged record was found (the
// good records popped so far are put back) or a pop or push failed.
BOOL CompactHoleStackFile(TStackFile<_Hole>& holes);
