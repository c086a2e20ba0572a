#include "Image/HoleStackFile.h"

#include <algorithm>
#include <new>

#include "Errors.h"
#include "Log/LogStream.h"
#include "Vhd/VhdHelpers.h"

namespace {

constexpr ULONGLONG kNodeBytes = sizeof(TStackNode<_Hole>);
// Far more stacks than any caller asks for; bounds the heads array.
constexpr DWORD kMaxStackCount = 1u << 16;
constexpr ULONGLONG kAllOnes = ~0ull;

}  // namespace

DWORD HoleRecordChecksum(const _Hole& hole) {
    _Hole copy = hole;
    copy.ulCheckSum = 0;
    return CalcChecksum(&copy, sizeof(copy));
}

void SealHoleRecord(_Hole* hole) {
    hole->ulCheckSum = 0;
    hole->ulCheckSum = HoleRecordChecksum(*hole);
}

bool IsHoleRecordSound(const _Hole& hole) { return hole.ulCheckSum == HoleRecordChecksum(hole); }

// ---- TStackFile ----------------------------------------------------------------

template <class T>
bool TStackFile<T>::IsNodeOffset(ULONGLONG offset, ULONGLONG fileSize) const {
    const ULONGLONG start = NodeAreaStart();
    return offset >= start && (offset - start) % kNodeBytes == 0 && offset <= fileSize &&
           fileSize - offset >= kNodeBytes;
}

template <class T>
DWORD TStackFile<T>::ReadNode(ULONGLONG offset, ULONGLONG fileSize, TStackNode<T>* node) {
    if (!IsNodeOffset(offset, fileSize)) return ERROR_FILE_CORRUPT;
    return GetNodeDbg(node, offset);
}

template <class T>
DWORD TStackFile<T>::GetNodeDbg(TStackNode<T>* node, ULONGLONG offset) {
    if (!m_file) return ERROR_INVALID_HANDLE;
    return plat::ReadExact(*m_file, offset, node, sizeof(*node));
}

template <class T>
DWORD TStackFile<T>::SetNodeDbg(const TStackNode<T>& node, ULONGLONG offset) {
    if (!m_file) return ERROR_INVALID_HANDLE;
    return plat::WriteAll(*m_file, offset, &node, sizeof(node));
}

template <class T>
DWORD TStackFile<T>::SetChainHeaderDbg(const ULONGLONG* heads, DWORD bytes) {
    if (!m_file) return ERROR_INVALID_HANDLE;
    return plat::WriteAll(*m_file, STACK_FILE_HEADER_BYTES, heads, bytes);
}

template <class T>
DWORD TStackFile<T>::WriteHeads() {
    return SetChainHeaderDbg(m_heads.data(), static_cast<DWORD>(m_heads.size() * sizeof(ULONGLONG)));
}

template <class T>
DWORD TStackFile<T>::GetFileSize(ULONGLONG* size) const {
    *size = 0;
    if (!m_file) return ERROR_INVALID_HANDLE;
    return m_file->GetSize(size);
}

template <class T>
BOOL TStackFile<T>::FailCreate(DWORD code) {
    m_file.reset();
    m_heads.clear();
    m_ulStackCount = 0;
    m_bEnabled = 0;
    SetLastError(code == 0 ? ERROR_GEN_FAILURE : code);
    return FALSE;
}

template <class T>
BOOL TStackFile<T>::Create(const std::wstring& path, DWORD stackCount, DWORD mode) {
    m_file.reset();
    m_bEnabled = 0;
    m_strFileName = path;
    if (stackCount == 0 || stackCount > kMaxStackCount) return FailCreate(ERROR_INVALID_PARAMETER);
    m_ulStackCount = stackCount;
    try {
        m_heads.assign(stackCount, 0);
    } catch (const std::bad_alloc&) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_NOT_ENOUGH_MEMORY, kLogInfo) << "Allocate resouce failed";
        return FailCreate(ERROR_NOT_ENOUGH_MEMORY);
    }
    const ULONGLONG headBytes = 8ull * stackCount;

    if (mode == 0) {
        plat::OpenMode om = plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting);
        om.share = FILE_SHARE_READ;
        std::unique_ptr<plat::IFile> file;
        if (plat::Fs().Open(path, om, &file) == ERROR_SUCCESS) {
            // A file whose size or heads do not fit the layout cannot be
            // trusted to name free slots: it is started anew, which only
            // forgets free space.
            ULONGLONG size = 0;
            DWORD rc = file->GetSize(&size);
            bool sound = rc == ERROR_SUCCESS && size >= NodeAreaStart() && (size - NodeAreaStart()) % kNodeBytes == 0;
            if (sound) rc = plat::ReadExact(*file, STACK_FILE_HEADER_BYTES, m_heads.data(), headBytes);
            if (sound && rc == ERROR_SUCCESS) {
                for (ULONGLONG head : m_heads)
                    if (head != 0 && !IsNodeOffset(head, size)) sound = false;
            } else if (rc != ERROR_SUCCESS) {
                sound = false;
            }
            if (sound) {
                m_file = std::move(file);
                m_bEnabled = 1;
                return TRUE;
            }
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "The stack file " << path << " does not fit its layout (size " << size << "), it is created anew.";
            file.reset();
            std::fill(m_heads.begin(), m_heads.end(), 0);
        }
    }

    const DWORD del = plat::Fs().Delete(path);
    if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND && del != ERROR_PATH_NOT_FOUND) return FailCreate(del);
    plat::OpenMode om = plat::OpenMode::ReadWrite(plat::Disposition::CreateNew);
    om.share = FILE_SHARE_READ;
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, om, &file);
    if (rc != ERROR_SUCCESS) return FailCreate(rc);
    std::vector<BYTE> zeros;
    try {
        zeros.assign(NodeAreaStart(), 0);
    } catch (const std::bad_alloc&) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_NOT_ENOUGH_MEMORY, kLogInfo) << "Allocate resouce failed";
        return FailCreate(ERROR_NOT_ENOUGH_MEMORY);
    }
    rc = plat::WriteAll(*file, 0, zeros.data(), zeros.size());
    if (rc != ERROR_SUCCESS) return FailCreate(rc);
    m_file = std::move(file);
    m_bEnabled = 1;
    return TRUE;
}

template <class T>
DWORD TStackFile<T>::WriteHeadsAndSync() {
    const DWORD rc = WriteHeads();
    const DWORD sync = m_file->Sync();
    return rc != ERROR_SUCCESS ? rc : sync;
}

template <class T>
BOOL TStackFile<T>::Flush() {
    if (!m_file) return TRUE;
    const DWORD rc = WriteHeadsAndSync();
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return FALSE;
    }
    return TRUE;
}

template <class T>
BOOL TStackFile<T>::Close() {
    if (!m_file) return TRUE;
    // The heads and nodes must reach the disk before the image that relies on
    // them is renamed into place: a hole file that fell back to an older state
    // would offer slots that are in use again.
    const DWORD rc = WriteHeadsAndSync();
    m_file.reset();
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return FALSE;
    }
    return TRUE;
}

template <class T>
BOOL TStackFile<T>::Push(DWORD index, const T& item) {
    if (index >= m_ulStackCount) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "The index [" << index << "] over the scope [" << m_ulStackCount << "]";
        SetLastError(STACK_FILE_INDEX_ERROR);
        return FALSE;
    }
    const char* const caller = __FUNCTION__;  // in the lambda, __FUNCTION__ names operator()
    auto fail = [&](DWORD code) {
        CLogStream(caller, __LINE__, code, kLogInfo) << "Push item for the index [" << index << "] failed";
        SetLastError(code == 0 ? ERROR_GEN_FAILURE : code);
        return FALSE;
    };
    if (!m_file) return fail(ERROR_INVALID_HANDLE);
    ULONGLONG size = 0;
    DWORD rc = m_file->GetSize(&size);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Set the file pointer to end failed, Error code:" << rc;
        return fail(rc);
    }
    if (size < NodeAreaStart() || (size - NodeAreaStart()) % kNodeBytes != 0) return fail(ERROR_FILE_CORRUPT);

    const ULONGLONG top = m_heads[index];
    TStackNode<T> below{};
    if (top != 0) {
        rc = ReadNode(top, size, &below);
        if (rc != ERROR_SUCCESS) return fail(rc);
    }
    TStackNode<T> node{};
    node.ullUp = 0;
    node.ullDown = top;
    node.item = item;
    rc = SetNodeDbg(node, size);
    if (rc != ERROR_SUCCESS) return fail(rc);
    if (top != 0) {
        below.ullUp = size;
        rc = SetNodeDbg(below, top);
        if (rc != ERROR_SUCCESS) return fail(rc);
    }
    m_heads[index] = size;
    rc = WriteHeads();
    if (rc != ERROR_SUCCESS) return fail(rc);
    return TRUE;
}

template <class T>
BOOL TStackFile<T>::FailPop(DWORD index, DWORD code) {
    if (code == 0) code = ERROR_GEN_FAILURE;
    CLogStream(__FUNCTION__, __LINE__, code, kLogInfo) << "Pop item for the index [" << index << "] failed";
    m_bEnabled = 0;
    SetLastError(code);
    return FALSE;
}

template <class T>
BOOL TStackFile<T>::PushBatch(const std::vector<std::pair<DWORD, T>>& items) {
    if (items.empty()) return TRUE;
    const char* const caller = __FUNCTION__;  // in the lambda, __FUNCTION__ names operator()
    auto fail = [&](DWORD code) {
        CLogStream(caller, __LINE__, code, kLogInfo) << "Push " << static_cast<DWORD>(items.size()) << " items failed";
        SetLastError(code == 0 ? ERROR_GEN_FAILURE : code);
        return FALSE;
    };
    if (!m_file) return fail(ERROR_INVALID_HANDLE);
    for (const auto& item : items)
        if (item.first >= m_ulStackCount) return fail(STACK_FILE_INDEX_ERROR);
    ULONGLONG size = 0;
    DWORD rc = m_file->GetSize(&size);
    if (rc != ERROR_SUCCESS) return fail(rc);
    if (size < NodeAreaStart() || (size - NodeAreaStart()) % kNodeBytes != 0) return fail(ERROR_FILE_CORRUPT);

    // The new nodes, appended in one write; each lies on the one pushed before
    // it on its stack, the first of a stack on that stack's old top.
    std::vector<TStackNode<T>> nodes(items.size());
    std::vector<ULONGLONG> heads = m_heads;
    std::vector<std::pair<ULONGLONG, ULONGLONG>> oldTops;  // {old top, the node now above it}
    for (size_t i = 0; i < items.size(); ++i) {
        const ULONGLONG at = size + i * kNodeBytes;
        const DWORD index = items[i].first;
        const ULONGLONG below = heads[index];
        nodes[i].ullUp = 0;
        nodes[i].ullDown = below;
        nodes[i].item = items[i].second;
        if (below >= size)
            nodes[(below - size) / kNodeBytes].ullUp = at;
        else if (below != 0)
            oldTops.emplace_back(below, at);
        heads[index] = at;
    }
    rc = plat::WriteAll(*m_file, size, nodes.data(), nodes.size() * sizeof(TStackNode<T>));
    if (rc != ERROR_SUCCESS) return fail(rc);
    const ULONGLONG grown = size + nodes.size() * kNodeBytes;
    for (const auto& [top, above] : oldTops) {
        TStackNode<T> node{};
        rc = ReadNode(top, grown, &node);
        if (rc != ERROR_SUCCESS) return fail(rc);
        node.ullUp = above;
        rc = SetNodeDbg(node, top);
        if (rc != ERROR_SUCCESS) return fail(rc);
    }
    m_heads = std::move(heads);
    rc = WriteHeads();
    if (rc != ERROR_SUCCESS) return fail(rc);
    return TRUE;
}

template <class T>
BOOL TStackFile<T>::Pop(DWORD index, T* item) {
    if (index >= m_ulStackCount) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "The index [" << index << "] over the scope [" << m_ulStackCount << "]";
        SetLastError(STACK_FILE_INDEX_ERROR);
        return FALSE;
    }
    const ULONGLONG top = m_heads[index];
    if (top == 0) {
        SetLastError(STACK_FILE_INDEX_ERROR);
        return FALSE;
    }
    if (!m_file) return FailPop(index, ERROR_INVALID_HANDLE);

    ULONGLONG size = 0;
    DWORD rc = m_file->GetSize(&size);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "Move file pointer to " << -40 << " failed, Error code:" << rc;
        return FailPop(index, rc);
    }
    TStackNode<T> node{};
    rc = ReadNode(top, size, &node);
    if (rc != ERROR_SUCCESS) return FailPop(index, rc);
    if (item) *item = node.item;

    const ULONGLONG down = node.ullDown;
    m_heads[index] = down;
    if (down != 0) {
        TStackNode<T> below{};
        rc = ReadNode(down, size, &below);
        if (rc != ERROR_SUCCESS) return FailPop(index, rc);
        below.ullUp = 0;
        rc = SetNodeDbg(below, down);
        if (rc != ERROR_SUCCESS) return FailPop(index, rc);
    }

    // Keep the node area contiguous: the last node moves into the freed place.
    const ULONGLONG last = size - kNodeBytes;
    if (last != top) {
        TStackNode<T> moved{};
        rc = ReadNode(last, size, &moved);
        if (rc != ERROR_SUCCESS) return FailPop(index, rc);
        for (ULONGLONG& head : m_heads) {
            if (head == last) {
                head = top;
                break;
            }
        }
        rc = SetNodeDbg(moved, top);
        if (rc != ERROR_SUCCESS) return FailPop(index, rc);
        if (moved.ullUp != 0) {
            TStackNode<T> above{};
            rc = ReadNode(moved.ullUp, size, &above);
            if (rc != ERROR_SUCCESS) return FailPop(index, rc);
            above.ullDown = top;
            rc = SetNodeDbg(above, moved.ullUp);
            if (rc != ERROR_SUCCESS) return FailPop(index, rc);
        }
        if (moved.ullDown != 0) {
            TStackNode<T> under{};
            rc = ReadNode(moved.ullDown, size, &under);
            if (rc != ERROR_SUCCESS) return FailPop(index, rc);
            under.ullUp = top;
            rc = SetNodeDbg(under, moved.ullDown);
            if (rc != ERROR_SUCCESS) return FailPop(index, rc);
        }
    }
    rc = m_file->SetSize(last);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Set end of the failed, Error code:" << rc;
        return FailPop(index, rc);
    }
    rc = WriteHeads();
    if (rc != ERROR_SUCCESS) return FailPop(index, rc);
    return TRUE;
}

template class TStackFile<_Hole>;

// ---- Compaction -------------------------------------------------------------------

namespace {

// Puts records back onto the stacks of their sizes, stopping at the first
// failed push (which disables the file).
void PushBack(TStackFile<_Hole>& holes, const std::vector<_Hole>& records) {
    for (const _Hole& h : records) {
        if (!holes.Push(static_cast<DWORD>(h.llSizeInSector - 1), h)) {
            holes.m_bEnabled = 0;
            return;
        }
    }
}

}  // namespace

BOOL CompactHoleStackFile(TStackFile<_Hole>& holes) {
    if (!holes.m_bEnabled) return TRUE;
    ULONGLONG size = 0;
    if (holes.GetFileSize(&size) != ERROR_SUCCESS) size = 0;
    if (size >= HOLE_FILE_COMPACT_LIMIT) return TRUE;

    const DWORD stacks = holes.StackCount();
    std::vector<_Hole> collected;
    for (DWORD i = 0; i < stacks; ++i) {
        _Hole h{};
        while (holes.Pop(i, &h)) {
            // A record of a size that no stack holds is as unusable as one
            // whose checksum fails.
            if (!IsHoleRecordSound(h) || h.llSizeInSector == 0 || h.llSizeInSector > stacks ||
                h.llSector > (kAllOnes >> 10)) {
                CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                    << "Hole checkSum failed. sector offset  =" << h.llSector;
                PushBack(holes, collected);
                return FALSE;
            }
            collected.push_back(h);
        }
        if (GetLastError() != STACK_FILE_INDEX_ERROR) return FALSE;  // the pop disabled the file
    }

    std::sort(collected.begin(), collected.end(), [](const _Hole& a, const _Hole& b) {
        return static_cast<LONGLONG>(a.llSector) < static_cast<LONGLONG>(b.llSector);
    });

    // A slot that overlaps one before it is listed twice or damaged: handing
    // it out would put two blocks into the same sectors, so it is dropped
    // (its space is only forgotten).
    ULONGLONG coveredEnd = 0;
    for (size_t r = 0; r < collected.size(); ++r) {
        _Hole& R = collected[r];
        if (r > 0 && R.llSector < coveredEnd) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                << "Overlapping hole dropped, sector " << R.llSector << ", size " << R.llSizeInSector;
            R.llSector = kAllOnes;
            continue;
        }
        coveredEnd = R.llSector + R.llSizeInSector;
    }
    collected.erase(
        std::remove_if(collected.begin(), collected.end(), [](const _Hole& h) { return h.llSector == kAllOnes; }),
        collected.end());

    // Join slots that touch.
    for (size_t r = 0; r < collected.size(); ++r) {
        _Hole& R = collected[r];
        if (R.llSector == kAllOnes) continue;
        size_t j = r + 1;
        while (j < collected.size() && collected[j].llSector == R.llSector + R.llSizeInSector) {
            R.llSizeInSector += collected[j].llSizeInSector;
            collected[j].llSector = kAllOnes;
            ++j;
        }
    }

    // File them again in pieces of at most one stack's size, in ascending order.
    const ULONGLONG piece = stacks;
    for (const _Hole& R : collected) {
        if (R.llSector == kAllOnes) continue;
        const ULONGLONG n = R.llSizeInSector / piece;
        for (ULONGLONG p = 0; p <= n; ++p) {
            const ULONGLONG len = p < n ? piece : R.llSizeInSector - piece * n;
            if (len == 0) continue;
            _Hole h{};
            h.llSector = R.llSector + piece * p;
            h.llSizeInSector = len;
            SealHoleRecord(&h);
            if (!holes.Push(static_cast<DWORD>(len - 1), h)) {
                holes.m_bEnabled = 0;
                CLogStream(__FUNCTION__, __LINE__, GetLastError(), kLogInfo) << "stHole.llSizeInSector = " << len;
                return FALSE;
            }
        }
    }
    return TRUE;
}
