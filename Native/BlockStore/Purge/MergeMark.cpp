// The purge transaction's journal (see MergeMark.h for the format and the
// order of its durable writes).
#include "Purge/MergeMark.h"

#include <new>

#include "Files.h"
#include "Log/LogStream.h"
#include "Text.h"
#include "XmlReader.h"

namespace {

constexpr DWORD kMissing = kMarkMissing;
const wchar_t* const kDeclaration = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

#define MARKFAIL(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogError)

DWORD AttrU32(const CXXmlNode* node, const wchar_t* name) {
    return static_cast<DWORD>(node->GetAttrInt64(name, static_cast<int64_t>(kMissing)));
}

std::wstring ChildText(const CXXmlNode* node, const wchar_t* name, bool* found) {
    const CXXmlNode* child = node->FindChild(name);
    *found = child != nullptr;
    return child ? child->GetValue() : std::wstring();
}

// Sets (or appends) a child's text; false when the child cannot be made.
bool SetChildText(CXXmlNode* node, const wchar_t* name, const std::wstring& text) {
    CXXmlNode* child = node->FindChild(name);
    if (!child) {
        child = CXXmlNode::Create(name);
        if (!child) return false;
        node->InsertNode(child, CXXmlNode::kLastChild);
    }
    child->SetValue(text);
    return true;
}

// Sets an integer attribute; a failure is logged under the caller's name.
bool SetAttrLogged(CXXmlNode* node, const wchar_t* name, DWORD value, const char* function) {
    if (node->SetAttrInt(name, value)) return true;
    CLogStream(function, __LINE__, kMissing, kLogError) << "Set Attribute [" << name << "] failed";
    return false;
}

// Reads an integer attribute into *out (when given); kMissing when absent.
DWORD ReadAttr(const CXXmlNode* node, const wchar_t* name, DWORD* out) {
    const DWORD value = AttrU32(node, name);
    if (value == kMissing) return kMissing;
    if (out) *out = value;
    return 0;
}

const wchar_t* OperationName(DWORD operation) { return operation == 0 ? L"Delete" : L"Copy"; }
const wchar_t* FileName(DWORD file) { return file == 0 ? L"NoxFile" : L"SiBatFile"; }

// A parsed mark, or null.
CXXmlNode* LoadMark(const std::wstring& path) {
    if (!plat::PathExists(path)) return nullptr;
    CXXmlNode* root = XmlLoadFile(path);
    if (root && !plat::EqualsNoCase(root->GetName(), L"NoxMergeMark")) {
        delete root;
        return nullptr;
    }
    return root;
}

}  // namespace

bool MergeMarkExists(const std::wstring& path) {
    return plat::PathExists(path) || plat::PathExists(path + kMarkPreviousSuffix);
}

DWORD CMergeMark::OpenMarkFile(const std::wstring& path, BOOL create) {
    try {
        m_root.reset();
        const std::wstring previous = path + kMarkPreviousSuffix;
        const bool exists = plat::PathExists(path);
        const bool previousExists = plat::PathExists(previous);
        if (!exists && !previousExists && !create) {
            MARKFAIL(ERROR_FILE_NOT_FOUND)
                << "Merge Mark file [" << path << "] doesn't exist, Error code:" << ERROR_FILE_NOT_FOUND;
            return ERROR_FILE_NOT_FOUND;
        }
        CXXmlNode* root = nullptr;
        if (exists || previousExists) {
            root = LoadMark(path);
            if (!root) {
                // A flush cut between moving the mark aside and renaming the new
                // one into place (or a mark damaged later): the previous copy.
                root = LoadMark(previous);
                if (root)
                    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                        << "Mark file [" << path << "] taken from its previous copy.";
            }
            if (!root) {
                MARKFAIL(ERROR_FILE_CORRUPT)
                    << "Open mark file [" << path << "] failed, Error code:" << ERROR_FILE_CORRUPT;
                return ERROR_FILE_CORRUPT;
            }
        } else {
            root = CXXmlNode::Create(L"NoxMergeMark");
        }
        if (!root) {
            MARKFAIL(0) << "Open mark file [" << path << "] failed, Error code:" << 0;
            return kMissing;
        }
        m_root.reset(root);
        m_path = path;
        return 0;
    } catch (...) {
        return kMissing;
    }
}

DWORD CMergeMark::Flush() {
    if (!m_root) return ERROR_INVALID_PARAMETER;
    std::string bytes;
    try {
        bytes = plat::ToUtf8(std::wstring(kDeclaration) + m_root->GetXml());
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const std::wstring temp = m_path + kMarkTempSuffix;
    const std::wstring previous = m_path + kMarkPreviousSuffix;
    const std::wstring folder = plat::ParentPath(m_path);
    DWORD rc = 0;
    {
        std::unique_ptr<plat::IFile> file;
        rc = plat::Fs().Open(temp, plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways), &file);
        if (rc == 0) rc = plat::WriteAll(*file, 0, bytes.data(), bytes.size());
        if (rc == 0) rc = file->Sync();
    }
    // The new copy is whole on the disk; the current one becomes the previous
    // copy, and the new one takes its name.
    if (rc == 0 && plat::PathExists(m_path)) rc = plat::Fs().Rename(m_path, previous, true);
    if (rc == 0) rc = plat::Fs().Rename(temp, m_path, true);
    if (rc == 0) rc = plat::Fs().SyncDirectory(folder);
    if (rc) {
        (void)plat::Fs().Delete(temp);  // best effort: the failure above is what is reported
        MARKFAIL(rc) << "Flush data to [" << m_path << "] failed, Error code:" << rc;
    }
    return rc;
}

DWORD CMergeMark::SetVersion() {
    if (!m_root) return ERROR_INVALID_PARAMETER;
    CXXmlNode* version = ChildOrNew(m_root.get(), L"Version", CXXmlNode::kFirstChild);
    if (!version) return kMissing;
    version->SetValue(plat::Format(L"%u.%u", kMergeMarkMajor, kMergeMarkMinor));
    return Flush();
}

DWORD CMergeMark::GetVersion(DWORD* major, DWORD* minor) {
    if (!m_root) return ERROR_INVALID_PARAMETER;
    const CXXmlNode* version = m_root->FindChild(L"Version");
    if (!version) {
        MARKFAIL(kMissing) << "Get node failed.";
        return kMissing;
    }
    unsigned a = 0, b = 0;
    if (swscanf(version->GetValue().c_str(), L"%u.%u", &a, &b) == 2) {
        if (major) *major = a;
        if (minor) *minor = b;
    }
    return 0;
}

CXXmlNode* CMergeMark::CreateNode(const std::wstring& name) {
    CXXmlNode* node = CXXmlNode::Create(name);
    if (!node) MARKFAIL(kMissing) << "Create node [" << name << "] failed.";
    return node;
}

CXXmlNode* CMergeMark::ChildOrNew(CXXmlNode* parent, const std::wstring& name, int relation) {
    CXXmlNode* child = parent->FindChild(name);
    if (child) return child;
    child = CreateNode(name);
    if (child) parent->InsertNode(child, relation);
    return child;
}

CXXmlNode* CMergeMark::GetMergeChild(const std::wstring& name) {
    if (!m_root) return nullptr;
    CXXmlNode* merge = m_root->FindChild(L"Merge");
    return merge ? merge->FindChild(name) : nullptr;
}

CXXmlNode* CMergeMark::CreateMergeChild(const std::wstring& name) {
    if (!m_root) return nullptr;
    CXXmlNode* merge = ChildOrNew(m_root.get(), L"Merge", CXXmlNode::kLastChild);
    return merge ? ChildOrNew(merge, name, CXXmlNode::kLastChild) : nullptr;
}

CXXmlNode* CMergeMark::FindItem(const std::wstring& container, const std::wstring& element, DWORD id, bool create) {
    CXXmlNode* holder = create ? CreateMergeChild(container) : GetMergeChild(container);
    if (!holder) return nullptr;
    std::vector<CXXmlNode*> children;
    holder->GetChildren(children);
    CXXmlNode* withoutId = nullptr;
    for (CXXmlNode* child : children) {
        const DWORD childId = AttrU32(child, L"Id");
        if (childId == id && childId != kMissing) return child;
        if (childId == kMissing) withoutId = child;
    }
    if (!create) return nullptr;
    if (withoutId) return withoutId;
    CXXmlNode* node = CreateNode(element);
    if (node) holder->InsertNode(node, CXXmlNode::kLastChild);
    return node;
}

DWORD CMergeMark::ExistingItem(const wchar_t* container, const wchar_t* element, DWORD id, CXXmlNode** node) {
    if (!m_root) return ERROR_INVALID_PARAMETER;
    *node = FindItem(container, element, id, false);
    return *node ? 0 : kMissing;
}

DWORD CMergeMark::SetSafePathWithName(CXXmlNode* element, const std::wstring& name, const SafePathRecord& path) {
    CXXmlNode* named = element->FindChild(name);
    std::unique_ptr<CXXmlNode> newNamed;
    if (!named) {
        newNamed.reset(CreateNode(name));
        if (!newNamed) return kMissing;
        named = newNamed.get();
    }
    CXXmlNode* safe = named->FindChild(L"SafePath");
    std::unique_ptr<CXXmlNode> newSafe;
    if (!safe) {
        newSafe.reset(CreateNode(L"SafePath"));
        if (!newSafe) return kMissing;
        safe = newSafe.get();
    }
    if (!safe->SetAttrInt(L"Status", path.Status)) {
        MARKFAIL(kMissing) << "Set attribute ["
                           << "Status"
                           << "] valued for node ["
                           << "SafePath"
                           << "] failed";
        return kMissing;
    }
    if (!SetChildText(safe, L"From", path.From)) {
        MARKFAIL(kMissing) << "Set node ["
                           << "From"
                           << "] failed.";
        return kMissing;
    }
    if (!SetChildText(safe, L"To", path.To)) {
        MARKFAIL(kMissing) << "Set node ["
                           << "To"
                           << "] failed.";
        return kMissing;
    }
    if (newSafe) named->InsertNode(newSafe.release(), CXXmlNode::kLastChild);
    if (newNamed) element->InsertNode(newNamed.release(), CXXmlNode::kLastChild);
    return 0;
}

DWORD CMergeMark::GetSafePathWithName(CXXmlNode* element, const std::wstring& name, SafePathRecord& path) {
    const CXXmlNode* named = element->FindChild(name);
    const CXXmlNode* safe = named ? named->FindChild(L"SafePath") : nullptr;
    if (!safe) return kMissing;
    const DWORD status = AttrU32(safe, L"Status");
    if (status == kMissing) return kMissing;
    path.Status = status;
    bool fromFound = false, toFound = false;
    std::wstring from = ChildText(safe, L"From", &fromFound);
    std::wstring to = ChildText(safe, L"To", &toFound);
    if (!fromFound || !toFound) return kMissing;
    path.From = std::move(from);
    path.To = std::move(to);
    return 0;
}

DWORD CMergeMark::SetMarkData(const MergeMarkData& data) {
    if (!m_root) return ERROR_INVALID_PARAMETER;
    if (DWORD rc = SetMergeAttibute(data.Phase, FALSE)) return rc;
    for (const MergeSessionItem& item : data.Sessions)
        if (DWORD rc = SetSessionItem(item)) return rc;
    for (const MergeVhdItem& item : data.Vhds)
        if (DWORD rc = SetVhdItem(item)) return rc;
    return Flush();
}

DWORD CMergeMark::GetMarkData(MergeMarkData& data) {
    if (!m_root) return ERROR_INVALID_PARAMETER;
    DWORD phase = 0;
    if (DWORD rc = GetMergeAttribute(&phase)) return rc;
    data.Phase = phase;
    CXXmlNode* sessions = GetMergeChild(L"Sessions");
    if (!sessions) return kMissing;
    std::vector<CXXmlNode*> children;
    sessions->GetChildren(children);
    for (CXXmlNode* child : children) {
        const DWORD id = AttrU32(child, L"Id");
        if (id == kMissing) continue;
        MergeSessionItem item;
        if (GetSessionItem(id, item) == 0) {
            item.Id = id;
            data.Sessions.push_back(item);
        }
    }
    CXXmlNode* vhds = GetMergeChild(L"VhdFiles");
    if (!vhds) return 0;
    children.clear();
    vhds->GetChildren(children);
    for (CXXmlNode* child : children) {
        const DWORD id = AttrU32(child, L"Id");
        if (id == kMissing) continue;
        MergeVhdItem item;
        if (GetVhdItem(id, item) == 0) data.Vhds.push_back(item);
    }
    return 0;
}

DWORD CMergeMark::SetSessionItem(const MergeSessionItem& item) {
    if (!m_root) return ERROR_INVALID_PARAMETER;
    CXXmlNode* node = FindItem(L"Sessions", L"Session", item.Id, true);
    if (!node) return kMissing;
    if (!SetAttrLogged(node, L"Id", item.Id, __FUNCTION__)) return kMissing;
    if (!SetAttrLogged(node, L"OperationType", item.OperationType, __FUNCTION__)) return kMissing;
    if (DWORD rc = SetSafePathWithName(node, L"Delete", item.Delete)) return rc;
    return SetSessionType(item.Id, item.Type);
}

DWORD CMergeMark::GetSessionItem(DWORD session, MergeSessionItem& item) {
    DWORD type = 0;
    if (DWORD rc = GetSessionType(session, &type)) return rc;
    CXXmlNode* node = nullptr;
    if (DWORD rc = SessionNode(session, &node)) return rc;
    if (DWORD rc = GetSafePathWithName(node, L"Delete", item.Delete)) return rc;
    DWORD op = 0;
    if (DWORD rc = ReadAttr(node, L"OperationType", &op)) return rc;
    item.Type = type;
    item.OperationType = op;
    return 0;
}

DWORD CMergeMark::SetSessionType(DWORD session, DWORD type) {
    CXXmlNode* node = nullptr;
    if (DWORD rc = SessionNode(session, &node)) return rc;
    if (!SetAttrLogged(node, L"Type", type, __FUNCTION__)) return kMissing;
    return 0;
}

DWORD CMergeMark::GetSessionType(DWORD session, DWORD* type) {
    CXXmlNode* node = nullptr;
    if (DWORD rc = SessionNode(session, &node)) return rc;
    return ReadAttr(node, L"Type", type);
}

DWORD CMergeMark::SetSessionDeleted(DWORD session) {
    CXXmlNode* node = nullptr;
    if (DWORD rc = SessionNode(session, &node)) return rc;
    SafePathRecord path;
    if (DWORD rc = GetSafePathWithName(node, L"Delete", path)) return rc;
    path.Status = 2;
    if (DWORD rc = SetSafePathWithName(node, L"Delete", path)) return rc;
    return Flush();
}

DWORD CMergeMark::GetSessionDeleteStatus(DWORD session, DWORD* status) {
    CXXmlNode* node = nullptr;
    if (DWORD rc = SessionNode(session, &node)) return rc;
    SafePathRecord path;
    if (DWORD rc = GetSafePathWithName(node, L"Delete", path)) return rc;
    if (status) *status = path.Status;
    return 0;
}

DWORD CMergeMark::SetVhdSafePath(CXXmlNode* vhd, DWORD operation, DWORD file, const SafePathRecord& path) {
    CXXmlNode* op = vhd->FindChild(OperationName(operation));
    std::unique_ptr<CXXmlNode> newOp;
    if (!op) {
        newOp.reset(CreateNode(OperationName(operation)));
        if (!newOp) return kMissing;
        op = newOp.get();
    }
    if (DWORD rc = SetSafePathWithName(op, FileName(file), path)) return rc;
    if (newOp) vhd->InsertNode(newOp.release(), CXXmlNode::kLastChild);
    return 0;
}

DWORD CMergeMark::GetVhdSafePath(CXXmlNode* vhd, DWORD operation, DWORD file, SafePathRecord& path) {
    CXXmlNode* op = vhd->FindChild(OperationName(operation));
    if (!op) return kMissing;
    return GetSafePathWithName(op, FileName(file), path);
}

DWORD CMergeMark::SetVhdItem(const MergeVhdItem& item) {
    if (!m_root) return ERROR_INVALID_PARAMETER;
    CXXmlNode* node = FindItem(L"VhdFiles", L"Vhd", item.Id, true);
    if (!node) return kMissing;
    if (!SetAttrLogged(node, L"Id", item.Id, __FUNCTION__)) return kMissing;
    if (!node->SetAttrInt(L"Phase", item.Phase) ||
        !node->SetAttrInt64(L"TotalSize", static_cast<int64_t>(item.TotalSize)) ||
        !node->SetAttrInt(L"Type", item.Type))
        return kMissing;
    if (DWORD rc = SetVhdSafePath(node, 0, 0, item.DeleteNoxFile)) return rc;
    if (DWORD rc = SetVhdSafePath(node, 0, 1, item.DeleteSiBatFile)) return rc;
    if (DWORD rc = SetVhdSafePath(node, 1, 0, item.CopyNoxFile)) return rc;
    return SetVhdSafePath(node, 1, 1, item.CopySiBatFile);
}

DWORD CMergeMark::GetVhdItem(DWORD disk, MergeVhdItem& item) {
    DWORD phase = 0;
    if (DWORD rc = GetVhdPhase(disk, &phase)) return rc;
    ULONGLONG size = 0;
    if (DWORD rc = GetVhdTotalSize(disk, &size)) return rc;
    CXXmlNode* node = nullptr;
    if (DWORD rc = VhdNode(disk, &node)) return rc;
    DWORD type = 0;
    if (DWORD rc = ReadAttr(node, L"Type", &type)) return rc;
    MergeVhdItem read;
    read.Phase = phase;
    read.TotalSize = size;
    read.Type = type;
    if (DWORD rc = GetVhdSafePath(node, 0, 0, read.DeleteNoxFile)) return rc;
    if (DWORD rc = GetVhdSafePath(node, 0, 1, read.DeleteSiBatFile)) return rc;
    if (DWORD rc = GetVhdSafePath(node, 1, 0, read.CopyNoxFile)) return rc;
    if (DWORD rc = GetVhdSafePath(node, 1, 1, read.CopySiBatFile)) return rc;
    read.Id = disk;
    item = read;
    return 0;
}

DWORD CMergeMark::SetVhdPhase(DWORD disk, DWORD phase, BOOL flush) {
    CXXmlNode* node = nullptr;
    if (DWORD rc = VhdNode(disk, &node)) return rc;
    node->SetAttrInt(L"Phase", phase);
    return flush ? Flush() : 0;
}

DWORD CMergeMark::GetVhdPhase(DWORD disk, DWORD* phase) {
    CXXmlNode* node = nullptr;
    if (DWORD rc = VhdNode(disk, &node)) return rc;
    return ReadAttr(node, L"Phase", phase);
}

DWORD CMergeMark::SetVhdTotalSize(DWORD disk, ULONGLONG size) {
    CXXmlNode* node = nullptr;
    if (DWORD rc = VhdNode(disk, &node)) return rc;
    node->SetAttrInt64(L"TotalSize", static_cast<int64_t>(size));
    return Flush();
}

DWORD CMergeMark::GetVhdTotalSize(DWORD disk, ULONGLONG* size) {
    CXXmlNode* node = nullptr;
    if (DWORD rc = VhdNode(disk, &node)) return rc;
    const int64_t value = node->GetAttrInt64(L"TotalSize", -1);
    if (value == -1) return kMissing;
    if (size) *size = static_cast<ULONGLONG>(value);
    return 0;
}

DWORD CMergeMark::SetVhdCopyNoxFile(DWORD disk, const SafePathRecord& path) {
    return ReplaceVhdSafePath(disk, 1, 0, path);
}

DWORD CMergeMark::SetVhdCopySiBatFile(DWORD disk, const SafePathRecord& path) {
    return ReplaceVhdSafePath(disk, 1, 1, path);
}

DWORD CMergeMark::ReplaceVhdSafePath(DWORD disk, DWORD operation, DWORD file, const SafePathRecord& path) {
    CXXmlNode* node = nullptr;
    if (DWORD rc = VhdNode(disk, &node)) return rc;
    SafePathRecord old;
    if (GetVhdSafePath(node, operation, file, old)) return kMissing;
    if (DWORD rc = SetVhdSafePath(node, operation, file, path)) return rc;
    return Flush();
}

DWORD CMergeMark::SetVhdSafePathDone(DWORD disk, DWORD operation, DWORD file) {
    CXXmlNode* node = nullptr;
    if (DWORD rc = VhdNode(disk, &node)) return rc;
    SafePathRecord path;
    if (DWORD rc = GetVhdSafePath(node, operation, file, path)) return rc;
    path.Status = 2;
    if (DWORD rc = SetVhdSafePath(node, operation, file, path)) return rc;
    return Flush();
}

DWORD CMergeMark::SetMergeAttibute(DWORD phase, BOOL flush) {
    if (!m_root) return ERROR_INVALID_PARAMETER;
    CXXmlNode* merge = ChildOrNew(m_root.get(), L"Merge", CXXmlNode::kLastChild);
    if (!merge) return kMissing;
    if (!merge->SetAttrInt(L"Phase", phase)) {
        MARKFAIL(kMissing) << "Set attribute["
                           << "Phase"
                           << "] for node ["
                           << "Merge"
                           << "] failed.";
        return kMissing;
    }
    return flush ? Flush() : 0;
}

DWORD CMergeMark::GetMergeAttribute(DWORD* phase) {
    if (!m_root) return ERROR_INVALID_PARAMETER;
    const CXXmlNode* merge = m_root->FindChild(L"Merge");
    if (!merge) return kMissing;
    return ReadAttr(merge, L"Phase", phase);
}
