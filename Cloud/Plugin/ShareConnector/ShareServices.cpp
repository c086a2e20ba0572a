#include "ShareServices.h"

#include <libxml/xpath.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>

#include "FileSystemObjects.h"
#include "PluginLog.h"
#include "ShareConnections.h"
#include "Text.h"

namespace {

std::mutex g_shareLock;
std::map<std::wstring, int32_t> g_shareConnections;  // remote path text -> references

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring Decimal(DWORD value) { return std::to_wstring(value); }

// Sub-folder levels GetFolderSize follows: enough for any object tree, and a
// bound on the folders held open at once.
constexpr int kMaxFolderDepth = 64;

std::wstring Below(const std::wstring& folder, const std::wstring& name) {
    return folder.empty() ? name : folder + L"\\" + name;
}

// The entry is a temporary file of a write that its writer left behind.
bool IsLeftover(const plat::FileInfo& info) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t age =
        plat::FileTimeToU64(now) - std::min(plat::FileTimeToU64(now), plat::FileTimeToU64(info.lastWriteTime));
    return age >= kLeftoverTemporaryAgeSeconds * 10000000ull;
}

// Removes a leftover temporary file unless someone holds it open: a writer
// keeps its file open, sharing it for reading only, until it commits or
// discards it, so the exclusive open below fails while it lives.
void RemoveIfUnheld(const plat::BeneathRoot& root, const std::wstring& name) {
    plat::OpenMode exclusive = plat::OpenMode::Read();
    exclusive.share = 0;
    std::unique_ptr<plat::IFile> held;
    if (root.Open(name, exclusive, &held) != ERROR_SUCCESS) return;
    held.reset();
    if (root.Delete(name) == ERROR_SUCCESS) LogAt(2, L"Removed the leftover of a write: " + root.PathOf(name));
}

uint64_t FolderSize(const plat::BeneathRoot& root, const std::wstring& folder, bool recursive, int depth) {
    std::vector<plat::DirEntry> entries;
    if (root.List(folder, &entries) != ERROR_SUCCESS) return 0;
    uint64_t total = 0;
    for (const auto& e : entries) {
        if (e.info.attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            continue;  // a link is no object: neither counted nor entered
        if (!e.info.IsDirectory()) {
            if (!IsWriteTemporaryName(e.name)) {
                total += e.info.size;
            } else if (IsLeftover(e.info)) {
                RemoveIfUnheld(root, Below(folder, e.name));
            }
        } else if (recursive && depth < kMaxFolderDepth) {
            total += FolderSize(root, Below(folder, e.name), recursive, depth + 1);
        }
    }
    return total;
}

}  // namespace

std::wstring ToDecimalText(int64_t value) {
    std::wostringstream out;
    out << value;
    return out.str();
}

std::wstring ToLongPath(const std::wstring& path) {
    if (path.find(L"\\\\?\\") != std::wstring::npos) return path;
    if (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\') return L"\\\\?\\UNC\\" + path.substr(2);
    size_t colon = path.find(L':');
    if (colon == 1) return L"\\\\?\\" + path;
    return path;
}

int MapWin32Error(DWORD error) {
    switch (error) {
        case 0:
            return 0;
        case 5:
            return 25;
        case 112:
            return 601;
        case 1219:
        case 1220:
            return 602;
        case 2202:
            return 603;
        case 86:
            return 604;
        case 51:
        case 52:
        case 53:
        case 54:
        case 55:
        case 57:
        case 59:
        case 64:
        case 65:
        case 67:
        case 88:
        case 1203:
        case 1204:
        case 1214:
        case 1222:
        case 1225:
        case 1229:
        case 1231:
        case 1232:
        case 1234:
        case 1236:
        case 1241:
        case 1256:
            return 605;
        default:
            return 23;
    }
}

bool IsShareConnected(const std::wstring& path) { return g_shareConnections.count(path) != 0; }

int ConnectShare(const std::wstring& path, const std::wstring& user, const std::wstring& password) {
    std::lock_guard<std::mutex> hold(g_shareLock);
    if (IsShareConnected(path)) {
        ++g_shareConnections[path];
        return 0;
    }
    std::wstring remote = path;
    std::wstring comment = L"ZQ VTQ NET Connection";
    NETRESOURCEW resource{};
    resource.dwScope = RESOURCE_GLOBALNET;
    resource.dwType = RESOURCETYPE_DISK;
    resource.dwDisplayType = RESOURCEDISPLAYTYPE_SERVER;
    resource.dwUsage = RESOURCEUSAGE_CONTAINER;
    resource.lpRemoteName = remote.data();
    resource.lpComment = comment.data();
    DWORD rc = WNetAddConnection2W(&resource, password.c_str(), user.c_str(), 0);
    if (rc == ERROR_SUCCESS) {
        LogAt(2, L"Connection added to " + path);
        g_shareConnections[path] = 1;
        return 0;
    }
    if (rc == ERROR_ALREADY_ASSIGNED) {
        LogAt(2, L"WNetAddConnection2 : Share already assigned");
        return 0;
    }
    LogAlways(L"WNetAddConnection2 failed with error:" + Decimal(rc) + L" " + path + L"  " + user);
    return MapWin32Error(rc);
}

void DisconnectShare(const std::wstring& path) {
    std::lock_guard<std::mutex> hold(g_shareLock);
    auto it = g_shareConnections.find(path);
    if (it == g_shareConnections.end()) return;
    if (--it->second > 0) return;
    WNetCancelConnection2W(path.c_str(), CONNECT_UPDATE_PROFILE, TRUE);
    g_shareConnections.erase(it);
}

// The root's own checks go through the root as every name below it does:
// the root is taken as configured, and the test file is an entry of it.
bool IsExistingFolder(const std::wstring& path) { return IsExistingFolder(plat::BeneathRoot(ToLongPath(path)), L""); }

bool CanListFolder(const std::wstring& path) {
    const plat::BeneathRoot root(ToLongPath(path));
    std::vector<plat::DirEntry> entries;
    DWORD rc = root.List(L"", &entries);
    if (rc != ERROR_SUCCESS) {
        LogAlways(L"Failed to find directory. LastError:" + Decimal(rc) + L" FilePath:" + root.Root() + L"\\*");
        return false;
    }
    return true;
}

bool CanWriteTestFile(const std::wstring& path) {
    const plat::BeneathRoot root(ToLongPath(path));
    const std::wstring name = L"NTFSPluginTest.txt";
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
    mode.share = FILE_SHARE_READ;
    std::unique_ptr<plat::IFile> handle;
    DWORD rc = root.Open(name, mode, &handle);
    if (rc != ERROR_SUCCESS) {
        LogAlways(L"Failed to CreateFile. LastError:" + Decimal(rc) + L" FilePath:" + root.PathOf(name));
        return false;
    }
    const std::string text = plat::ToUtf16LeBytes(L"THIS IS A TEST STRING -- 1\n");
    rc = plat::WriteAll(*handle, 0, text.data(), text.size());
    handle.reset();
    if (rc != ERROR_SUCCESS) {
        LogAlways(L"Failed to WriteFile. LastError:" + Decimal(rc));
        (void)root.Delete(name);  // the test leaves nothing behind
        return false;
    }
    return root.Delete(name) == ERROR_SUCCESS;
}

bool IsExistingFolder(const plat::BeneathRoot& root, const std::wstring& folder) {
    plat::FileInfo info;
    DWORD rc = root.GetInfo(folder, &info);
    if (rc != ERROR_SUCCESS || !info.IsDirectory()) {
        LogAt(3, L"Wrong FilePath. FilePath:" + ToLongPath(root.PathOf(folder)) + L"\\ Error: " +
                     Decimal(rc ? rc : ERROR_DIRECTORY));
        return false;
    }
    return true;
}

int CheckObjectFile(const plat::BeneathRoot& root, const std::wstring& name) {
    plat::FileInfo info;
    DWORD rc = root.GetInfo(name, &info);
    if (rc != ERROR_SUCCESS) {
        LogAt(3, L"Failed to find the file. FileName:" + ToLongPath(root.PathOf(name)) + L" Error:" + Decimal(rc));
        return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? kShareNoObject : MapWin32Error(rc);
    }
    return info.IsDirectory() ? kShareNoObject : kShareOk;
}

bool GetObjectFileInfo(const plat::BeneathRoot& root, const std::wstring& name, uint64_t* size,
                       FILETIME* creationTime) {
    plat::FileInfo info;
    if (root.GetInfo(name, &info) != ERROR_SUCCESS || info.IsDirectory()) return false;
    *size = info.size;
    *creationTime = info.creationTime;
    return true;
}

uint64_t GetFolderSize(const plat::BeneathRoot& root, const std::wstring& folder, bool recursive) {
    return FolderSize(root, folder, recursive, 0);
}

void ClearLeftoverTemporaries(const plat::BeneathRoot& root, const std::wstring& folder) {
    std::vector<plat::DirEntry> entries;
    if (root.List(folder, &entries) != ERROR_SUCCESS) return;
    for (const auto& e : entries) {
        if (e.info.IsDirectory() || (e.info.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (IsWriteTemporaryName(e.name) && IsLeftover(e.info)) RemoveIfUnheld(root, Below(folder, e.name));
    }
}

bool MakeFolderTree(const plat::BeneathRoot& root, const std::wstring& folder) {
    std::wstring name = folder;
    while (!name.empty() && IsSeparator(name.back())) name.pop_back();
    if (name.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    plat::FileInfo info;
    if (root.GetInfo(name, &info) == ERROR_SUCCESS) return true;
    const std::wstring parent = plat::ParentPath(name);
    if (!parent.empty()) MakeFolderTree(root, parent);
    if (root.GetInfo(name, &info) == ERROR_SUCCESS && info.IsDirectory()) return true;
    DWORD rc = root.CreateDirectory(name);
    SetLastError(rc);
    return rc == ERROR_SUCCESS;
}

std::wstring FileTimeToXmlText(const FILETIME& time) {
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&time, &st)) return std::wstring();
    return plat::Format(L"%d-%02d-%02dT%02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

int ObjectPathBelowRoot(const std::wstring& rootFolder, const std::wstring& name, std::wstring* path) {
    path->clear();
    if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) return kShareInvalidPath;
    if (name.find(L':') != std::wstring::npos || name.find(L'\0') != std::wstring::npos) return kShareInvalidPath;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = name.size();
        if (name.compare(start, end - start, L"..") == 0) return kShareInvalidPath;
        start = end + 1;
    }
    *path = rootFolder + name;
    return kShareOk;
}

std::unique_ptr<InitDocument> LoadInitDocument(const std::wstring& text) {
    auto document = std::make_unique<InitDocument>();
    plat::xml::InitParser();
    plat::xml::SafeParser parser;
    plat::xml::ParseSettings settings;
    settings.encoding = "UTF-8";
    std::string bytes = plat::ToUtf8(text);
    parser.Parse(bytes, settings, &document->doc);
    return document;
}

void ReleaseInitDocument(std::unique_ptr<InitDocument>& document) { document.reset(); }

std::unique_ptr<NodeRecord> SelectNodeText(const InitDocument* document, const std::string& xpath) {
    if (!document || !document->doc) return nullptr;
    plat::xml::XPathContextPtr context(xmlXPathNewContext(document->doc.get()));
    if (!context) return nullptr;
    plat::xml::XPathObjectPtr result(xmlXPathEvalExpression(plat::xml::X(xpath), context.get()));
    if (!result || !result->nodesetval || result->nodesetval->nodeNr < 1) return nullptr;
    xmlNode* node = result->nodesetval->nodeTab[0];
    auto record = std::make_unique<NodeRecord>();
    plat::xml::CharPtr content(xmlNodeGetContent(node));
    record->text = plat::xml::FromXml(content.get());
    record->name = plat::xml::FromXml(node->name);
    if (xmlBuffer* buffer = xmlBufferCreate()) {
        if (xmlNodeDump(buffer, document->doc.get(), node, 0, 0) >= 0)
            record->xml = plat::xml::FromXml(xmlBufferContent(buffer));
        xmlBufferFree(buffer);
    }
    return record;
}
