// The journal of a purge transaction: the XML file ToPurge\CheckPointMark of
// a destination, one per destination folder.
//
//   <NoxMergeMark>
//     <Version>16.3</Version>
//     <Merge Phase="n">                      the purge phase to run next, 0 to 6
//       <Sessions>
//         <Session Id OperationType Type>    OperationType 1 removed, 0 kept
//           <Delete><SafePath Status><From/><To/></SafePath></Delete>
//       <VhdFiles>
//         <Vhd Id Phase TotalSize Type>      one disk of the data merge
//           <Delete><NoxFile>SafePath</NoxFile><SiBatFile>SafePath</SiBatFile></Delete>
//           <Copy>  (the same two)           </Copy>
//
// Numbers are decimal text; an absent attribute reads as all ones, which
// every reader takes as missing. SafePath Status: 0 to do, 1 brought over
// under a temporary name (data file moves), 2 done. Paths are relative to the
// destination root.
//
// Durability. Only Flush writes the file. It writes the whole document to
// CheckPointMark.tmp and flushes it, moves the current mark aside to
// CheckPointMark.bak (the previous copy), renames the new file into place and
// flushes the folder. A crash at any point leaves either the new mark or the
// previous one readable: OpenMarkFile takes the mark, else the previous copy.
// When a mark exists but neither copy parses, the open fails with
// ERROR_FILE_CORRUPT and the purge stops for repair instead of starting over
// (the journal of a half-done purge is never discarded on a guess).
//
// A CMergeMark belongs to one purge transaction and one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "WinTypes.h"
#include "XmlNode.h"

// The mark file's format version.
constexpr DWORD kMergeMarkMajor = 16;
constexpr DWORD kMergeMarkMinor = 3;
// A missing attribute, as the readers see it.
constexpr DWORD kMarkMissing = 0xFFFFFFFFu;
// Suffixes of the previous copy and of the copy being written.
inline constexpr const wchar_t* kMarkPreviousSuffix = L".bak";
inline constexpr const wchar_t* kMarkTempSuffix = L".tmp";

// Disk phases of a Vhd item.
enum : DWORD {
    VMP_NULL = 0,
    VMP_START = 1,
    VMP_MERGEING = 2,
    VMP_MOVE_FILE = 3,
    VMP_UPDATE_MTA = 4,
    VMP_DONE = 5,
};

struct SafePathRecord {
    DWORD Status = 0;
    std::wstring From;
    std::wstring To;
};

struct MergeSessionItem {
    DWORD Id = 0;
    DWORD Type = 0;
    DWORD OperationType = 0;
    SafePathRecord Delete;
};

struct MergeVhdItem {
    DWORD Phase = 0;
    DWORD Type = 0;
    ULONGLONG TotalSize = 0;
    DWORD Id = 0;
    SafePathRecord DeleteNoxFile;
    SafePathRecord DeleteSiBatFile;
    SafePathRecord CopyNoxFile;
    SafePathRecord CopySiBatFile;
};

struct MergeMarkData {
    DWORD Phase = 0;
    std::vector<MergeSessionItem> Sessions;
    std::vector<MergeVhdItem> Vhds;
};

class CMergeMark {
public:
    CMergeMark() = default;
    virtual ~CMergeMark() = default;
    CMergeMark(const CMergeMark&) = delete;
    CMergeMark& operator=(const CMergeMark&) = delete;

    // Opens the mark at path (replacing a document held before). Without
    // create a missing mark (and missing previous copy) fails with 2; with
    // create it gives a new empty document, written at the first Flush.
    // ERROR_FILE_CORRUPT when a mark exists and neither copy parses; -1 when
    // a document cannot be made.
    DWORD OpenMarkFile(const std::wstring& path, BOOL create);
    // Writes the document (see the top of this file). 87 without a document.
    DWORD Flush();
    bool HasDocument() const { return m_root != nullptr; }
    const std::wstring& Path() const { return m_path; }

    DWORD SetVersion();
    DWORD GetVersion(DWORD* major, DWORD* minor);
    // Phase, every session item and every disk item, then one flush.
    DWORD SetMarkData(const MergeMarkData& data);
    // Appends to the record's lists. -1 without Merge, its Phase or Sessions.
    DWORD GetMarkData(MergeMarkData& data);

    DWORD SetSessionItem(const MergeSessionItem& item);
    DWORD GetSessionItem(DWORD session, MergeSessionItem& item);
    DWORD SetSessionType(DWORD session, DWORD type);
    DWORD GetSessionType(DWORD session, DWORD* type);
    // The session's Delete Status becomes 2; flushes.
    DWORD SetSessionDeleted(DWORD session);
    DWORD GetSessionDeleteStatus(DWORD session, DWORD* status);

    DWORD SetVhdItem(const MergeVhdItem& item);
    DWORD GetVhdItem(DWORD disk, MergeVhdItem& item);
    DWORD SetVhdPhase(DWORD disk, DWORD phase, BOOL flush);
    DWORD GetVhdPhase(DWORD disk, DWORD* phase);
    DWORD SetVhdTotalSize(DWORD disk, ULONGLONG size);
    DWORD GetVhdTotalSize(DWORD disk, ULONGLONG* size);
    // Replace an existing Copy-side safe path (-1 when there is none); flush.
    DWORD SetVhdCopyNoxFile(DWORD disk, const SafePathRecord& path);
    DWORD SetVhdCopySiBatFile(DWORD disk, const SafePathRecord& path);
    // operation 0 Delete / 1 Copy, file 0 NoxFile / 1 SiBatFile: Status 2; flush.
    DWORD SetVhdSafePathDone(DWORD disk, DWORD operation, DWORD file);

    DWORD SetMergeAttibute(DWORD phase, BOOL flush);
    DWORD GetMergeAttribute(DWORD* phase);

private:
    static CXXmlNode* CreateNode(const std::wstring& name);
    // parent's child of that name, made and inserted at relation when there
    // is none; null when it cannot be made.
    static CXXmlNode* ChildOrNew(CXXmlNode* parent, const std::wstring& name, int relation);
    CXXmlNode* GetMergeChild(const std::wstring& name);
    CXXmlNode* CreateMergeChild(const std::wstring& name);
    // The element of a container with the given Id; create: located or appended.
    CXXmlNode* FindItem(const std::wstring& container, const std::wstring& element, DWORD id, bool create);
    // The item of that Id already in the container: 87 without a document,
    // -1 when there is none.
    DWORD ExistingItem(const wchar_t* container, const wchar_t* element, DWORD id, CXXmlNode** node);
    DWORD SessionNode(DWORD session, CXXmlNode** node) { return ExistingItem(L"Sessions", L"Session", session, node); }
    DWORD VhdNode(DWORD disk, CXXmlNode** node) { return ExistingItem(L"VhdFiles", L"Vhd", disk, node); }
    static DWORD SetSafePathWithName(CXXmlNode* element, const std::wstring& name, const SafePathRecord& path);
    static DWORD GetSafePathWithName(CXXmlNode* element, const std::wstring& name, SafePathRecord& path);
    DWORD SetVhdSafePath(CXXmlNode* vhd, DWORD operation, DWORD file, const SafePathRecord& path);
    DWORD GetVhdSafePath(CXXmlNode* vhd, DWORD operation, DWORD file, SafePathRecord& path);
    // Replaces a safe path the disk item already has (-1 when it has none); flushes.
    DWORD ReplaceVhdSafePath(DWORD disk, DWORD operation, DWORD file, const SafePathRecord& path);

    std::unique_ptr<CXXmlNode> m_root;
    std::wstring m_path;
};

// True when a mark (or its previous copy) is present at path.
bool MergeMarkExists(const std::wstring& path);
