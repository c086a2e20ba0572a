// The backup-information cache files (BackupInfoCache.h) on libxml2.

#include "BackupInfoCache.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>
#include <mutex>
#include <new>

#include "Errors.h"
#include "Files.h"
#include "RecoveryCore.h"
#include "Text.h"

namespace {

constexpr const char* kCacheRoot = "BackupInfoCache";
constexpr const char* kRecord = "BackupRecord";

// What libxml2 allocates has to go back through its own free functions, so each kind of object
// gets a deleter for its smart pointer.
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct XmlCharFree {
    void operator()(xmlChar* p) const { xmlFree(p); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// The exports may be entered from several threads, and libxml2 wants its global state set up
// before parsers run side by side. Both LoadCache and CreateBackupInfoCacheFile call this before
// they use the library.
void InitParserOnce() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// ---- Reading ------------------------------------------------------------------------------

DWORD ReadBounded(const std::wstring& path, std::string* bytes) {
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
    if (rc) return rc;
    uint64_t size = 0;
    rc = file->GetSize(&size);
    if (rc) return rc;
    // Tested before the buffer is allocated, so the file's size cannot make this function claim
    // unbounded memory.
    if (size > kMaxBackupInfoCacheFileSize) return ERROR_FILE_TOO_LARGE;
    bytes->assign(static_cast<size_t>(size), '\0');
    size_t done = 0;
    rc = file->ReadAt(0, bytes->data(), bytes->size(), &done);
    if (rc) return rc;
    // The file may have become shorter since its size was asked, so the text is cut to the bytes
    // that really arrived.
    bytes->resize(done);
    return ERROR_SUCCESS;
}

// A cache file never has a document type declaration; it is where entities
// and external subsets would come from, so the parse stops at one.
void RefuseDocumentType(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    // LoadCache puts the address of its refused flag into _private; setting it lets LoadCache tell
    // this stop from an ordinary end of the parse.
    if (ctxt->_private) *static_cast<bool*>(ctxt->_private) = true;
    xmlStopParser(ctxt);
}

// The cache document of path: its root must be <BackupInfoCache>. Layout
// white space is dropped so that a rewrite indents the records afresh.
DWORD LoadCache(const std::wstring& path, DocPtr* out) {
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    std::string bytes;
    DWORD rc = ReadBounded(path, &bytes);
    if (rc) return rc;
    // The parser takes its length as an int, so a larger size would be changed by the cast below.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return ERROR_INVALID_DATA;
    InitParserOnce();
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(
        xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
    if (!ctxt) return ERROR_NOT_ENOUGH_MEMORY;
    // No network access, no messages on the error stream, and no nodes for layout white space.
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS);
    // Set after xmlCtxtUseOptions, which writes these same fields from its options and would undo
    // earlier values.
    ctxt->replaceEntities = 0;
    ctxt->loadsubset = 0;
    ctxt->validate = 0;
    bool refused = false;
    ctxt->_private = &refused;
    // The parser calls this handler when it meets a document type declaration. The handler table
    // belongs to this context, so other parses are not affected.
    ctxt->sax->internalSubset = RefuseDocumentType;
    xmlParseDocument(ctxt.get());
    // Freeing a parser context does not free its document. Taking the tree over here, before the
    // checks, releases a partial one on the error returns too.
    DocPtr doc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    // A tree can exist although the text was malformed or the parse was stopped, so a document
    // pointer alone proves nothing.
    if (!doc || !ctxt->wellFormed || refused) return ERROR_INVALID_DATA;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || xmlStrcmp(root->name, X(kCacheRoot)) != 0) return ERROR_INVALID_DATA;
    *out = std::move(doc);
    return ERROR_SUCCESS;
}

// A null node, a missing attribute and an empty one all give an empty string, so callers cannot
// tell them apart but may pass on the result of a failed search.
std::wstring Attr(const xmlNode* node, const char* name) {
    if (!node) return std::wstring();
    std::unique_ptr<xmlChar, XmlCharFree> value(xmlGetNoNsProp(node, X(name)));
    return value ? plat::FromUtf8(reinterpret_cast<const char*>(value.get())) : std::wstring();
}

bool IsElement(const xmlNode* n, const char* name) {
    return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, X(name)) == 0;
}

// Looks at direct children and takes the first match. A null parent gives null, which lets
// ListBackupInfoCacheFile nest two searches without a test between them.
const xmlNode* FirstChild(const xmlNode* parent, const char* name) {
    for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
        if (IsElement(c, name)) return c;
    return nullptr;
}

// ---- Writing ------------------------------------------------------------------------------

// UTF-8 of a text, every character XML 1.0 cannot carry replaced by U+FFFD.
std::string XmlUtf8(const std::wstring& text) {
    std::wstring clean(text);
    for (wchar_t& c : clean) {
        const auto v = static_cast<uint32_t>(c);
        // Tab, line feed and carriage return are the control characters allowed; 0x7 becomes
        // U+FFFD, as does a lone surrogate such as 0xD800, while 0x1F600 stays. Left in, such a
        // character would make the saved file malformed, and the next LoadCache would reject it.
        const bool ok = (v >= 0x20 && v < 0xD800) || v == 0x9 || v == 0xA || v == 0xD ||
                        (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
        if (!ok) c = static_cast<wchar_t>(0xFFFD);
    }
    return plat::ToUtf8(clean);
}

// Turns a null node into an exception, so the functions that build the tree need no return codes.
// Guarded makes ERROR_NOT_ENOUGH_MEMORY of it, and the part already built is freed with its
// document.
xmlNode* Check(xmlNode* node) {
    if (!node) throw std::bad_alloc();
    return node;
}
// xmlNewProp adds an attribute without looking for one of the same name. Each name must therefore
// be set once per element, as a duplicate makes the file malformed.
void SetAttr(xmlNode* node, const char* name, const std::wstring& value) {
    if (!xmlNewProp(node, X(name), X(XmlUtf8(value).c_str()))) throw std::bad_alloc();
}
void SetAttrNumber(xmlNode* node, const char* name, uint64_t value) {
    if (!xmlNewProp(node, X(name), X(std::to_string(value).c_str()))) throw std::bad_alloc();
}
// Any value other than 0 is written as TRUE, so a 2 does not survive as a number.
void SetAttrFlag(xmlNode* node, const char* name, uint32_t value) {
    if (!xmlNewProp(node, X(name), X(value ? "TRUE" : "FALSE"))) throw std::bad_alloc();
}
xmlNode* AddElement(xmlNode* parent, const char* name) { return Check(xmlNewChild(parent, nullptr, X(name), nullptr)); }
// xmlNewTextChild escapes markup characters in the content, where xmlNewChild would take an
// ampersand for the start of an entity. A name such as "A & B" therefore comes back unchanged.
void AddTextElement(xmlNode* parent, const char* name, const std::wstring& text) {
    Check(xmlNewTextChild(parent, nullptr, X(name), X(XmlUtf8(text).c_str())));
}

// The record as the <BackupInfo> element of a session information file
// (element and attribute names of RecoveryCore.h), below parent.
void AddBackupInfo(xmlNode* parent, const BackupInfoRecord& r) {
    xmlNode* root = AddElement(parent, "BackupInfo");
    SetAttr(root, "Version", r.Version);
    AddTextElement(root, "BackupName", r.BackupName);

    xmlNode* server = AddElement(root, "ServerInfo");
    SetAttr(server, "HostName", r.ServerInfo.HostName);
    SetAttr(server, "CPU", r.ServerInfo.CPU);
    SetAttr(server, "OS", r.ServerInfo.OS);
    SetAttr(server, "BootFirmware", r.ServerInfo.BootFirmware);

    xmlNode* ts = AddElement(root, "TimeStamp");
    AddTextElement(ts, "Date", r.TimeStamp.Date);
    AddTextElement(ts, "Time", r.TimeStamp.Time);
    AddTextElement(ts, "CopyDate", r.TimeStamp.CopyDate);
    AddTextElement(ts, "CopyTime", r.TimeStamp.CopyTime);

    SetAttr(AddElement(root, "BackupStatus"), "Status", r.BackupStatus.Status);

    const BackupInfoItem& d = r.BackupDetail;
    // ListBackupInfoCacheFile finds this element by name and reads ID and SessGuid from it, so a
    // change to these names has to be made there as well.
    xmlNode* detail = AddElement(root, "BackupDetail");
    SetAttr(detail, "ID", d.ID);
    SetAttr(detail, "JobID", d.JobID);
    SetAttr(detail, "SessGuid", d.SessGuid);
    SetAttr(detail, "BackupType", d.BackupType);
    SetAttrFlag(detail, "IsFullMachine", d.IsFullMachine);
    SetAttr(detail, "CompressType", d.CompressType);
    SetAttr(detail, "DataSizeKB", d.DataSizeKB);
    SetAttr(detail, "TransferDataSizeKB", d.TransferDataSizeKB);
    SetAttr(detail, "CatalogSizeB", d.CatalogSizeB);
    SetAttr(detail, "EncryptType", d.EncryptType);
    SetAttr(detail, "EncryptPasswordHash", d.EncryptPasswordHash);
    SetAttrNumber(detail, "TotalRawDataSizeWritten", d.TotalRawDataSizeWritten);
    SetAttr(detail, "BackupDest", d.BackupDest);
    SetAttrNumber(detail, "BMRFlag", d.BMRFlag);
    SetAttrNumber(detail, "BackupSetFlag", d.BackupSetFlag);
    // Root items and then partition items become direct children of BackupDetail, in the order of
    // their lists. An empty list writes no element.
    for (const BackupInfoRootItem& it : d.RootItems) {
        xmlNode* n = AddElement(detail, "RootItem");
        SetAttr(n, "Type", it.Type);
        SetAttr(n, "DisplayName", it.DisplayName);
        SetAttr(n, "MountPoints", it.MountPoints);
        SetAttr(n, "GUID", it.GUID);
        SetAttr(n, "VolumeDataSizeB", it.VolumeDataSizeB);
        SetAttr(n, "SubSessNo", it.SubSessNo);
        SetAttr(n, "CatalogFile", it.CatalogFile);
        SetAttrFlag(n, "IsBootVolume", it.IsBootVolume);
        SetAttrFlag(n, "IsSystemVolume", it.IsSystemVolume);
    }
    for (const BackupInfoPartItem& it : d.PartItems) {
        xmlNode* n = AddElement(detail, "PartItem");
        SetAttrFlag(n, "IsSystemVolume", it.IsSystemVolume);
        SetAttr(n, "DosDeviceName", it.DosDeviceName);
        SetAttr(n, "GUID", it.GUID);
        SetAttr(n, "DiskNo", it.DiskNo);
        SetAttr(n, "DiskSignature", it.DiskSignature);
        SetAttr(n, "Offset", it.Offset);
        SetAttr(n, "Size", it.Size);
    }
}

DWORD Save(xmlDoc* doc, const std::wstring& path) {
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "UTF-8", 1);
    // The dump's buffer is libxml2's; the owner frees it whether or not the write succeeds.
    std::unique_ptr<xmlChar, XmlCharFree> owner(mem);
    if (!mem || size <= 0) return ERROR_NOT_ENOUGH_MEMORY;
    return plat::WriteFileAtomicBytes(path, mem, static_cast<size_t>(size));
}

// Loads the cache at path, lets add append below its root, and rewrites it.
template <class F>
DWORD Append(const std::wstring& path, F&& add) {
    DocPtr doc;
    const DWORD rc = LoadCache(path, &doc);
    if (rc) return rc;
    // add changes the tree in memory. If it throws, Save is not reached and the file keeps its
    // content.
    add(xmlDocGetRootElement(doc.get()));
    return Save(doc.get(), path);
}

// The boundary of every export here: exceptions end as codes, since the function is noexcept and
// one that escaped would end the process. The bad_alloc handler has to stand before the general
// one, or it would never be chosen.
template <class F>
DWORD Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

// Gives records from AddNewBackupRecord2CacheFile and CopyBackupHistory2CacheFile the same form: a
// BackupRecord marked ADD with its subfolder and one BackupInfo below it.
void AddRecordOf(xmlNode* root, const BackupInfoRecord& record, const std::wstring& subfolder) {
    xmlNode* rec = AddElement(root, kRecord);
    SetAttr(rec, "Operation", L"ADD");
    SetAttr(rec, "SubFolder", subfolder);
    AddBackupInfo(rec, record);
}

}  // namespace

// Writes a cache with no records, just the root and its Kind. The exports that add records load an
// existing file, so the cache has to be created before they are used.
extern "C" DWORD CreateBackupInfoCacheFile(const std::wstring& path, DWORD kind) {
    return Guarded([&]() -> DWORD {
        if (path.empty()) return ERROR_INVALID_PARAMETER;
        InitParserOnce();
        DocPtr doc(xmlNewDoc(X("1.0")));
        if (!doc) return ERROR_NOT_ENOUGH_MEMORY;
        xmlNode* root = Check(xmlNewDocNode(doc.get(), nullptr, X(kCacheRoot), nullptr));
        // The root is attached before its attribute is set, so that an exception from there frees
        // it along with the document.
        xmlDocSetRootElement(doc.get(), root);
        SetAttrNumber(root, "Kind", kind);
        return Save(doc.get(), path);
    });
}

extern "C" DWORD AddNewBackupRecord2CacheFile(const std::wstring& cachePath, const BackupInfoRecord& record,
                                              const wchar_t* subfolder) {
    return Guarded([&]() -> DWORD {
        // A null subfolder is written as an empty attribute, not left out.
        const std::wstring sub = subfolder ? subfolder : L"";
        return Append(cachePath, [&](xmlNode* root) { AddRecordOf(root, record, sub); });
    });
}

extern "C" DWORD CopyBackupHistory2CacheFile(const std::wstring& historyFile, const std::wstring& targetPath,
                                             const std::wstring& subfolder) {
    return Guarded([&]() -> DWORD {
        if (historyFile.empty()) return ERROR_INVALID_PARAMETER;
        BackupInfoRecord record;
        // The history is read before the cache is touched, so an unreadable one leaves the cache
        // as it was.
        const DWORD rc = ReadBackupInfoXml(historyFile.c_str(), &record);
        if (rc) return rc;
        return Append(targetPath, [&](xmlNode* root) { AddRecordOf(root, record, subfolder); });
    });
}

// Appends the records of cachePath to the file at transferPath; cachePath itself is not written.
// The target keeps its own Kind, and records are not compared, so merging the same cache twice
// lists them twice.
extern "C" DWORD MergeBackupInfoCacheFile(const std::wstring& cachePath, const std::wstring& transferPath) {
    return Guarded([&]() -> DWORD {
        DocPtr source;
        DWORD rc = LoadCache(cachePath, &source);
        if (rc) return rc;
        DocPtr target;
        rc = LoadCache(transferPath, &target);
        if (rc) return rc;
        xmlNode* targetRoot = xmlDocGetRootElement(target.get());
        for (xmlNode* c = xmlDocGetRootElement(source.get())->children; c; c = c->next) {
            // Anything under the root that is not a BackupRecord is left behind.
            if (!IsElement(c, kRecord)) continue;
            // The record belongs to the source document, so a deep copy owned by the target is
            // made; the 1 takes attributes and all descendants along.
            xmlNode* copy = xmlDocCopyNode(c, target.get(), 1);
            if (!copy) return ERROR_NOT_ENOUGH_MEMORY;
            if (!xmlAddChild(targetRoot, copy)) {
                // Until xmlAddChild succeeds the copy belongs to neither tree and has to be freed
                // by hand.
                xmlFreeNode(copy);
                return ERROR_NOT_ENOUGH_MEMORY;
            }
        }
        return Save(target.get(), transferPath);
    });
}

// A purge record has no BackupInfo below it, so listing it gives an empty BackupId and SessGuid,
// with Number and Value filled.
extern "C" DWORD AddPurgeBackupRecord2CacheFile(const std::wstring& cachePath, const std::wstring& number,
                                                uintptr_t value) {
    return Guarded([&]() -> DWORD {
        return Append(cachePath, [&](xmlNode* root) {
            xmlNode* rec = AddElement(root, kRecord);
            SetAttr(rec, "Operation", L"PURGE");
            SetAttr(rec, "Number", number);
            SetAttrNumber(rec, "Value", value);
        });
    });
}

extern "C" DWORD ListBackupInfoCacheFile(const std::wstring& path, std::vector<BackupInfoCacheEntry>* entries) {
    return Guarded([&]() -> DWORD {
        if (!entries) return ERROR_INVALID_PARAMETER;
        DocPtr doc;
        const DWORD rc = LoadCache(path, &doc);
        if (rc) return rc;
        // Entries collect in a local list, so the caller's vector keeps its old content if a
        // record turns out to be invalid.
        std::vector<BackupInfoCacheEntry> list;
        for (const xmlNode* c = xmlDocGetRootElement(doc.get())->children; c; c = c->next) {
            if (!IsElement(c, kRecord)) continue;
            BackupInfoCacheEntry e;
            e.Operation = Attr(c, "Operation");
            e.SubFolder = Attr(c, "SubFolder");
            const xmlNode* detail = FirstChild(FirstChild(c, "BackupInfo"), "BackupDetail");
            e.BackupId = Attr(detail, "ID");
            e.SessGuid = Attr(detail, "SessGuid");
            e.Number = Attr(c, "Number");
            // The loop does not run for a missing or empty attribute, as in ADD records, and
            // e.Value keeps its default.
            for (wchar_t ch : Attr(c, "Value")) {
                const auto digit = static_cast<uint64_t>(ch - L'0');
                // Tests for overflow before multiplying. After 1844674407370955161 a digit of 5
                // gives exactly UINT64_MAX and passes, while a 6 lowers the limit to
                // 1844674407370955160 and is refused. For a character below '0' digit has wrapped,
                // but the range tests come first and end the check.
                if (ch < L'0' || ch > L'9' || e.Value > (UINT64_MAX - digit) / 10) return ERROR_INVALID_DATA;
                e.Value = e.Value * 10 + digit;
            }
            list.push_back(std::move(e));
        }
        *entries = std::move(list);
        return ERROR_SUCCESS;
    });
}
