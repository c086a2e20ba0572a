// The writer metadata of application writers (the gathering and examination
// side of the volume shadow copy service): applications register one writer
// metadata document each, as a file "<name>.xml" in the data root's
// "VssWriters" folder; a gathering reads every registered document, and an
// examination parses one document's identity, file lists and components.
//
// A document (UTF-8):
//   <WRITER_METADATA version="1.1">
//     <IDENTIFICATION writerId="{GUID}" instanceId="{GUID}" friendlyName="..."
//                     instanceName="..." usage="USER_DATA" dataSource="TRANSACTION_DB"/>
//     <INCLUDE_FILES path="..." filespec="..." recursive="no"/>   (any number)
//     <EXCLUDE_FILES path="..." filespec="..." recursive="yes"/>  (any number)
//     <BACKUP_LOCATIONS>
//       <DATABASE logicalPath="HOST\SQL2008" componentName="Sales" caption="Sales">
//         <DATABASE_FILES path="D:\Data" filespec="Sales.mdf"/>
//         <DATABASE_LOGFILES path="C:\Logs" filespec="Sales_log.ldf"/>
//       </DATABASE>
//       <FILE_GROUP logicalPath="..." componentName="..." caption="...">
//         <FILE_LIST path="..." filespec="*.*" recursive="yes"/>
//       </FILE_GROUP>
//     </BACKUP_LOCATIONS>
//   </WRITER_METADATA>
// Absent attributes read as empty texts; recursive is true for "yes" or "1".
//
// Documents are outside input: each is read with a size bound
// (kMaxWriterDocumentSize), parsed without network access, DTD or entity
// expansion (a document type declaration refuses the document), and a
// document that is refused counts as a writer that did not answer.
//
// REQUIRES: one thread at a time per object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "WinTypes.h"

constexpr HRESULT VSS_E_BAD_STATE = static_cast<HRESULT>(0x80042301u);
constexpr HRESULT VSS_E_UNEXPECTED = static_cast<HRESULT>(0x80042302u);
constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x80042308u);
constexpr HRESULT VSS_E_INVALID_XML_DOCUMENT = static_cast<HRESULT>(0x80042311u);

namespace plat::vss {

using VSS_ID = GUID;

constexpr uint64_t kMaxWriterDocumentSize = 16ull << 20;

enum VSS_BACKUP_TYPE { VSS_BT_UNDEFINED = 0, VSS_BT_FULL = 1, VSS_BT_INCREMENTAL = 2 };
enum VSS_USAGE_TYPE {
    VSS_UT_UNDEFINED = 0,
    VSS_UT_BOOTABLESYSTEMSTATE,
    VSS_UT_SYSTEMSERVICE,
    VSS_UT_USERDATA,
    VSS_UT_OTHER
};
enum VSS_SOURCE_TYPE { VSS_ST_UNDEFINED = 0, VSS_ST_TRANSACTEDDB, VSS_ST_NONTRANSACTEDDB, VSS_ST_OTHER };
enum VSS_COMPONENT_TYPE { VSS_CT_UNDEFINED = 0, VSS_CT_DATABASE, VSS_CT_FILEGROUP };

// The folder where applications register their documents (a host path).
std::string WriterDocumentsFolder();

struct WriterFile {
    std::wstring path;
    std::wstring filespec;
    bool recursive = false;
};

struct VSSCOMPONENTINFO {
    VSS_COMPONENT_TYPE type = VSS_CT_UNDEFINED;
    std::wstring bstrLogicalPath;
    std::wstring bstrComponentName;
    std::wstring bstrCaption;
    uint32_t cFileCount = 0;
    uint32_t cDatabases = 0;
    uint32_t cLogFiles = 0;
};

struct WriterComponent {
    VSSCOMPONENTINFO info;
    std::vector<WriterFile> files, databaseFiles, databaseLogFiles;
};

// What one document says.
struct WriterDocument {
    VSS_ID writerId{};
    VSS_ID instanceId{};
    std::wstring writerName;
    std::wstring instanceName;
    VSS_USAGE_TYPE usage = VSS_UT_UNDEFINED;
    VSS_SOURCE_TYPE source = VSS_ST_UNDEFINED;
    std::vector<WriterFile> includeFiles, excludeFiles;
    std::vector<WriterComponent> components;
};

// Parses a document's UTF-8 bytes. S_OK, or VSS_E_INVALID_XML_DOCUMENT for
// bytes over the bound, a document that is not well-formed, has a document
// type declaration or lacks WRITER_METADATA/IDENTIFICATION with a writer id.
HRESULT ParseWriterDocument(const std::string& bytes, WriterDocument* out);

class VssWMFiledesc {
public:
    explicit VssWMFiledesc(WriterFile file) : file_(std::move(file)) {}
    HRESULT GetPath(std::wstring* path) const;
    HRESULT GetFilespec(std::wstring* filespec) const;
    HRESULT GetRecursive(bool* recursive) const;

private:
    WriterFile file_;
};

class VssWMComponent {
public:
    explicit VssWMComponent(WriterComponent component) : component_(std::move(component)) {}
    // The component's information, valid until FreeComponentInfo or the
    // component's end.
    HRESULT GetComponentInfo(const VSSCOMPONENTINFO** info);
    HRESULT FreeComponentInfo(const VSSCOMPONENTINFO* info);
    // VSS_E_OBJECT_NOT_FOUND for an index at or beyond the count.
    HRESULT GetFile(uint32_t index, std::unique_ptr<VssWMFiledesc>* file) const;
    HRESULT GetDatabaseFile(uint32_t index, std::unique_ptr<VssWMFiledesc>* file) const;
    HRESULT GetDatabaseLogFile(uint32_t index, std::unique_ptr<VssWMFiledesc>* file) const;

private:
    WriterComponent component_;
};

class VssExamineWriterMetadata {
public:
    VssExamineWriterMetadata(WriterDocument document, std::wstring xml)
        : document_(std::move(document)), xml_(std::move(xml)) {}
    HRESULT GetIdentity(VSS_ID* instanceId, VSS_ID* writerId, std::wstring* writerName, VSS_USAGE_TYPE* usage,
                        VSS_SOURCE_TYPE* source) const;
    HRESULT GetIdentityEx(VSS_ID* instanceId, VSS_ID* writerId, std::wstring* writerName, std::wstring* instanceName,
                          VSS_USAGE_TYPE* usage, VSS_SOURCE_TYPE* source) const;
    HRESULT GetFileCounts(uint32_t* includeFiles, uint32_t* excludeFiles, uint32_t* components) const;
    HRESULT GetComponent(uint32_t index, std::unique_ptr<VssWMComponent>* component) const;
    // The document as text.
    HRESULT SaveAsXML(std::wstring* xml) const;

private:
    WriterDocument document_;
    std::wstring xml_;
};

// Examines one document given as text. S_OK, E_INVALIDARG for a missing
// output, or VSS_E_INVALID_XML_DOCUMENT (ParseWriterDocument).
HRESULT CreateVssExamineWriterMetadata(const std::wstring& xml, std::unique_ptr<VssExamineWriterMetadata>* out);

// The gathering's asynchronous operation: it has run when handed out.
class VssAsync {
public:
    explicit VssAsync(HRESULT status) : status_(status) {}
    HRESULT Wait(uint32_t timeoutMs = 0xFFFFFFFFu) const;
    // *status: the gathering's own result.
    HRESULT QueryStatus(HRESULT* status, int* reserved) const;

private:
    HRESULT status_;
};

class VssBackupComponents {
public:
    HRESULT InitializeForBackup();
    HRESULT SetBackupState(bool selectComponents, bool backupBootableSystemState, VSS_BACKUP_TYPE type,
                           bool partialFileSupport);
    // Limits the gathering to these writer classes (called before it).
    HRESULT EnableWriterClasses(const VSS_ID* classes, uint32_t count);
    // Reads every registered document, in the order of their file names. The
    // operation's status is VSS_E_UNEXPECTED when the folder cannot be read.
    // VSS_E_BAD_STATE before InitializeForBackup.
    HRESULT GatherWriterMetadata(std::unique_ptr<VssAsync>* async);
    HRESULT GetWriterMetadataCount(uint32_t* count) const;
    // VSS_E_OBJECT_NOT_FOUND for an index at or beyond the count.
    HRESULT GetWriterMetadata(uint32_t index, VSS_ID* instanceId, std::unique_ptr<VssExamineWriterMetadata>* out) const;

private:
    bool initialized_ = false;
    std::vector<VSS_ID> enabled_;
    std::vector<std::pair<WriterDocument, std::wstring>> writers_;
};

HRESULT CreateVssBackupComponents(std::unique_ptr<VssBackupComponents>* out);

}  // namespace plat::vss
