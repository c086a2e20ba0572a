// The archive information database and settings files (ArchiveInfoDbXml.h)
// on libxml2.

#include "ArchiveInfoDbXml.h"

#include <new>

#include "DbFileXml.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Xml.h"

#pragma GCC visibility pop

namespace {

using plat::xml::AddElement;
using plat::xml::AddNumberAttribute;
using plat::xml::DocPtr;
using plat::xml::GetAttribute;
using plat::xml::IsElement;
using plat::xml::X;

constexpr const char* kRoot = "ArchiveInfoDB";
constexpr const char* kJobList = "JobList";
constexpr const char* kJob = "Job";
constexpr const char* kConfigRoot = "ArchiveConfiguration";

using NumberField = recovery_core::NumberField<ARCHIVE_JOB_REC>;
using TextField = recovery_core::TextField<ARCHIVE_JOB_REC>;

constexpr NumberField kNumberFields[] = {
    {"Hour", &ARCHIVE_JOB_REC::Hour},
    {"Minute", &ARCHIVE_JOB_REC::Minute},
    {"Second", &ARCHIVE_JOB_REC::Second},
    {"Day", &ARCHIVE_JOB_REC::Day},
    {"Month", &ARCHIVE_JOB_REC::Month},
    {"Year", &ARCHIVE_JOB_REC::Year},
    {"Tag", &ARCHIVE_JOB_REC::Tag},
    {"JobMethod", &ARCHIVE_JOB_REC::JobMethod},
    {"Status", &ARCHIVE_JOB_REC::Status},
    {"CompressionFlag", &ARCHIVE_JOB_REC::CompressionFlag},
    {"IsEncrypted", &ARCHIVE_JOB_REC::IsEncrypted},
    {"ScheduleCount", &ARCHIVE_JOB_REC::ScheduleCount},
    {"ArchiveJobID", &ARCHIVE_JOB_REC::ArchiveJobID},
    {"DestType", &ARCHIVE_JOB_REC::DestType},
};
constexpr TextField kTextFields[] = {
    {"Path", &ARCHIVE_JOB_REC::Path},
    {"Id", &ARCHIVE_JOB_REC::Id},
    {"ArchiveDataSize", &ARCHIVE_JOB_REC::ArchiveDataSize},
    {"CopyDataSize", &ARCHIVE_JOB_REC::CopyDataSize},
    {"DestPath", &ARCHIVE_JOB_REC::DestPath},
    {"DestUser", &ARCHIVE_JOB_REC::DestUser},
};

uint32_t ParseU32(const std::wstring& text) {
    return static_cast<uint32_t>(plat::xml::ParseUnsignedValue(text, 0xFFFFFFFFull));
}

// A setting as an attribute of the root, else as the text of a child element.
bool ReadSetting(const xmlNode* root, const char* name, uint32_t* value) {
    if (xmlHasProp(root, X(name))) {
        *value = ParseU32(GetAttribute(root, name));
        return true;
    }
    const xmlNode* child = plat::xml::FirstChildElement(root, name);
    if (!child) return false;
    xmlChar* text = xmlNodeGetContent(child);
    *value = ParseU32(plat::xml::FromXml(text));
    xmlFree(text);
    return true;
}

}  // namespace

extern "C" DWORD WriteArchiveInfoDb(const wchar_t* folder, const ARCHIVE_INFO_DB* content) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (!folder || !*folder || !content) return ERROR_INVALID_PARAMETER;
        plat::xml::InitParser();
        xmlNode* root = nullptr;
        DocPtr doc = recovery_core::NewDocument(kRoot, &root);
        AddNumberAttribute(root, "BackupCounter", content->BackupCounter);
        AddNumberAttribute(root, "LastCountedSession", content->LastCountedSession);
        for (const auto& list : content->JobLists) {
            xmlNode* ln = AddElement(root, kJobList);
            for (const ARCHIVE_JOB_REC& r : list) {
                xmlNode* jn = AddElement(ln, kJob);
                recovery_core::WriteFields(jn, r, kNumberFields, kTextFields);
            }
        }
        return plat::WriteFileAtomic(plat::JoinPath(folder, kArchiveInfoDbFileName),
                                     plat::xml::DumpDocument(doc.get()));
    });
}

extern "C" DWORD ReadArchiveInfoDb(const wchar_t* folder, ARCHIVE_INFO_DB* content) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (!folder || !*folder || !content) return ERROR_INVALID_PARAMETER;
        DocPtr doc;
        const DWORD rc = recovery_core::ReadXmlFile(plat::JoinPath(folder, kArchiveInfoDbFileName),
                                                    kMaxArchiveInfoDbFileSize, kRoot, &doc);
        if (rc) return rc;
        const xmlNode* root = xmlDocGetRootElement(doc.get());
        ARCHIVE_INFO_DB read;
        read.BackupCounter = ParseU32(GetAttribute(root, "BackupCounter"));
        read.LastCountedSession = ParseU32(GetAttribute(root, "LastCountedSession"));
        for (const xmlNode* ln = root->children; ln; ln = ln->next) {
            if (!IsElement(ln, kJobList)) continue;
            read.JobLists.emplace_back();
            for (const xmlNode* jn = ln->children; jn; jn = jn->next) {
                if (!IsElement(jn, kJob)) continue;
                ARCHIVE_JOB_REC r;
                recovery_core::ReadFields(jn, r, kNumberFields, kTextFields);
                read.JobLists.back().push_back(std::move(r));
            }
        }
        *content = std::move(read);
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD ReadArchiveConfig(const wchar_t* path, ARCHIVE_CONFIG* config) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (!path || !*path || !config) return ERROR_INVALID_PARAMETER;
        DocPtr doc;
        const DWORD rc = recovery_core::ReadXmlFile(path, kMaxArchiveInfoDbFileSize, kConfigRoot, &doc);
        if (rc) return rc;
        const xmlNode* root = xmlDocGetRootElement(doc.get());
        ARCHIVE_CONFIG read = *config;
        ReadSetting(root, "BackupsPerArchive", &read.BackupsPerArchive);
        ReadSetting(root, "ArchiveEnabled", &read.ArchiveEnabled);
        *config = read;
        return ERROR_SUCCESS;
    });
}
