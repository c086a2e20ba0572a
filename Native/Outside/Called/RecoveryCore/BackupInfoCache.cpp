// The backup-information cache files (BackupInfoCache.h) on libxml2.

#include "BackupInfoCache.h"

#include <memory>
#include <new>

#include "BackupInfoXmlTree.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "RecoveryCore.h"
#include "Text.h"

#pragma GCC visibility pop

namespace {

using plat::xml::AddAttribute;
using plat::xml::AddElement;
using plat::xml::AddNumberAttribute;
using plat::xml::DocPtr;
using plat::xml::FirstChildElement;
using plat::xml::GetAttribute;
using plat::xml::IsElement;
using plat::xml::X;

constexpr const char* kCacheRoot = "BackupInfoCache";
constexpr const char* kRecord = "BackupRecord";

// ---- Reading ------------------------------------------------------------------------------

// The cache document of path: its root must be <BackupInfoCache>. Parsed by
// plat::xml's rules; a cache file never has a document type declaration, so
// one is refused. Layout white space is dropped so that a rewrite indents the
// records afresh.
DWORD LoadCache(const std::wstring& path, DocPtr* out) {
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    std::string bytes;
    DWORD rc = plat::xml::ReadBounded(path, kMaxBackupInfoCacheFileSize, &bytes);
    if (rc) return rc;
    plat::xml::ParseSettings settings;
    settings.extraOptions = XML_PARSE_NOBLANKS;
    plat::xml::SafeParser parser;
    DocPtr doc;
    const plat::xml::ParseResult result = parser.Parse(bytes, settings, &doc);
    if (result == plat::xml::ParseResult::kNoMemory) return ERROR_NOT_ENOUGH_MEMORY;
    if (!doc) return ERROR_INVALID_DATA;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || xmlStrcmp(root->name, X(kCacheRoot)) != 0) return ERROR_INVALID_DATA;
    *out = std::move(doc);
    return ERROR_SUCCESS;
}

// ---- Writing ------------------------------------------------------------------------------

// Throws std::bad_alloc; called only inside plat::GuardCode.
DWORD Save(xmlDoc* doc, const std::wstring& path) { return plat::WriteFileAtomic(path, plat::xml::DumpDocument(doc)); }

// Loads the cache at path, lets add append below its root, and rewrites it.
template <class F>
DWORD Append(const std::wstring& path, F&& add) {
    DocPtr doc;
    const DWORD rc = LoadCache(path, &doc);
    if (rc) return rc;
    add(xmlDocGetRootElement(doc.get()));
    return Save(doc.get(), path);
}

void AddRecordOf(xmlNode* root, const BackupInfoRecord& record, const std::wstring& subfolder) {
    xmlNode* rec = AddElement(root, kRecord);
    AddAttribute(rec, "Operation", L"ADD");
    AddAttribute(rec, "SubFolder", subfolder);
    recovery_core::FillBackupInfoElement(AddElement(rec, recovery_core::kBackupInfoElement), record);
}

}  // namespace

extern "C" DWORD CreateBackupInfoCacheFile(const std::wstring& path, DWORD kind) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (path.empty()) return ERROR_INVALID_PARAMETER;
        plat::xml::InitParser();
        DocPtr doc(xmlNewDoc(X("1.0")));
        if (!doc) return ERROR_NOT_ENOUGH_MEMORY;
        xmlNode* root = plat::xml::Check(xmlNewDocNode(doc.get(), nullptr, X(kCacheRoot), nullptr));
        xmlDocSetRootElement(doc.get(), root);
        AddNumberAttribute(root, "Kind", kind);
        return Save(doc.get(), path);
    });
}

extern "C" DWORD AddNewBackupRecord2CacheFile(const std::wstring& cachePath, const BackupInfoRecord& record,
                                              const wchar_t* subfolder) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        const std::wstring sub = subfolder ? subfolder : L"";
        return Append(cachePath, [&](xmlNode* root) { AddRecordOf(root, record, sub); });
    });
}

extern "C" DWORD CopyBackupHistory2CacheFile(const std::wstring& historyFile, const std::wstring& targetPath,
                                             const std::wstring& subfolder) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (historyFile.empty()) return ERROR_INVALID_PARAMETER;
        BackupInfoRecord record;
        const DWORD rc = ReadBackupInfoXml(historyFile.c_str(), &record);
        if (rc) return rc;
        return Append(targetPath, [&](xmlNode* root) { AddRecordOf(root, record, subfolder); });
    });
}

extern "C" DWORD MergeBackupInfoCacheFile(const std::wstring& cachePath, const std::wstring& transferPath) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        DocPtr source;
        DWORD rc = LoadCache(cachePath, &source);
        if (rc) return rc;
        DocPtr target;
        rc = LoadCache(transferPath, &target);
        if (rc) return rc;
        xmlNode* targetRoot = xmlDocGetRootElement(target.get());
        for (xmlNode* c = xmlDocGetRootElement(source.get())->children; c; c = c->next) {
            if (!IsElement(c, kRecord)) continue;
            xmlNode* copy = xmlDocCopyNode(c, target.get(), 1);
            if (!copy) return ERROR_NOT_ENOUGH_MEMORY;
            if (!xmlAddChild(targetRoot, copy)) {
                xmlFreeNode(copy);
                return ERROR_NOT_ENOUGH_MEMORY;
            }
        }
        return Save(target.get(), transferPath);
    });
}

extern "C" DWORD AddPurgeBackupRecord2CacheFile(const std::wstring& cachePath, const std::wstring& number,
                                                uintptr_t value) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        return Append(cachePath, [&](xmlNode* root) {
            xmlNode* rec = AddElement(root, kRecord);
            AddAttribute(rec, "Operation", L"PURGE");
            AddAttribute(rec, "Number", number);
            AddNumberAttribute(rec, "Value", value);
        });
    });
}

extern "C" DWORD ListBackupInfoCacheFile(const std::wstring& path, std::vector<BackupInfoCacheEntry>* entries) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (!entries) return ERROR_INVALID_PARAMETER;
        DocPtr doc;
        const DWORD rc = LoadCache(path, &doc);
        if (rc) return rc;
        std::vector<BackupInfoCacheEntry> list;
        for (const xmlNode* c = xmlDocGetRootElement(doc.get())->children; c; c = c->next) {
            if (!IsElement(c, kRecord)) continue;
            BackupInfoCacheEntry e;
            e.Operation = GetAttribute(c, "Operation");
            e.SubFolder = GetAttribute(c, "SubFolder");
            const xmlNode* detail = FirstChildElement(FirstChildElement(c, recovery_core::kBackupInfoElement),
                                                      recovery_core::kBackupDetailElement);
            e.BackupId = GetAttribute(detail, "ID");
            e.SessGuid = GetAttribute(detail, "SessGuid");
            e.Number = GetAttribute(c, "Number");
            for (wchar_t ch : GetAttribute(c, "Value")) {
                const auto digit = static_cast<uint64_t>(ch - L'0');
                if (ch < L'0' || ch > L'9' || e.Value > (UINT64_MAX - digit) / 10) return ERROR_INVALID_DATA;
                e.Value = e.Value * 10 + digit;
            }
            list.push_back(std::move(e));
        }
        *entries = std::move(list);
        return ERROR_SUCCESS;
    });
}
