// Reading and writing session information files (RecoveryCore.h) on libxml2.

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "Errors.h"
#include "Files.h"
#include "RecoveryCore.h"
#include "Text.h"

namespace {

// Element and attribute names of the file; other readers of the system rely on them.
constexpr const char* kRoot = "BackupInfo";
constexpr const char* kBackupName = "BackupName";
constexpr const char* kServerInfo = "ServerInfo";
constexpr const char* kTimeStamp = "TimeStamp";
constexpr const char* kBackupStatus = "BackupStatus";
constexpr const char* kBackupDetail = "BackupDetail";
constexpr const char* kRootItem = "RootItem";
constexpr const char* kPartItem = "PartItem";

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

void InitParserOnce() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// ---- Reading ------------------------------------------------------------------------------

// The whole file, refused when it is larger than the bound. The size is taken
// from the open file and the read never goes past it, so a file that grows
// meanwhile cannot push more than the bound into memory.
DWORD ReadBounded(const std::wstring& path, std::string* bytes) {
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
    if (rc) return rc;
    uint64_t size = 0;
    rc = file->GetSize(&size);
    if (rc) return rc;
    if (size > kMaxBackupInfoFileSize) return ERROR_FILE_TOO_LARGE;
    bytes->assign(static_cast<size_t>(size), '\0');
    size_t done = 0;
    rc = file->ReadAt(0, bytes->data(), bytes->size(), &done);
    if (rc) return rc;
    bytes->resize(done);
    return ERROR_SUCCESS;
}

// A document type declaration is where entities and external subsets come
// from; an information file never has one, so the parse stops at the first.
void RefuseDocumentType(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    if (ctxt->_private) *static_cast<bool*>(ctxt->_private) = true;
    xmlStopParser(ctxt);
}

// The document, or null when the bytes are not well-formed XML or declare a
// document type. No network, no DTD loading, no entity substitution, and the
// parser's own limits (depth, text size) stay in force (no XML_PARSE_HUGE).
DocPtr ParseSafe(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    InitParserOnce();
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(
        xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
    if (!ctxt) return nullptr;
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ctxt->replaceEntities = 0;
    ctxt->loadsubset = 0;
    ctxt->validate = 0;
    bool refused = false;
    ctxt->_private = &refused;
    ctxt->sax->internalSubset = RefuseDocumentType;
    xmlParseDocument(ctxt.get());
    DocPtr doc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    if (!doc || !ctxt->wellFormed || refused) return nullptr;
    return doc;
}

std::wstring FromXml(const xmlChar* text) {
    return text ? plat::FromUtf8(reinterpret_cast<const char*>(text)) : std::wstring();
}

bool NameIs(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && node->name && xmlStrcmp(node->name, X(name)) == 0;
}

const xmlNode* FirstChild(const xmlNode* parent, const char* name) {
    if (!parent) return nullptr;
    for (const xmlNode* c = parent->children; c; c = c->next)
        if (NameIs(c, name)) return c;
    return nullptr;
}

// The text directly inside an element (its text and CDATA children).
std::wstring ElementText(const xmlNode* node) {
    std::string text;
    if (node)
        for (const xmlNode* c = node->children; c; c = c->next)
            if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
                text += reinterpret_cast<const char*>(c->content);
    return plat::FromUtf8(text);
}

std::wstring Attr(const xmlNode* node, const char* name) {
    if (!node) return std::wstring();
    std::unique_ptr<xmlChar, XmlCharFree> value(xmlGetNoNsProp(node, X(name)));
    return FromXml(value.get());
}

// Decimal text read the way the C library's strtoul reads it: leading white
// space, an optional sign (a minus negates modulo 2^bits), digits up to the
// first other character; a magnitude beyond the range gives the maximum.
uint64_t ParseUnsigned(const std::wstring& text, uint64_t max) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t' || text[i] == L'\r' || text[i] == L'\n')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - L'0');
        if (value > (max - digit) / 10) overflow = true;
        if (!overflow) value = value * 10 + digit;
    }
    if (overflow) return max;
    return negative ? (~value + 1) & max : value;
}

uint32_t AttrU32(const xmlNode* node, const char* name) {
    return static_cast<uint32_t>(ParseUnsigned(Attr(node, name), 0xFFFFFFFFull));
}
uint64_t AttrU64(const xmlNode* node, const char* name) { return ParseUnsigned(Attr(node, name), UINT64_MAX); }
uint32_t AttrFlag(const xmlNode* node, const char* name) { return plat::EqualsNoCase(Attr(node, name), L"TRUE") ? 1 : 0; }

void ReadRootItem(const xmlNode* n, BackupInfoRootItem* item) {
    item->Type = Attr(n, "Type");
    item->DisplayName = Attr(n, "DisplayName");
    item->MountPoints = Attr(n, "MountPoints");
    item->GUID = Attr(n, "GUID");
    item->VolumeDataSizeB = Attr(n, "VolumeDataSizeB");
    item->SubSessNo = Attr(n, "SubSessNo");
    item->CatalogFile = Attr(n, "CatalogFile");
    item->IsBootVolume = AttrFlag(n, "IsBootVolume");
    item->IsSystemVolume = AttrFlag(n, "IsSystemVolume");
}

void ReadPartItem(const xmlNode* n, BackupInfoPartItem* item) {
    item->IsSystemVolume = AttrFlag(n, "IsSystemVolume");
    item->DosDeviceName = Attr(n, "DosDeviceName");
    item->GUID = Attr(n, "GUID");
    item->DiskNo = Attr(n, "DiskNo");
    item->DiskSignature = Attr(n, "DiskSignature");
    item->Offset = Attr(n, "Offset");
    item->Size = Attr(n, "Size");
}

void ReadDetail(const xmlNode* n, BackupInfoItem* d) {
    d->ID = Attr(n, "ID");
    d->JobID = Attr(n, "JobID");
    d->SessGuid = Attr(n, "SessGuid");
    d->BackupType = Attr(n, "BackupType");
    d->IsFullMachine = AttrFlag(n, "IsFullMachine");
    d->CompressType = Attr(n, "CompressType");
    d->DataSizeKB = Attr(n, "DataSizeKB");
    d->TransferDataSizeKB = Attr(n, "TransferDataSizeKB");
    d->CatalogSizeB = Attr(n, "CatalogSizeB");
    d->EncryptType = Attr(n, "EncryptType");
    d->EncryptPasswordHash = Attr(n, "EncryptPasswordHash");
    d->TotalRawDataSizeWritten = AttrU64(n, "TotalRawDataSizeWritten");
    d->BackupDest = Attr(n, "BackupDest");
    d->BMRFlag = AttrU32(n, "BMRFlag");
    d->BackupSetFlag = AttrU32(n, "BackupSetFlag");
    if (!n) return;
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (NameIs(c, kRootItem)) {
            d->RootItems.emplace_back();
            ReadRootItem(c, &d->RootItems.back());
        } else if (NameIs(c, kPartItem)) {
            d->PartItems.emplace_back();
            ReadPartItem(c, &d->PartItems.back());
        }
    }
}

// Missing parts leave their fields as a new record has them, except the
// numbers the file form defines as 0 when absent.
void ReadRecord(const xmlNode* root, BackupInfoRecord* r) {
    r->Version = Attr(root, "Version");
    r->BackupName = ElementText(FirstChild(root, kBackupName));
    const xmlNode* server = FirstChild(root, kServerInfo);
    r->ServerInfo.HostName = Attr(server, "HostName");
    r->ServerInfo.CPU = Attr(server, "CPU");
    r->ServerInfo.OS = Attr(server, "OS");
    r->ServerInfo.BootFirmware = Attr(server, "BootFirmware");
    const xmlNode* ts = FirstChild(root, kTimeStamp);
    r->TimeStamp.Date = ElementText(FirstChild(ts, "Date"));
    r->TimeStamp.Time = ElementText(FirstChild(ts, "Time"));
    r->TimeStamp.CopyDate = ElementText(FirstChild(ts, "CopyDate"));
    r->TimeStamp.CopyTime = ElementText(FirstChild(ts, "CopyTime"));
    r->BackupStatus.Status = Attr(FirstChild(root, kBackupStatus), "Status");
    ReadDetail(FirstChild(root, kBackupDetail), &r->BackupDetail);
}

// ---- Writing ------------------------------------------------------------------------------

// UTF-8 of a text, with every character XML 1.0 cannot carry (C0 controls
// other than TAB, LF and CR, U+FFFE, U+FFFF, surrogates, values beyond
// U+10FFFF) replaced by U+FFFD, so the file stays well-formed.
std::string XmlUtf8(const std::wstring& text) {
    std::wstring clean(text);
    for (wchar_t& c : clean) {
        const auto v = static_cast<uint32_t>(c);
        const bool ok = (v >= 0x20 && v < 0xD800) || v == 0x9 || v == 0xA || v == 0xD ||
                        (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
        if (!ok) c = static_cast<wchar_t>(0xFFFD);
    }
    return plat::ToUtf8(clean);
}

// libxml2 reports allocation failures by null results; each is turned into
// std::bad_alloc so that the writer has one failure path.
xmlNode* Check(xmlNode* node) {
    if (!node) throw std::bad_alloc();
    return node;
}

void SetAttr(xmlNode* node, const char* name, const std::wstring& value) {
    if (!xmlNewProp(node, X(name), X(XmlUtf8(value).c_str()))) throw std::bad_alloc();
}
void SetAttrNumber(xmlNode* node, const char* name, uint64_t value) {
    if (!xmlNewProp(node, X(name), X(std::to_string(value).c_str()))) throw std::bad_alloc();
}
void SetAttrFlag(xmlNode* node, const char* name, uint32_t value) {
    if (!xmlNewProp(node, X(name), X(value ? "TRUE" : "FALSE"))) throw std::bad_alloc();
}
xmlNode* AddElement(xmlNode* parent, const char* name) { return Check(xmlNewChild(parent, nullptr, X(name), nullptr)); }
// xmlNewTextChild escapes the text itself.
void AddTextElement(xmlNode* parent, const char* name, const std::wstring& text) {
    Check(xmlNewTextChild(parent, nullptr, X(name), X(XmlUtf8(text).c_str())));
}

DocPtr BuildDocument(const BackupInfoRecord& r) {
    DocPtr doc(xmlNewDoc(X("1.0")));
    if (!doc) throw std::bad_alloc();
    xmlNode* root = Check(xmlNewDocNode(doc.get(), nullptr, X(kRoot), nullptr));
    xmlDocSetRootElement(doc.get(), root);
    SetAttr(root, "Version", r.Version);
    AddTextElement(root, kBackupName, r.BackupName);

    xmlNode* server = AddElement(root, kServerInfo);
    SetAttr(server, "HostName", r.ServerInfo.HostName);
    SetAttr(server, "CPU", r.ServerInfo.CPU);
    SetAttr(server, "OS", r.ServerInfo.OS);
    SetAttr(server, "BootFirmware", r.ServerInfo.BootFirmware);

    xmlNode* ts = AddElement(root, kTimeStamp);
    AddTextElement(ts, "Date", r.TimeStamp.Date);
    AddTextElement(ts, "Time", r.TimeStamp.Time);
    AddTextElement(ts, "CopyDate", r.TimeStamp.CopyDate);
    AddTextElement(ts, "CopyTime", r.TimeStamp.CopyTime);

    SetAttr(AddElement(root, kBackupStatus), "Status", r.BackupStatus.Status);

    const BackupInfoItem& d = r.BackupDetail;
    xmlNode* detail = AddElement(root, kBackupDetail);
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
    for (const BackupInfoRootItem& it : d.RootItems) {
        xmlNode* n = AddElement(detail, kRootItem);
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
        xmlNode* n = AddElement(detail, kPartItem);
        SetAttrFlag(n, "IsSystemVolume", it.IsSystemVolume);
        SetAttr(n, "DosDeviceName", it.DosDeviceName);
        SetAttr(n, "GUID", it.GUID);
        SetAttr(n, "DiskNo", it.DiskNo);
        SetAttr(n, "DiskSignature", it.DiskSignature);
        SetAttr(n, "Offset", it.Offset);
        SetAttr(n, "Size", it.Size);
    }
    return doc;
}

std::string Serialize(xmlDoc* doc) {
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "UTF-8", 1);
    std::unique_ptr<xmlChar, XmlCharFree> owner(mem);
    if (!mem || size <= 0) throw std::bad_alloc();
    return std::string(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
}

}  // namespace

extern "C" DWORD ReadBackupInfoXml(const wchar_t* path, BackupInfoRecord* record) {
    if (!path || !*path || !record) return ERROR_INVALID_PARAMETER;
    try {
        std::string bytes;
        DWORD rc = ReadBounded(path, &bytes);
        if (rc) return rc;
        DocPtr doc = ParseSafe(bytes);
        if (!doc) return ERROR_INVALID_DATA;
        const xmlNode* root = xmlDocGetRootElement(doc.get());
        if (!NameIs(root, kRoot)) return ERROR_INVALID_DATA;
        BackupInfoRecord read;
        read.BackupDetail.BMRFlag = 0;  // absent in the file means 0
        ReadRecord(root, &read);
        // Fields the file does not carry keep the caller's values.
        read.ServerInfo.Extra = record->ServerInfo.Extra;
        read.BackupStatus.StatusNo = record->BackupStatus.StatusNo;
        *record = std::move(read);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_INVALID_DATA;
    }
}

extern "C" DWORD WriteBackupInfoXml(const BackupInfoRecord* record, const wchar_t* path) {
    if (!record || !path || !*path) return ERROR_INVALID_PARAMETER;
    try {
        InitParserOnce();
        DocPtr doc = BuildDocument(*record);
        const std::string bytes = Serialize(doc.get());
        return plat::WriteFileAtomic(path, bytes);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}
