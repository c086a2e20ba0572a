/*
 * Turns registered writer metadata documents into objects that callers can examine by index.
 * ParseWriterDocument is the one path from bytes to a WriterDocument:
 * CreateVssExamineWriterMetadata runs it on a given text, and GatherWriterMetadata runs it on the
 * .xml files of the documents folder. A gathering starts with InitializeForBackup, may be narrowed
 * by EnableWriterClasses, and fills writers_, which the count and index getters then read. What
 * those getters create holds copies, so it stays usable after its source is gone. Getters check
 * their output pointers first and report misuse by HRESULT.
 */
#include "WriterMetadata.h"

#include <algorithm>
#include <cwchar>

#include "DataRoot.h"
#include "Errors.h"
#include "Files.h"
#include "Guid.h"
#include "Text.h"
#include "Xml.h"

#pragma GCC visibility pop

namespace plat::vss {

namespace {

// Case is ignored for "yes", while an absent attribute reads as empty text and so gives false.
// Other spellings, "true" among them, also give false.
bool ReadRecursive(const xmlNode* node) {
    const std::wstring value = xml::GetAttribute(node, "recursive");
    return EqualsNoCase(value, L"yes") || value == L"1";
}

WriterFile ReadFile(const xmlNode* node) {
    return {xml::GetAttribute(node, "path"), xml::GetAttribute(node, "filespec"), ReadRecursive(node)};
}

// An absent or unknown text maps to the undefined value and does not refuse the document; SourceOf
// treats the data source the same way.
VSS_USAGE_TYPE UsageOf(const std::wstring& text) {
    if (EqualsNoCase(text, L"BOOTABLE_SYSTEM_STATE")) return VSS_UT_BOOTABLESYSTEMSTATE;
    if (EqualsNoCase(text, L"SYSTEM_SERVICE")) return VSS_UT_SYSTEMSERVICE;
    if (EqualsNoCase(text, L"USER_DATA")) return VSS_UT_USERDATA;
    if (EqualsNoCase(text, L"OTHER")) return VSS_UT_OTHER;
    return VSS_UT_UNDEFINED;
}

VSS_SOURCE_TYPE SourceOf(const std::wstring& text) {
    if (EqualsNoCase(text, L"TRANSACTION_DB")) return VSS_ST_TRANSACTEDDB;
    if (EqualsNoCase(text, L"NONTRANSACTION_DB")) return VSS_ST_NONTRANSACTEDDB;
    if (EqualsNoCase(text, L"OTHER")) return VSS_ST_OTHER;
    return VSS_ST_UNDEFINED;
}

// Shared by the three file getters of a component. The caller's old object is released before the
// index is checked, so after VSS_E_OBJECT_NOT_FOUND the pointer is empty. With two files, indexes
// 0 and 1 succeed and 2 is not found.
HRESULT FileAt(const std::vector<WriterFile>& files, uint32_t index, std::unique_ptr<VssWMFiledesc>* out) {
    if (!out) return E_INVALIDARG;
    out->reset();
    if (index >= files.size()) return VSS_E_OBJECT_NOT_FOUND;
    *out = std::make_unique<VssWMFiledesc>(files[index]);
    return S_OK;
}

}  // namespace

std::string WriterDocumentsFolder() { return DataRoot() + "/VssWriters"; }

// The output is reset before anything is checked, so a refused document never leaves the caller's
// earlier contents in place. Use *out only on success, since later checks can fail after filling
// has begun.
HRESULT ParseWriterDocument(const std::string& bytes, WriterDocument* out) {
    if (!out) return E_INVALIDARG;
    *out = WriterDocument();
    // Checked before the parser starts, because callers may pass bytes that never went through
    // ReadBounded.
    if (bytes.size() > kMaxWriterDocumentSize) return VSS_E_INVALID_XML_DOCUMENT;
    xml::InitParser();
    xml::SafeParser parser;
    xml::DocPtr doc;
    if (parser.Parse(bytes, xml::ParseSettings{}, &doc) != xml::ParseResult::kDocument)
        return VSS_E_INVALID_XML_DOCUMENT;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!xml::IsElement(root, "WRITER_METADATA")) return VSS_E_INVALID_XML_DOCUMENT;
    const xmlNode* identity = xml::FirstChildElement(root, "IDENTIFICATION");
    if (!identity || !ParseGuid(xml::GetAttribute(identity, "writerId"), &out->writerId, GuidBraces::kBraced))
        return VSS_E_INVALID_XML_DOCUMENT;
    // The result is ignored on purpose of leniency: only the writer id is required, and a document
    // with an unusable instance id is still accepted.
    ParseGuid(xml::GetAttribute(identity, "instanceId"), &out->instanceId, GuidBraces::kBraced);  // zero when absent
    out->writerName = xml::GetAttribute(identity, "friendlyName");
    out->instanceName = xml::GetAttribute(identity, "instanceName");
    out->usage = UsageOf(xml::GetAttribute(identity, "usage"));
    out->source = SourceOf(xml::GetAttribute(identity, "dataSource"));

    // Only direct children of the root are looked at, and unknown elements are passed over. Lists
    // keep document order, which fixes the indexes callers use later. Several BACKUP_LOCATIONS
    // elements add their components to the same list.
    for (const xmlNode* n = root->children; n; n = n->next) {
        if (xml::IsElement(n, "INCLUDE_FILES")) out->includeFiles.push_back(ReadFile(n));
        if (xml::IsElement(n, "EXCLUDE_FILES")) out->excludeFiles.push_back(ReadFile(n));
        if (!xml::IsElement(n, "BACKUP_LOCATIONS")) continue;
        for (const xmlNode* c = n->children; c; c = c->next) {
            const bool database = xml::IsElement(c, "DATABASE");
            if (!database && !xml::IsElement(c, "FILE_GROUP")) continue;
            WriterComponent component;
            component.info.type = database ? VSS_CT_DATABASE : VSS_CT_FILEGROUP;
            component.info.bstrLogicalPath = xml::GetAttribute(c, "logicalPath");
            component.info.bstrComponentName = xml::GetAttribute(c, "componentName");
            component.info.bstrCaption = xml::GetAttribute(c, "caption");
            // The three list elements are accepted under either component kind; the kind only sets
            // info.type.
            for (const xmlNode* f = c->children; f; f = f->next) {
                if (xml::IsElement(f, "FILE_LIST")) component.files.push_back(ReadFile(f));
                if (xml::IsElement(f, "DATABASE_FILES")) component.databaseFiles.push_back(ReadFile(f));
                if (xml::IsElement(f, "DATABASE_LOGFILES")) component.databaseLogFiles.push_back(ReadFile(f));
            }
            // These counts are the upper bounds for the indexes of GetFile, GetDatabaseFile and
            // GetDatabaseLogFile, so they must be taken after the lists are complete. A DATABASE
            // with one DATABASE_FILES and one DATABASE_LOGFILES gives cFileCount 0, cDatabases 1
            // and cLogFiles 1.
            component.info.cFileCount = static_cast<uint32_t>(component.files.size());
            component.info.cDatabases = static_cast<uint32_t>(component.databaseFiles.size());
            component.info.cLogFiles = static_cast<uint32_t>(component.databaseLogFiles.size());
            out->components.push_back(std::move(component));
        }
    }
    return S_OK;
}

// ---- Examination ----------------------------------------------------------------------------------

HRESULT VssWMFiledesc::GetPath(std::wstring* path) const {
    if (!path) return E_INVALIDARG;
    *path = file_.path;
    return S_OK;
}

HRESULT VssWMFiledesc::GetFilespec(std::wstring* filespec) const {
    if (!filespec) return E_INVALIDARG;
    *filespec = file_.filespec;
    return S_OK;
}

HRESULT VssWMFiledesc::GetRecursive(bool* recursive) const {
    if (!recursive) return E_INVALIDARG;
    *recursive = file_.recursive;
    return S_OK;
}

// Hands out a pointer into this object, not a copy; the caller must not delete it.
HRESULT VssWMComponent::GetComponentInfo(const VSSCOMPONENTINFO** info) {
    if (!info) return E_INVALIDARG;
    *info = &component_.info;
    return S_OK;
}

// Nothing is released, since the information belongs to the component. Null and the pointer from
// GetComponentInfo are accepted; a pointer from another component gives E_INVALIDARG.
HRESULT VssWMComponent::FreeComponentInfo(const VSSCOMPONENTINFO* info) {
    return info == &component_.info || !info ? S_OK : E_INVALIDARG;
}

HRESULT VssWMComponent::GetFile(uint32_t index, std::unique_ptr<VssWMFiledesc>* file) const {
    return FileAt(component_.files, index, file);
}
HRESULT VssWMComponent::GetDatabaseFile(uint32_t index, std::unique_ptr<VssWMFiledesc>* file) const {
    return FileAt(component_.databaseFiles, index, file);
}
HRESULT VssWMComponent::GetDatabaseLogFile(uint32_t index, std::unique_ptr<VssWMFiledesc>* file) const {
    return FileAt(component_.databaseLogFiles, index, file);
}

HRESULT VssExamineWriterMetadata::GetIdentity(VSS_ID* instanceId, VSS_ID* writerId, std::wstring* writerName,
                                              VSS_USAGE_TYPE* usage, VSS_SOURCE_TYPE* source) const {
    // GetIdentityEx insists on every output, so the instance name goes to a local that is thrown
    // away.
    std::wstring instanceName;
    return GetIdentityEx(instanceId, writerId, writerName, &instanceName, usage, source);
}

HRESULT VssExamineWriterMetadata::GetIdentityEx(VSS_ID* instanceId, VSS_ID* writerId, std::wstring* writerName,
                                                std::wstring* instanceName, VSS_USAGE_TYPE* usage,
                                                VSS_SOURCE_TYPE* source) const {
    // All outputs are checked before the first is written, so a failed call changes none of them.
    if (!instanceId || !writerId || !writerName || !instanceName || !usage || !source) return E_INVALIDARG;
    *instanceId = document_.instanceId;
    *writerId = document_.writerId;
    *writerName = document_.writerName;
    *instanceName = document_.instanceName;
    *usage = document_.usage;
    *source = document_.source;
    return S_OK;
}

HRESULT VssExamineWriterMetadata::GetFileCounts(uint32_t* includeFiles, uint32_t* excludeFiles,
                                                uint32_t* components) const {
    if (!includeFiles || !excludeFiles || !components) return E_INVALIDARG;
    *includeFiles = static_cast<uint32_t>(document_.includeFiles.size());
    *excludeFiles = static_cast<uint32_t>(document_.excludeFiles.size());
    *components = static_cast<uint32_t>(document_.components.size());
    return S_OK;
}

// The component is copied with its file lists, so it may outlive this object.
HRESULT VssExamineWriterMetadata::GetComponent(uint32_t index, std::unique_ptr<VssWMComponent>* component) const {
    if (!component) return E_INVALIDARG;
    component->reset();
    if (index >= document_.components.size()) return VSS_E_OBJECT_NOT_FOUND;
    *component = std::make_unique<VssWMComponent>(document_.components[index]);
    return S_OK;
}

HRESULT VssExamineWriterMetadata::SaveAsXML(std::wstring* xml) const {
    if (!xml) return E_INVALIDARG;
    *xml = xml_;
    return S_OK;
}

HRESULT CreateVssExamineWriterMetadata(const std::wstring& xml, std::unique_ptr<VssExamineWriterMetadata>* out) {
    if (!out) return E_INVALIDARG;
    out->reset();
    // This counts characters, a cheap early refusal before conversion. ParseWriterDocument applies
    // the same bound to the UTF-8 bytes, which can be more: 10 million two-byte characters pass
    // here but make 20 million bytes, over the 16777216 allowed.
    if (xml.size() > kMaxWriterDocumentSize) return VSS_E_INVALID_XML_DOCUMENT;
    WriterDocument document;
    // The original text is kept beside the parsed document because SaveAsXML returns it as given
    // instead of rebuilding it.
    if (const HRESULT hr = ParseWriterDocument(ToUtf8(xml), &document); FAILED(hr)) return hr;
    *out = std::make_unique<VssExamineWriterMetadata>(std::move(document), xml);
    return S_OK;
}

// ---- Gathering ------------------------------------------------------------------------------------

HRESULT VssAsync::Wait(uint32_t) const { return S_OK; }

// The return value only tells whether the query worked; the outcome of the gathering is in
// *status. The second parameter is left unwritten.
HRESULT VssAsync::QueryStatus(HRESULT* status, int*) const {
    if (!status) return E_INVALIDARG;
    *status = status_;
    return S_OK;
}

HRESULT VssBackupComponents::InitializeForBackup() {
    initialized_ = true;
    return S_OK;
}

// Only the call order is checked; the arguments are neither stored nor used by the gathering.
HRESULT VssBackupComponents::SetBackupState(bool, bool, VSS_BACKUP_TYPE, bool) {
    return initialized_ ? S_OK : VSS_E_BAD_STATE;
}

// Calls add up, and a class given twice does no harm because the list is only searched. Writers
// already gathered are not filtered again.
HRESULT VssBackupComponents::EnableWriterClasses(const VSS_ID* classes, uint32_t count) {
    if (!classes || count == 0) return E_INVALIDARG;
    enabled_.insert(enabled_.end(), classes, classes + count);
    return S_OK;
}

HRESULT VssBackupComponents::GatherWriterMetadata(std::unique_ptr<VssAsync>* async) {
    if (!async) return E_INVALIDARG;
    async->reset();
    if (!initialized_) return VSS_E_BAD_STATE;
    // Each gathering replaces the last one, so indexes from an earlier gathering no longer apply.
    writers_.clear();
    const std::wstring folder = FromUtf8(WriterDocumentsFolder());
    std::vector<DirEntry> entries;
    const DWORD rc = Fs().List(folder, &entries);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {  // nothing registered
        *async = std::make_unique<VssAsync>(S_OK);
        return S_OK;
    }
    // The call itself succeeds; the folder's failure reaches the caller only through QueryStatus,
    // with no writers listed.
    if (rc) {
        *async = std::make_unique<VssAsync>(VSS_E_UNEXPECTED);
        return S_OK;
    }
    // Sorting makes the indexes independent of the order in which the folder is listed. The
    // comparison is case-sensitive, so "B.xml" comes before "a.xml".
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (const DirEntry& e : entries) {
        // The length test comes before substr so that size() - 4 cannot wrap around. It also
        // demands a name before the extension: "a.xml" has 5 characters and passes, ".xml" has 4
        // and is skipped.
        if (e.info.IsDirectory() || e.name.size() < 5 || !EqualsNoCase(e.name.substr(e.name.size() - 4), L".xml"))
            continue;
        std::string bytes;
        // An unreadable or oversized file is skipped, so one bad document does not stop the others
        // from being gathered.
        if (xml::ReadBounded(JoinPath(folder, e.name), kMaxWriterDocumentSize, &bytes) != 0) continue;
        WriterDocument document;
        if (FAILED(ParseWriterDocument(bytes, &document))) continue;  // a writer that did not answer
        // With no enabled classes, every writer passes.
        if (!enabled_.empty() && std::find(enabled_.begin(), enabled_.end(), document.writerId) == enabled_.end())
            continue;
        // The text is stored for SaveAsXML, so bytes that parsed but do not convert strictly from
        // UTF-8 drop the writer.
        std::wstring text;
        if (!FromUtf8Strict(bytes, &text)) continue;
        writers_.emplace_back(std::move(document), std::move(text));
    }
    *async = std::make_unique<VssAsync>(S_OK);
    return S_OK;
}

HRESULT VssBackupComponents::GetWriterMetadataCount(uint32_t* count) const {
    if (!count) return E_INVALIDARG;
    *count = static_cast<uint32_t>(writers_.size());
    return S_OK;
}

// *instanceId is written only when the index is valid. Both the document and its text are copied,
// so the result survives a later gathering.
HRESULT VssBackupComponents::GetWriterMetadata(uint32_t index, VSS_ID* instanceId,
                                               std::unique_ptr<VssExamineWriterMetadata>* out) const {
    if (!instanceId || !out) return E_INVALIDARG;
    out->reset();
    if (index >= writers_.size()) return VSS_E_OBJECT_NOT_FOUND;
    *instanceId = writers_[index].first.instanceId;
    *out = std::make_unique<VssExamineWriterMetadata>(writers_[index].first, writers_[index].second);
    return S_OK;
}

HRESULT CreateVssBackupComponents(std::unique_ptr<VssBackupComponents>* out) {
    if (!out) return E_INVALIDARG;
    *out = std::make_unique<VssBackupComponents>();
    return S_OK;
}

}  // namespace plat::vss
