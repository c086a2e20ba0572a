#include "PatchInfo.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "Environment.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Guid.h"
#include "JavaSetters.h"
#include "PeImage.h"
#include "Text.h"
#include "WebNative.h"
#include "Xml.h"

namespace webnative {

namespace {

constexpr WORD kVersionResourceId = 101;
constexpr size_t kMaxTempFolderChars = 260;
constexpr int kTempNameTries = 16;
// The description is a few hundred bytes; a resource far larger is no description.
constexpr uint32_t kMaxDescriptionBytes = 1u << 20;

void PrintFailure(const char* format, DWORD error) {
    std::printf(format, static_cast<int>(error));
    std::fflush(stdout);
}

// The temporary file of one call: created exclusively and deleted when it goes.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        file_.reset();
        if (!path_.empty()) (void)plat::Fs().Delete(path_);
    }

    // CreateTempFileName: 0, -101 or -102.
    int Create() {
        std::wstring folder = plat::ExpandEnvironment(L"%TEMP%", false);
        if (folder.empty() || folder.size() > kMaxTempFolderChars || folder == L"%TEMP%") {
            PrintFailure("GetTempPath() failed with error %d.\n", GetLastError());
            return kPatchTempFolderFailed;
        }
        DWORD rc = ERROR_FILE_EXISTS;
        for (int attempt = 0; attempt < kTempNameTries && rc == ERROR_FILE_EXISTS; ++attempt) {
            const std::wstring name = plat::JoinPath(folder, L"Nox" + plat::ToUpper(NewTempSuffix()) + L".tmp");
            if (name.size() > 259) break;
            plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateNew);
            mode.share = 0;
            mode.permissions = 0600;
            rc = plat::Fs().Open(name, mode, &file_);
            if (rc == ERROR_SUCCESS) path_ = name;
        }
        if (rc != ERROR_SUCCESS) {
            PrintFailure("GetTempFileName() failed with error %d.\n", rc);
            return kPatchTempNameFailed;
        }
        return 0;
    }
    plat::IFile& file() { return *file_; }

private:
    static std::wstring NewTempSuffix() {
        const GUID guid = plat::NewGuid();
        wchar_t hex[9];
        std::swprintf(hex, 9, L"%08x", static_cast<unsigned>(guid.Data1));
        return hex;
    }
    std::unique_ptr<plat::IFile> file_;
    std::wstring path_;
};

// ExtractVersionXml: 0, -201, -202 or -203.
int ExtractVersionXml(const std::wstring& package, TempFile* temp) {
    std::unique_ptr<plat::IFile> file;
    std::unique_ptr<plat::PeImage> image;
    DWORD rc = plat::OpenPeImage(package, &file, &image);
    if (rc != ERROR_SUCCESS) {
        PrintFailure("ExtractVersionXml.LoadLibraryEx() failed with error %d.\n", rc);
        return kPatchNotAnImage;
    }
    std::vector<uint8_t> bytes;
    rc = image->ReadResource(plat::PeResourceKey::Name(L"XML"), plat::PeResourceKey::Id(kVersionResourceId), &bytes,
                             kMaxDescriptionBytes);
    // Its last two bytes are not part of the description: a shorter one holds none.
    if (rc == ERROR_SUCCESS && bytes.size() < 2) rc = ERROR_RESOURCE_DATA_NOT_FOUND;
    if (rc != ERROR_SUCCESS) {
        PrintFailure("ExtractVersionXml.FindResource() failed with error %d.\n", rc);
        return kPatchNoResource;
    }
    size_t done = 0;
    rc = temp->file().SetSize(0);
    if (rc == ERROR_SUCCESS) rc = temp->file().WriteAt(0, bytes.data(), bytes.size() - 2, &done);
    if (rc != ERROR_SUCCESS) {
        PrintFailure("ExtractVersionXml.CreateFile() failed with error %d.\n", rc);
        return kPatchTempFileFailed;
    }
    return 0;
}

// selectSingleNode: the first node of the path from the context node, in
// document order; null when there is none.
xmlNode* SelectSingleNode(xmlXPathContext* xpath, xmlNode* context, const char* path) {
    xpath->node = context;
    plat::xml::XPathObjectPtr found(xmlXPathEvalExpression(plat::xml::X(path), xpath));
    if (!found || found->type != XPATH_NODESET || !found->nodesetval || found->nodesetval->nodeNr == 0) return nullptr;
    xmlXPathNodeSetSort(found->nodesetval);
    return found->nodesetval->nodeTab[0];
}

std::wstring Cut(std::wstring text, size_t capacity) {
    if (text.size() > capacity - 1) text.resize(capacity - 1);
    return text;
}

std::wstring TextOf(xmlNode* node) {
    if (!node) return std::wstring();
    xmlChar* content = xmlNodeGetContent(node);
    std::wstring text = plat::xml::FromXml(content);
    xmlFree(content);
    return text;
}

// ParseVersionXml: 0, -301 or -302.
int ParseVersionXml(TempFile* temp, PatchInfoRecord* record) {
    uint64_t size = 0;
    DWORD rc = temp->file().GetSize(&size);
    std::string bytes;
    if (rc == ERROR_SUCCESS && size <= kMaxDescriptionBytes) {
        bytes.resize(static_cast<size_t>(size));
        size_t done = 0;
        rc = temp->file().ReadAt(0, bytes.data(), bytes.size(), &done);
        if (rc == ERROR_SUCCESS && done != bytes.size()) rc = ERROR_HANDLE_EOF;
    }
    plat::xml::SafeParser parser;
    plat::xml::DocPtr doc;
    if (rc != ERROR_SUCCESS || size > kMaxDescriptionBytes ||
        parser.Parse(bytes, plat::xml::ParseSettings{}, &doc) != plat::xml::ParseResult::kDocument) {
        PrintFailure("xmlDoc->load() failed with error %d.\n", rc ? rc : ERROR_INVALID_DATA);
        return kPatchNotLoadable;
    }
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) {
        PrintFailure("xmlDoc->get_documentElement() failed with error %d.\n", ERROR_INVALID_DATA);
        return kPatchNoDocumentElement;
    }
    plat::xml::XPathContextPtr xpath(xmlXPathNewContext(doc.get()));
    if (!xpath) {
        PrintFailure("xmlDoc->load() failed with error %d.\n", ERROR_NOT_ENOUGH_MEMORY);
        return kPatchNotLoadable;
    }
    xmlNode* release = SelectSingleNode(xpath.get(), root, "Release");
    record->majorVersion = Cut(plat::xml::GetAttribute(release, "MajorVersion"), 16);
    record->minorVersion = Cut(plat::xml::GetAttribute(release, "MinorVersion"), 32);
    xmlNode* package = SelectSingleNode(xpath.get(), root, "Release//Package");
    record->packageId = Cut(plat::xml::GetAttribute(package, "Id"), 128);
    record->publishedDate = Cut(plat::xml::GetAttribute(package, "PublishedDate"), 160);
    record->updateUrl = Cut(TextOf(SelectSingleNode(xpath.get(), root, "Release//Package//UpdateURL")), 144);
    record->updateVersion =
        Cut(TextOf(SelectSingleNode(xpath.get(), root, "Release//Package//UpdateVersionNumber")), 16);
    record->size = Cut(TextOf(SelectSingleNode(xpath.get(), root, "Release//Package//Size")), 64);
    return 0;
}

}  // namespace

int GetPatchInfo(const std::wstring& package, PatchInfoRecord* record) {
    *record = PatchInfoRecord{};
    TempFile temp;
    if (const int rc = temp.Create()) return rc;
    if (const int rc = ExtractVersionXml(package, &temp)) return rc;
    PatchInfoRecord read;
    if (const int rc = ParseVersionXml(&temp, &read)) return rc;
    *record = read;
    return 0;
}

}  // namespace webnative

namespace {

constexpr plat::ExportShell kNativeShell{nullptr, false, ERROR_GEN_FAILURE};

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_getNoxPatchInfo(JNIEnv* env, jclass,
                                                                                                   jstring file,
                                                                                                   jobject info) {
    return plat::GuardExport<jint>(kNativeShell, static_cast<jint>(ERROR_GEN_FAILURE), [&]() -> jint {
        if (!info) return ERROR_INVALID_PARAMETER;
        webnative::PatchInfoRecord record;
        const int rc = webnative::GetPatchInfo(webnative::JStringToWString(env, file), &record);
        if (rc != 0) return rc;
        webnative::JavaSetters set(env, info);
        set.String("setMajorversion", record.majorVersion);
        set.String("setMinorVersion", record.minorVersion);
        set.String("setPackageID", record.packageId);
        set.String("setPublishedDate", record.publishedDate);
        set.String("setPatchURL", record.updateUrl);
        set.String("setSize", record.size);
        set.String("setPatchVersionNumber", record.updateVersion);
        return set.ok() ? 0 : static_cast<jint>(ERROR_INVALID_FUNCTION);
    });
}
