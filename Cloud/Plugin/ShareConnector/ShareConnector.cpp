/*
 * Maps the calls of a cloud plug-in interface onto object files below one root folder, local or
 * UNC. Init sets the root and, for a UNC path, connects the share. A handle is the object's own
 * name: create and open put an object in m_objectTable, read and write look it up there, and close
 * takes it out and commits it. Whole-object calls run that same sequence. m_pending, shared with
 * the write objects, holds the flushes, staged writes and deletes that wait, so reads, listings
 * and deletes ask it before the disk.
 */
#include "ShareConnector.h"

#include <algorithm>

#include "NameMatch.h"
#include "PluginLog.h"
#include "ShareServices.h"
#include "Text.h"

namespace {
constexpr const char* kRootXPath = "/CloudVendorInitialization/VendorName/Credentials/CertificatePath";
constexpr const char* kUserXPath = "/CloudVendorInitialization/VendorName/UserName";
constexpr const char* kPasswordXPath = "/CloudVendorInitialization/VendorName/UserPassword";
constexpr const char* kLogLevelXPath = "/CloudVendorInitialization/VendorName/Log/LogLevel";

// The leading decimal digits of a text as a number; 0 when there are none.
int LeadingNumber(const std::wstring& text) {
    int64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') break;
        // Clamping at every digit keeps the 64-bit product far from overflow and the result within
        // int: "12abc" gives 12, "99999999999" gives 2147483647.
        value = std::min<int64_t>(value * 10 + (c - L'0'), 0x7FFFFFFF);
    }
    return static_cast<int>(value);
}
// Runs body; anything it throws clears the handle and answers kShareException.
template <class Body>
int WithHandle(std::wstring* handle, Body body) {
    // Codes that body returns pass through unchanged and leave the handle alone, so a body that
    // fails without throwing must clear it itself.
    try {
        return body();
    } catch (...) {
        handle->clear();
        return kShareException;
    }
}

}  // namespace

// No exception may cross the C interface, so a failed construction answers null. The caller ends
// the object with Release, not with delete.
extern "C" __attribute__((visibility("default"))) ICloudPluginInterface* CreateInstance(std::wstring home,
                                                                                        CJVMInitialization**) {
    try {
        return new CShareConnector(home);
    } catch (...) {
        return nullptr;
    }
}

CShareConnector::CShareConnector(const std::wstring& home) {
    m_log = AcquirePluginLog(home);
    LogAt(2, L"Init of Log file...");
}

// The order counts. Clearing the table first lets unfinished writes remove their temporary files,
// the flush then makes the committed chunks durable, and the log reference goes last because LogAt
// relies on a plug-in object holding the log.
CShareConnector::~CShareConnector() {
    // Objects still open are ended: a write never closed leaves its object as it was.
    m_objectTable.clear();
    (void)m_pending->Flush();
    std::fill(m_password.begin(), m_password.end(), L'\0');
    if (m_log) ReleasePluginLog();
}

// Works only for an object made with new, as CreateInstance does; the pointer is dead afterwards.
void CShareConnector::Release() { delete this; }

// ---- Initialisation ------------------------------------------------------------------

int CShareConnector::ParseInitDocument(const std::wstring& document, InitSettings* settings) {
    std::unique_ptr<InitDocument> doc = LoadInitDocument(document);
    // The node the path names, or null with the failure logged.
    auto required = [&](const auto& xpath, const wchar_t* failure) {
        std::unique_ptr<NodeRecord> node = SelectNodeText(doc.get(), xpath);
        if (!node) LogAlways(failure);
        return node;
    };
    std::unique_ptr<NodeRecord> root = required(kRootXPath, L"Failed to get a node from the XML ..");
    if (!root) return kShareNoRootElement;
    LogAt(2, L"Node value : <" + root->name + L"> <" + root->text + L">");
    settings->rootPath = root->text;
    if (settings->rootPath.empty()) return kShareBadRoot;
    if (settings->rootPath.back() == L'\\') {
        settings->rootPath.pop_back();
        LogAt(2, L"DirPath: <" + settings->rootPath + L">");
    }
    settings->isUnc =
        settings->rootPath.size() >= 2 && settings->rootPath[0] == L'\\' && settings->rootPath[1] == L'\\';
    // Only a UNC root such as \\server\share needs an account; for a local root the two nodes are
    // not even looked up. A UNC document that lacks either node is refused with
    // kShareAccessDenied.
    if (settings->isUnc) {
        std::unique_ptr<NodeRecord> user = required(kUserXPath, L"Failed to get the username node from the XML ..");
        if (!user) return kShareAccessDenied;
        LogAt(2, L" name and value: <" + user->name + L"> <" + user->text + L">");
        settings->userName = user->text;
        std::unique_ptr<NodeRecord> password =
            required(kPasswordXPath, L"\n failed to get the password node from the XML ..");
        if (!password) return kShareAccessDenied;
        settings->password = password->text;
        // The settings have their own copy by now, so both texts of the node are overwritten
        // before their memory is given back.
        std::fill(password->text.begin(), password->text.end(), L'\0');
        std::fill(password->xml.begin(), password->xml.end(), L'\0');
    }
    // The level is optional: without the node the failure is logged and level 0 is used, but the
    // document still counts as valid.
    std::unique_ptr<NodeRecord> level = SelectNodeText(doc.get(), kLogLevelXPath);
    if (level) {
        LogAt(2, L"\n node value : <" + level->name + L"> <" + level->text + L">");
        settings->logLevel = LeadingNumber(level->text);
    } else {
        LogAlways(L"\n failed to get a node from the XML ..");
        settings->logLevel = 0;
    }
    return kShareOk;
}

// The document comes by value, so the wipe below touches this copy and not the caller's string. A
// document that fails to parse returns before any member changes, which keeps an earlier account
// and its connection in use.
int CShareConnector::Init(std::wstring document) {
    try {
        LogAt(3, L"Init() called ");
        InitSettings settings;
        int rc = ParseInitDocument(document, &settings);
        std::fill(document.begin(), document.end(), L'\0');  // it holds the share password
        if (rc != kShareOk) {
            LogAlways(L"Error in parsing config XML");
            return rc;
        }
        if (m_connected) {
            // A repeated Init replaces the account: the old connection goes first.
            DisconnectShare(m_rootPath);
            m_connected = false;
        }
        // The disconnect above needed the old root in m_rootPath; only now may it be replaced.
        m_rootPath = settings.rootPath;
        m_userName = settings.userName;
        std::fill(m_password.begin(), m_password.end(), L'\0');
        m_password = settings.password;
        std::fill(settings.password.begin(), settings.password.end(), L'\0');
        m_isUnc = settings.isUnc;
        m_initLogLevel = settings.logLevel;
        if (m_log) m_log->RaiseLevel(m_initLogLevel);
        // A local root is accepted untested here; CheckConnectivity is the call that tells whether
        // the folder exists.
        if (!m_isUnc) return kShareOk;
        rc = ConnectShare(m_rootPath, m_userName, m_password);
        if (rc != kShareOk) return rc;
        m_connected = true;
        // A connection may succeed for an account that cannot list the folder. It is given back at
        // once and m_connected cleared, so that DeInit does not disconnect it a second time.
        if (CanListFolder(m_rootPath)) return kShareOk;
        LogAlways(L"Test for network share writable failed ..");
        DisconnectShare(m_rootPath);
        m_connected = false;
        return kShareAccessDenied;
    } catch (...) {
        return kShareException;
    }
}

// A failed flush does not stop the disconnect; its error is kept and answered at the end. A second
// call finds m_connected false and only flushes again.
int CShareConnector::DeInit() {
    LogAt(3, L"DeInit called");
    // Chunks whose flush waited reach the disk before the connection goes.
    const DWORD flushed = m_pending->Flush();
    // Only a connection this object holds is given back.
    if (m_connected) DisconnectShare(m_rootPath);
    m_connected = false;
    return flushed == ERROR_SUCCESS ? kShareOk : MapWin32Error(flushed);
}

int CShareConnector::IsSameAccount(std::wstring document1, std::wstring document2, int* same) {
    LogAt(3, L"\n isSameAccount called - ");
    try {
        InitSettings first, second;
        if (ParseInitDocument(document1, &first) != kShareOk || ParseInitDocument(document2, &second) != kShareOk) {
            *same = 0;
            return kShareBadRoot;
        }
        *same = plat::EqualsNoCase(first.rootPath, second.rootPath) ? 1 : 0;
        return kShareOk;
    } catch (...) {
        *same = 0;
        return kShareException;
    }
}

int CShareConnector::CheckConnectivity() {
    LogAt(3, L"\n called check connectivity");
    // A UNC root is tested by listing it, which needs the account's rights as well as the path;
    // for a local root it is enough that the folder exists.
    if (m_isUnc) {
        if (CanListFolder(m_rootPath)) return kShareOk;
        LogAlways(L"\n Test for nw share writable failed ..");
        return kShareAccessDenied;
    }
    if (IsExistingFolder(m_rootPath)) return kShareOk;
    LogAt(3, L"Invalid Path:" + m_rootPath);
    return kShareBadRoot;
}

int CShareConnector::CheckAccessRights(int* rights) {
    *rights = 0;
    // The stronger right is tried first: a test file that can be written gives 3, a folder that
    // can only be listed gives 1. With neither, *rights stays 0 and the call fails.
    if (CanWriteTestFile(m_rootPath)) {
        *rights = 3;
        return kShareOk;
    }
    if (CanListFolder(m_rootPath)) {
        *rights = 1;
        return kShareOk;
    }
    LogAlways(L"Test for network share available failed ..");
    return kShareAccessDenied;
}

// ---- Open objects ---------------------------------------------------------------------

bool CShareConnector::ObjectExitsInPtrList(const std::wstring& handle) {
    // Reads the table without locking, so the caller must hold m_tableLock, as each caller below
    // does.
    LogAt(3, L"\n ObjectExitsInPtrList called ... count <" + ToDecimalText(m_objectTable.size()) + L">");
    return m_objectTable.count(handle) != 0;
}

// Waits until nobody uses the name, then claims it. hold must own m_tableLock: the wait gives the
// lock up while it sleeps and has it again for the check and the insert, so two threads cannot
// both claim one name. The key makes a/b and a\b the same name.
void CShareConnector::NameInUse::Take(std::unique_lock<std::mutex>& hold, const std::wstring& name) {
    const std::wstring key = ObjectNameKey(name);
    m_owner.m_nameFreed.wait(hold, [&] { return m_owner.m_namesInUse.count(key) == 0; });
    m_owner.m_namesInUse.insert(key);
    m_name = key;
    m_taken = true;
}

// Locks m_tableLock itself, so the thread must not hold it when this runs. A guard that never got
// its name frees nothing, or it would release another thread's claim.
CShareConnector::NameInUse::~NameInUse() {
    if (!m_taken) return;
    {
        std::lock_guard<std::mutex> hold(m_owner.m_tableLock);
        m_owner.m_namesInUse.erase(m_name);
    }
    // Waiters may be waiting for different names, so all are woken and each checks its own; waking
    // a single one could pick a thread whose name is still taken.
    m_owner.m_nameFreed.notify_all();
}

// Returns a shared pointer, so that an object closed by another thread meanwhile lives until this
// caller is done with it. The check comes before operator[], which would otherwise insert a null
// entry for an unknown handle.
std::shared_ptr<CFileSystemObject> CShareConnector::FindObject(const std::wstring& handle) {
    std::lock_guard<std::mutex> hold(m_tableLock);
    if (!ObjectExitsInPtrList(handle)) return nullptr;
    return m_objectTable[handle];
}

// The callers below want only the return code, as their check on the name; they reach the file
// itself through Beneath().
int CShareConnector::ObjectFilePath(const std::wstring& name, std::wstring* path) const {
    std::wstring root = m_rootPath;
    if (root.empty() || root.back() != L'\\') root += L'\\';
    return ObjectPathBelowRoot(root, name, path);
}

plat::BeneathRoot CShareConnector::Beneath() const { return plat::BeneathRoot(ToLongPath(m_rootPath)); }

// Has three outcomes. Nothing waits for the name: *file is the name itself. A write is staged:
// *file is its temporary file. A delete is waiting: false, and the object counts as gone although
// its file is still on the disk.
bool CShareConnector::ContentFile(const std::wstring& name, std::wstring* file) const {
    std::wstring staged;
    if (!m_pending->Lookup(name, &staged)) {
        *file = name;
        return true;
    }
    *file = staged;
    return !staged.empty();
}

// Any nonzero stage turns staging on, 0 turns it off, and both flush what has waited so far. A
// flush that fails leaves the new staging state in place.
int CShareConnector::StageAndFlush(int stage) {
    LogAt(3, L"\n StageAndFlush called - " + ToDecimalText(stage));
    try {
        // Staging ends before the flush, so that nothing closed after it waits.
        m_pending->SetStaging(stage != 0);
        const DWORD flushed = m_pending->Flush();
        return flushed == ERROR_SUCCESS ? kShareOk : MapWin32Error(flushed);
    } catch (...) {
        return kShareException;
    }
}

int CShareConnector::CreateObject(std::wstring name, std::wstring* handle) {
    LogAt(3, L"Entered CreateObject function");
    return CreateWriteObject(name, handle, false);
}

// chunk marks a data object whose flush may wait in m_pending; other objects pass false.
int CShareConnector::CreateWriteObject(const std::wstring& name, std::wstring* handle, bool chunk) {
    return WithHandle(handle, [&] {
        // Cleared before any check, because WriteWholeObject takes a filled handle as proof that
        // this call opened the object. A stale value would make it close an object that belongs to
        // someone else.
        handle->clear();
        if (name.empty()) return kShareEmptyName;
        // Declared before hold and so destroyed after it: the guard's destructor locks
        // m_tableLock, which hold may still own when the function returns early.
        NameInUse inUse(*this);
        std::unique_lock<std::mutex> hold(m_tableLock);
        inUse.Take(hold, name);
        if (ObjectExitsInPtrList(name)) return kShareAccessDenied;
        // File work runs without the table lock, so other objects are not held up. The claimed
        // name keeps out a second create or open of the same object meanwhile.
        hold.unlock();
        auto object = std::make_shared<CWriteObject>(m_rootPath, m_pending, chunk);
        std::wstring made;
        int rc = object->Create(name, &made);
        if (rc != kShareOk) return rc;
        // Only an object whose Create succeeded enters the table, so a handle found there is ready
        // for use.
        hold.lock();
        m_objectTable[name] = object;
        *handle = name;
        return kShareOk;
    });
}

int CShareConnector::OpenObject(std::wstring name, std::wstring* handle) {
    LogAt(3, L"\n OpenObject called - " + name);
    return WithHandle(handle, [&] {
        if (name.empty()) return kShareEmptyName;
        *handle = name;
        int exists = 0;
        int rc = IsObjectExist(name, &exists);
        // Tells a missing object, where rc is kShareOk, from a check that failed, whose own code
        // is passed on.
        if (!exists) {
            handle->clear();
            return rc != kShareOk ? rc : kShareNoObject;
        }
        NameInUse inUse(*this);
        std::unique_lock<std::mutex> hold(m_tableLock);
        // Waits here while a write of the same name is being committed by CloseObject, so the open
        // sees the finished object.
        inUse.Take(hold, name);
        // A name has at most one open object, for reading or writing, since the name is also the
        // handle.
        if (ObjectExitsInPtrList(name)) {
            handle->clear();
            return kShareAlreadyOpen;
        }
        hold.unlock();
        auto object = std::make_shared<CReadObject>(m_rootPath);
        std::wstring opened;
        // A staged file put in place meanwhile is found under the object's name.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::wstring file;
            // A delete is waiting for the object, so it reads as missing even though its file may
            // still be there.
            if (!ContentFile(name, &file)) {
                rc = kShareNoObject;
                break;
            }
            if (file != name) object->RedirectTo(file);
            rc = object->Open(name, &opened);
            // Only a staged file that has vanished is worth a second try. Say the first lookup
            // gives temp file T and a flush renames T before Open: the open finds nothing, the
            // second lookup finds no entry, and the object opens under its own name. If the
            // object's own file is missing, it is simply not there.
            if (rc != kShareNoObject || file == name) break;
            // RedirectTo stays in force on an object, so the second try needs a new one that is
            // not bound to the old temporary file.
            object = std::make_shared<CReadObject>(m_rootPath);
        }
        if (rc != kShareOk) {
            handle->clear();
            return rc;
        }
        hold.lock();
        m_objectTable[name] = object;
        return kShareOk;
    });
}

int CShareConnector::CloseObject(std::wstring handle) {
    LogAt(3, L"\n closeobject called ..");
    if (handle.empty()) return kShareEmptyName;
    std::shared_ptr<CFileSystemObject> object;
    try {
        NameInUse inUse(*this);
        {
            std::unique_lock<std::mutex> hold(m_tableLock);
            if (!ObjectExitsInPtrList(handle)) return kShareNotOpen;
            object = m_objectTable[handle];
            // Taken out before the wait in Take, which may give up the lock. A second close of the
            // same handle then finds nothing and answers kShareNotOpen instead of committing
            // twice. It also means that the handle is gone even if the commit fails.
            m_objectTable.erase(handle);
            // The name stays in use until the object is committed.
            inUse.Take(hold, handle);
        }
        // The close of a written object commits it; its failure is the caller's news.
        return object->Close();
    } catch (...) {
        std::lock_guard<std::mutex> hold(m_tableLock);
        m_objectTable.erase(handle);
        return kShareException;
    }
}

// The table lock covers only the lookup, so writes to different objects can run side by side. One
// object must still be used by one thread at a time.
int CShareConnector::WriteObject(std::wstring handle, const void* data, uint64_t length) {
    LogAt(3, L"\n WriteObject called - ");
    try {
        std::shared_ptr<CFileSystemObject> object = FindObject(handle);
        if (!object) return kShareNotOpen;
        return object->Write(data, length);
    } catch (...) {
        return kShareException;
    }
}

int CShareConnector::ReadObject(std::wstring handle, void* buffer, uint64_t offset, uint64_t* length) {
    LogAt(3, L"\n readobject called - ");
    try {
        std::shared_ptr<CFileSystemObject> object = FindObject(handle);
        if (!object) return kShareNotOpen;
        return object->Read(buffer, offset, length);
    } catch (...) {
        return kShareException;
    }
}

// ---- Whole objects ---------------------------------------------------------------------

int CShareConnector::WriteObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                                 std::wstring* handle) {
    return WriteWholeObject(name, data, length, metadata, handle, false);
}

// Runs create, write and close as one call. On return the object is closed, so a name left in
// *handle no longer opens anything.
int CShareConnector::WriteWholeObject(const std::wstring& name, const void* data, uint64_t length,
                                      PluginMetaDataMap* metadata, std::wstring* handle, bool chunk) {
    if (metadata) LogAt(3, L"\n writeobject with metadata called - count <" + ToDecimalText(metadata->size()) + L">");
    if (name.empty()) return kShareNotOpen;
    int rc = kShareOk;
    try {
        rc = CreateWriteObject(name, handle, chunk);
        if (rc == kShareOk) rc = WriteObject(*handle, data, length);
    } catch (...) {
        rc = kShareException;
    }
    // A filled handle means the create succeeded, so the object must be closed even after a failed
    // write, or its name would stay in the table. Close does not commit after a failed write.
    if (!handle->empty()) {
        // The close commits the object: a failed commit is the write's failure.
        int closed = CloseObject(*handle);
        // The first failure wins: if the write answers 23, that is returned whatever the close
        // says, while a good write followed by a failed commit returns the commit's code.
        if (rc == kShareOk) rc = closed;
    }
    return rc;
}

// Cached writes are the data chunks, so their flush may wait for the next commit. objFlag has no
// effect here.
int CShareConnector::WriteCachedObject(std::wstring name, const void* data, uint64_t length,
                                       PluginMetaDataMap* metadata, uint64_t objFlag, std::wstring* handle) {
    return WriteWholeObject(name, data, length, metadata, handle, true);
}

int CShareConnector::WriteCachedObject(std::wstring name, const void* data, uint64_t length,
                                       PluginMetaDataMap* metadata, std::wstring* handle) {
    LogAt(3, L"\n writecachedobject called - ");
    return WriteWholeObject(name, data, length, metadata, handle, true);
}

int CShareConnector::UpdateCachedObjectByName(std::wstring name, const void* data, uint64_t length,
                                              PluginMetaDataMap* metadata) {
    LogAt(3, L"\n updatecachedobjectbyname called - ");
    std::wstring handle;
    // An update replaces content that committed metadata may already name, so it goes the plain
    // way and not as a chunk whose flush may wait.
    return WriteObject(std::move(name), data, length, metadata, &handle);
}

int CShareConnector::UpdateCachedObjectByHandle(std::wstring first, std::wstring second, const void* data,
                                                uint64_t length, PluginMetaDataMap* metadata) {
    LogAt(3, L"\n updatecachedobjectbyhandle called - ");
    // second names the object to write; first serves only as the place for the new handle, which
    // is dropped on return.
    return WriteObject(std::move(second), data, length, metadata, &first);
}

// objFlag is ignored, and the overload below does the work.
int CShareConnector::UpdateObject(std::wstring first, std::wstring second, const void* data, uint64_t length,
                                  PluginMetaDataMap* metadata, uint64_t objFlag, std::wstring* handle) {
    return UpdateObject(std::move(first), std::move(second), data, length, metadata, handle);
}

int CShareConnector::UpdateObject(std::wstring first, std::wstring second, const void* data, uint64_t length,
                                  PluginMetaDataMap* metadata, std::wstring* handle) {
    LogAt(3, L"\n updateobject called - ");
    // Only second, the object's name, decides what is written; first is not read.
    return WriteObject(std::move(second), data, length, metadata, handle);
}

int CShareConnector::CreateCachedObject(std::wstring name, std::wstring* handle) {
    LogAt(3, L"\n createcachedobject called - ");
    // The chunk counterpart of CreateObject: the caller writes and closes by handle, and the close
    // may leave the flush waiting.
    return CreateWriteObject(name, handle, true);
}

int CShareConnector::SetObjectMetaData(std::wstring name, PluginMetaDataMap::value_type property) {
    LogAt(3, L"\n setobjectmetadata called - ");
    // Accepted without storing anything: the two properties GetObjectMetaData knows are read from
    // the object's file.
    return kShareOk;
}

// Opens, reads and closes in one call, so the name must not be open already, or the answer is
// kShareAlreadyOpen. The close's result is dropped because a read has nothing to commit.
int CShareConnector::CommonReadObject(const std::wstring& name, void* buffer, uint64_t offset, uint64_t* length) {
    LogAt(3, L"Entering into CommonReadObject function");
    std::wstring handle;
    int rc = OpenObject(name, &handle);
    if (rc != kShareOk) return rc;
    try {
        rc = ReadObject(handle, buffer, offset, length);
    } catch (...) {
        rc = kShareException;
    }
    if (!handle.empty()) CloseObject(handle);
    return rc;
}

int CShareConnector::ReadObjectByName(std::wstring name, void* buffer, uint64_t offset, uint64_t* length,
                                      const std::wstring* properties, int count, PluginMetaDataMap* metadata) {
    LogAt(3, L"\n readobjectbyname with metadata called - <" + name + L"> <" + ToDecimalText(count) + L">");
    return CommonReadObject(name, buffer, offset, length);
}

// A handle is a name, so this takes the same path as reading by name. properties and count choose
// nothing, and metadata is left as it was.
int CShareConnector::ReadObjectByHandle(std::wstring name, void* buffer, uint64_t offset, uint64_t* length,
                                        const std::wstring* properties, int count, PluginMetaDataMap* metadata) {
    LogAt(3, L"\n readobjectbyhandle with metadata called - <" + name + L"> <" + ToDecimalText(count) + L">");
    return CommonReadObject(name, buffer, offset, length);
}

// ---- Metadata and existence ---------------------------------------------------------------

int CShareConnector::GetObjectMetaData(std::wstring name, PluginMetaDataMap* metadata) {
    LogAt(3, L"\n getobjectmetadata (list) called - ");
    PluginValue size, created;
    // Both properties are asked for even if the first fails, and both keys are set in the map.
    // After a failure the caller must go by the return code, since a value may be just the
    // default.
    int rcSize = GetObjectMetaData(name, L"Size", &size);
    int rcCreated = GetObjectMetaData(name, L"CreationTime", &created);
    (*metadata)[L"Size"] = size;
    (*metadata)[L"CreationTime"] = created;
    return rcSize != kShareOk || rcCreated != kShareOk ? kShareException : kShareOk;
}

int CShareConnector::GetObjectMetaData(std::wstring name, std::wstring property, PluginValue* value) {
    LogAt(3, L"\n getobjectmetadata called for <" + property + L">");
    try {
        std::wstring path;
        int rc = ObjectFilePath(name, &path);
        if (rc != kShareOk) return rc;
        uint64_t size = 0;
        FILETIME created{};
        std::wstring file;
        bool found = false;
        // Two tries for the same reason as in OpenObject: a staged file may be renamed into place
        // between the lookup and the query, and the second lookup then gives the object's own
        // name. A waiting delete makes ContentFile false, so the object is not found.
        for (int attempt = 0; attempt < 2 && !found; ++attempt)
            found = ContentFile(name, &file) && GetObjectFileInfo(Beneath(), file, &size, &created);
        if (!found) return kShareException;
        // Property names are compared exactly, including case; anything but these two is
        // kShareUnknownProperty, though only once the file has been found.
        if (property == L"Size") {
            *value = PluginValue{ToDecimalText(static_cast<int64_t>(size)), kPluginValueNumber};
        } else if (property == L"CreationTime") {
            *value = PluginValue{FileTimeToXmlText(created), kPluginValueDateTime};
        } else {
            return kShareUnknownProperty;
        }
        LogAt(3, L"\n GetObjectMetaData <" + name + L"> <" + property + L">  <" + value->text + L">");
        return kShareOk;
    } catch (...) {
        return kShareException;
    }
}

int CShareConnector::IsObjectExist(std::wstring name, int* exists) {
    LogAt(3, L"\n isobjectexist called .. <" + name + L">");
    *exists = 0;
    std::wstring path;
    int rc = ObjectFilePath(name, &path);
    if (rc != kShareOk) return rc;
    std::wstring file;
    if (!ContentFile(name, &file)) return kShareOk;  // waits for its delete
    rc = CheckObjectFile(Beneath(), file);
    // A staged file put in place meanwhile is found under the object's name.
    if (rc == kShareNoObject && file != name) rc = CheckObjectFile(Beneath(), name);
    if (rc == kShareOk) {
        *exists = 1;
        return kShareOk;
    }
    // Absence is an answer and not an error: kShareOk with *exists at 0. Other codes mean the
    // check itself could not be made.
    return rc == kShareNoObject ? kShareOk : rc;
}

// ---- Deleting ---------------------------------------------------------------------------

int CShareConnector::DeleteObject(const std::wstring& name) {
    LogAt(3, L"\n deleteobject called ..");
    try {
        std::wstring path;
        int rc = ObjectFilePath(name, &path);
        if (rc != kShareOk) return rc;
        // While staging is on, the file stays until a flush has made the waiting writes durable.
        // kShareOk then means the delete is queued, and reads already treat the object as missing.
        if (m_pending->Staging()) {
            // What is on the disk may still name the object until the next flush.
            m_pending->StageDelete(Beneath(), name);
            return kShareOk;
        }
        // A staged write that a failed flush kept may still wait for this name. It is dropped
        // first, or the next flush would rename it into place and bring the deleted object back.
        m_pending->Forget(name);
        CDeleteObject object(m_rootPath);
        return object.Delete(name);
    } catch (...) {
        return kShareException;
    }
}

int CShareConnector::DeleteObjectByName(std::wstring name) {
    LogAt(3, L"\n deleteobjectbyname called ..");
    return DeleteObject(name);
}

int CShareConnector::DeleteObjectByHandle(const std::wstring* handles, int count) {
    LogAt(3, L"\n DeleteObjectByHandle with multiple object handles called ..");
    // Stops at the first failure: with three handles and an error on the second, the first is
    // deleted and the third untouched. Missing objects do not stop it, and a count of 0 succeeds.
    for (int i = 0; i < count; ++i) {
        int rc = DeleteObject(handles[i]);
        if (rc != kShareOk) return rc;
    }
    return kShareOk;
}

int CShareConnector::DeleteObjectByHandle(std::wstring handle) {
    LogAt(3, L"\n DeleteObjectByHandle called ..");
    return DeleteObject(handle);
}

int CShareConnector::DeleteCachedObjectByName(std::wstring name) {
    LogAt(3, L"\n DeleteObjectByHandle called ..");
    return DeleteObject(name);
}

// ---- Listing, sizes and account -------------------------------------------------------------

int CShareConnector::GetObjectSubList(std::wstring selection, ObjectSubList** list) {
    LogAt(3, L"\n getobjectsublist called - ");
    try {
        *list = new ObjectSubList();
        // The pattern root\<selection>.dir: a folder part, then a leaf that may
        // carry wildcards; only files match.
        const std::wstring marker = selection + L".dir";
        std::wstring pattern;
        // Checks that the name stays below the root. The list exists already, so the caller has
        // one to free even when this fails.
        int rc = ObjectFilePath(marker, &pattern);
        if (rc != kShareOk) return rc;
        // Either slash separates: a\b* becomes the marker a\b*.dir, with folder a and leaf b*.dir.
        // Without a slash the folder part stays empty and the whole marker is the leaf.
        size_t last = marker.find_last_of(L"\\/");
        std::wstring folder = last == std::wstring::npos ? std::wstring() : marker.substr(0, last);
        std::wstring leaf = last == std::wstring::npos ? marker : marker.substr(last + 1);
        // Wildcards count in the leaf only. A folder part that carries them, or a folder that
        // cannot be listed, gives an empty list and success.
        if (HasWildcards(folder)) return kShareOk;
        std::vector<plat::DirEntry> entries;
        if (Beneath().List(folder, &entries) != ERROR_SUCCESS) return kShareOk;
        for (const auto& e : entries) {
            if (e.info.IsDirectory() || (e.info.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
            if (!MatchesSearchPattern(e.name, leaf)) continue;
            (**list)[e.name] = nullptr;
            LogAt(3, e.name);
        }
        // Objects staged or waiting for their delete are listed as they will be.
        for (const auto& entry : m_pending->StagedIn(folder)) {
            const std::wstring& staged = entry.first;
            const bool written = entry.second;
            if (!MatchesSearchPattern(staged, leaf)) continue;
            // Compared without regard to case, since the name on the disk and the staged one may
            // be spelled differently for the same object.
            auto same = std::find_if((*list)->begin(), (*list)->end(),
                                     [&](const auto& e) { return plat::EqualsNoCase(e.first, staged); });
            // A waiting delete takes a listed name out and a staged write adds one not yet listed.
            // In the other two cases, a staged write over a listed object or a delete of an
            // unlisted one, the list is already right.
            if (!written && same != (*list)->end()) {
                delete same->second;
                (*list)->erase(same);
            } else if (written && same == (*list)->end()) {
                (**list)[staged] = nullptr;
            }
        }
        return kShareOk;
    } catch (...) {
        return kShareException;
    }
}

void CShareConnector::FreeObjectSubListMemory(ObjectSubList* list) {
    LogAt(3, L"\n freeobjectsublistmemory called - ");
    if (!list) return;
    // The list owns its values, so they go before the map. Null values, which GetObjectSubList
    // stores, are harmless to delete.
    for (auto& entry : *list) delete entry.second;
    delete list;
}

int CShareConnector::GetDefaultObjectSizeRange(uint64_t* minimum, uint64_t* defaultSize, uint64_t* maximum) {
    LogAt(3, L"\n GetDefaultObjectSizeRange called ..");
    *minimum = kMinimumObjectSize;
    *defaultSize = kDefaultObjectSize;
    *maximum = kMaximumObjectSize;
    return kShareOk;
}

int CShareConnector::GetAllObjectsSize(uint64_t* total) {
    LogAt(3, L"\n getallobjectsize called - ");
    *total = GetFolderSize(Beneath(), L"", true);
    return kShareOk;
}

// Built from the root alone, so D:\Share gives NTFS_D:\Share for any user, and the name changes
// when Init sets another root.
int CShareConnector::GetUniqueAccountName(std::wstring* name) {
    LogAt(3, L"\n getuniqueaccountname called - ");
    *name = L"NTFS_" + m_rootPath;
    LogAt(3, L"\n unique a/c name : <" + *name + L">");
    return kShareOk;
}

int CShareConnector::GetOwnerName(std::wstring* name) { return GetUniqueAccountName(name); }

int CShareConnector::GetDeleteBatchSize(int* count) {
    *count = kDeleteBatchSize;
    return kShareOk;
}
