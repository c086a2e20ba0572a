// Reading and writing session information files (RecoveryCore.h) on libxml2.

#include <memory>
#include <new>
#include <string>

#include "BackupInfoXmlTree.h"
#include "DbFileXml.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "RecoveryCore.h"
#include "Text.h"

#pragma GCC visibility pop

using recovery_core::kBackupDetailElement;
using recovery_core::kBackupInfoElement;

namespace {

using plat::xml::AddAttribute;
using plat::xml::AddElement;
using plat::xml::AddNumberAttribute;
using plat::xml::AddTextElement;
using plat::xml::DocPtr;
using plat::xml::FirstChildElement;
using plat::xml::GetAttribute;
using plat::xml::IsElement;
using plat::xml::X;

// Element names of the file; other readers of the system rely on them.
constexpr const char* kBackupName = "BackupName";
constexpr const char* kServerInfo = "ServerInfo";
constexpr const char* kTimeStamp = "TimeStamp";
constexpr const char* kBackupStatus = "BackupStatus";
constexpr const char* kRootItem = "RootItem";
constexpr const char* kPartItem = "PartItem";

// ---- Reading ------------------------------------------------------------------------------

// The text directly inside an element (its text and CDATA children).
std::wstring ElementText(const xmlNode* node) {
    std::string text;
    if (node)
        for (const xmlNode* c = node->children; c; c = c->next)
            if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
                text += reinterpret_cast<const char*>(c->content);
    return plat::FromUtf8(text);
}

// Numbers are read the way the C library's strtoul reads them.
uint32_t AttrU32(const xmlNode* node, const char* name) {
    return static_cast<uint32_t>(plat::xml::ParseUnsignedValue(GetAttribute(node, name), 0xFFFFFFFFull));
}
uint64_t AttrU64(const xmlNode* node, const char* name) {
    return plat::xml::ParseUnsignedValue(GetAttribute(node, name), UINT64_MAX);
}
uint32_t AttrFlag(const xmlNode* node, const char* name) {
    return plat::EqualsNoCase(GetAttribute(node, name), L"TRUE") ? 1 : 0;
}

void ReadRootItem(const xmlNode* n, BackupInfoRootItem* item) {
    item->Type = GetAttribute(n, "Type");
    item->DisplayName = GetAttribute(n, "DisplayName");
    item->MountPoints = GetAttribute(n, "MountPoints");
    item->GUID = GetAttribute(n, "GUID");
    item->VolumeDataSizeB = GetAttribute(n, "VolumeDataSizeB");
    item->SubSessNo = GetAttribute(n, "SubSessNo");
    item->CatalogFile = GetAttribute(n, "CatalogFile");
    item->IsBootVolume = AttrFlag(n, "IsBootVolume");
    item->IsSystemVolume = AttrFlag(n, "IsSystemVolume");
}

void ReadPartItem(const xmlNode* n, BackupInfoPartItem* item) {
    item->IsSystemVolume = AttrFlag(n, "IsSystemVolume");
    item->DosDeviceName = GetAttribute(n, "DosDeviceName");
    item->GUID = GetAttribute(n, "GUID");
    item->DiskNo = GetAttribute(n, "DiskNo");
    item->DiskSignature = GetAttribute(n, "DiskSignature");
    item->Offset = GetAttribute(n, "Offset");
    item->Size = GetAttribute(n, "Size");
}

void ReadDetail(const xmlNode* n, BackupInfoItem* d) {
    d->ID = GetAttribute(n, "ID");
    d->JobID = GetAttribute(n, "JobID");
    d->SessGuid = GetAttribute(n, "SessGuid");
    d->BackupType = GetAttribute(n, "BackupType");
    d->IsFullMachine = AttrFlag(n, "IsFullMachine");
    d->CompressType = GetAttribute(n, "CompressType");
    d->DataSizeKB = GetAttribute(n, "DataSizeKB");
    d->TransferDataSizeKB = GetAttribute(n, "TransferDataSizeKB");
    d->CatalogSizeB = GetAttribute(n, "CatalogSizeB");
    d->EncryptType = GetAttribute(n, "EncryptType");
    d->EncryptPasswordHash = GetAttribute(n, "EncryptPasswordHash");
    d->TotalRawDataSizeWritten = AttrU64(n, "TotalRawDataSizeWritten");
    d->BackupDest = GetAttribute(n, "BackupDest");
    d->BMRFlag = AttrU32(n, "BMRFlag");
    d->BackupSetFlag = AttrU32(n, "BackupSetFlag");
    if (!n) return;
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (IsElement(c, kRootItem)) {
            d->RootItems.emplace_back();
            ReadRootItem(c, &d->RootItems.back());
        } else if (IsElement(c, kPartItem)) {
            d->PartItems.emplace_back();
            ReadPartItem(c, &d->PartItems.back());
        }
    }
}

// Missing parts leave their fields as a new record has them, except the
// numbers the file form defines as 0 when absent.
void ReadRecord(const xmlNode* root, BackupInfoRecord* r) {
    r->Version = GetAttribute(root, "Version");
    r->BackupName = ElementText(FirstChildElement(root, kBackupName));
    const xmlNode* server = FirstChildElement(root, kServerInfo);
    r->ServerInfo.HostName = GetAttribute(server, "HostName");
    r->ServerInfo.CPU = GetAttribute(server, "CPU");
    r->ServerInfo.OS = GetAttribute(server, "OS");
    r->ServerInfo.BootFirmware = GetAttribute(server, "BootFirmware");
    const xmlNode* ts = FirstChildElement(root, kTimeStamp);
    r->TimeStamp.Date = ElementText(FirstChildElement(ts, "Date"));
    r->TimeStamp.Time = ElementText(FirstChildElement(ts, "Time"));
    r->TimeStamp.CopyDate = ElementText(FirstChildElement(ts, "CopyDate"));
    r->TimeStamp.CopyTime = ElementText(FirstChildElement(ts, "CopyTime"));
    r->BackupStatus.Status = GetAttribute(FirstChildElement(root, kBackupStatus), "Status");
    ReadDetail(FirstChildElement(root, kBackupDetailElement), &r->BackupDetail);
}

// ---- Writing ------------------------------------------------------------------------------

void SetAttrFlag(xmlNode* node, const char* name, uint32_t value) {
    plat::xml::Check(xmlNewProp(node, X(name), X(value ? "TRUE" : "FALSE")));
}

DocPtr BuildDocument(const BackupInfoRecord& r) {
    DocPtr doc(plat::xml::Check(xmlNewDoc(X("1.0"))));
    xmlNode* root = plat::xml::Check(xmlNewDocNode(doc.get(), nullptr, X(kBackupInfoElement), nullptr));
    xmlDocSetRootElement(doc.get(), root);
    recovery_core::FillBackupInfoElement(root, r);
    return doc;
}

}  // namespace

extern "C" DWORD ReadBackupInfoXml(const wchar_t* path, BackupInfoRecord* record) {
    return plat::GuardExport(
        plat::kSilentExports, plat::EscapeCodes<DWORD>{ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_DATA}, [&]() -> DWORD {
            if (!path || !*path || !record) return ERROR_INVALID_PARAMETER;
            DocPtr doc;
            const DWORD rc = recovery_core::ReadXmlFile(path, kMaxBackupInfoFileSize, kBackupInfoElement, &doc);
            if (rc) return rc;
            const xmlNode* root = xmlDocGetRootElement(doc.get());
            BackupInfoRecord read;
            read.BackupDetail.BMRFlag = 0;  // absent in the file means 0
            ReadRecord(root, &read);
            // Fields the file does not carry keep the caller's values.
            read.ServerInfo.Extra = record->ServerInfo.Extra;
            read.BackupStatus.StatusNo = record->BackupStatus.StatusNo;
            *record = std::move(read);
            return ERROR_SUCCESS;
        });
}

extern "C" DWORD WriteBackupInfoXml(const BackupInfoRecord* record, const wchar_t* path) {
    return plat::GuardExport(plat::kSilentExports, plat::EscapeCodes<DWORD>{ERROR_NOT_ENOUGH_MEMORY, ERROR_GEN_FAILURE},
                             [&]() -> DWORD {
                                 if (!record || !path || !*path) return ERROR_INVALID_PARAMETER;
                                 plat::xml::InitParser();
                                 DocPtr doc = BuildDocument(*record);
                                 const std::string bytes = plat::xml::DumpDocument(doc.get());
                                 return plat::WriteFileAtomic(path, bytes);
                             });
}

void recovery_core::FillBackupInfoElement(xmlNode* element, const BackupInfoRecord& r) {
    AddAttribute(element, "Version", r.Version);
    AddTextElement(element, kBackupName, r.BackupName);

    xmlNode* server = AddElement(element, kServerInfo);
    AddAttribute(server, "HostName", r.ServerInfo.HostName);
    AddAttribute(server, "CPU", r.ServerInfo.CPU);
    AddAttribute(server, "OS", r.ServerInfo.OS);
    AddAttribute(server, "BootFirmware", r.ServerInfo.BootFirmware);

    xmlNode* ts = AddElement(element, kTimeStamp);
    AddTextElement(ts, "Date", r.TimeStamp.Date);
    AddTextElement(ts, "Time", r.TimeStamp.Time);
    AddTextElement(ts, "CopyDate", r.TimeStamp.CopyDate);
    AddTextElement(ts, "CopyTime", r.TimeStamp.CopyTime);

    AddAttribute(AddElement(element, kBackupStatus), "Status", r.BackupStatus.Status);

    const BackupInfoItem& d = r.BackupDetail;
    xmlNode* detail = AddElement(element, kBackupDetailElement);
    AddAttribute(detail, "ID", d.ID);
    AddAttribute(detail, "JobID", d.JobID);
    AddAttribute(detail, "SessGuid", d.SessGuid);
    AddAttribute(detail, "BackupType", d.BackupType);
    SetAttrFlag(detail, "IsFullMachine", d.IsFullMachine);
    AddAttribute(detail, "CompressType", d.CompressType);
    AddAttribute(detail, "DataSizeKB", d.DataSizeKB);
    AddAttribute(detail, "TransferDataSizeKB", d.TransferDataSizeKB);
    AddAttribute(detail, "CatalogSizeB", d.CatalogSizeB);
    AddAttribute(detail, "EncryptType", d.EncryptType);
    AddAttribute(detail, "EncryptPasswordHash", d.EncryptPasswordHash);
    AddNumberAttribute(detail, "TotalRawDataSizeWritten", d.TotalRawDataSizeWritten);
    AddAttribute(detail, "BackupDest", d.BackupDest);
    AddNumberAttribute(detail, "BMRFlag", d.BMRFlag);
    AddNumberAttribute(detail, "BackupSetFlag", d.BackupSetFlag);
    for (const BackupInfoRootItem& it : d.RootItems) {
        xmlNode* n = AddElement(detail, kRootItem);
        AddAttribute(n, "Type", it.Type);
        AddAttribute(n, "DisplayName", it.DisplayName);
        AddAttribute(n, "MountPoints", it.MountPoints);
        AddAttribute(n, "GUID", it.GUID);
        AddAttribute(n, "VolumeDataSizeB", it.VolumeDataSizeB);
        AddAttribute(n, "SubSessNo", it.SubSessNo);
        AddAttribute(n, "CatalogFile", it.CatalogFile);
        SetAttrFlag(n, "IsBootVolume", it.IsBootVolume);
        SetAttrFlag(n, "IsSystemVolume", it.IsSystemVolume);
    }
    for (const BackupInfoPartItem& it : d.PartItems) {
        xmlNode* n = AddElement(detail, kPartItem);
        SetAttrFlag(n, "IsSystemVolume", it.IsSystemVolume);
        AddAttribute(n, "DosDeviceName", it.DosDeviceName);
        AddAttribute(n, "GUID", it.GUID);
        AddAttribute(n, "DiskNo", it.DiskNo);
        AddAttribute(n, "DiskSignature", it.DiskSignature);
        AddAttribute(n, "Offset", it.Offset);
        AddAttribute(n, "Size", it.Size);
    }
}
