// The gathering of registered writer metadata documents: every document of
// the data root's folder that parses, in name order, limited to the enabled
// writer classes; documents that are refused count as writers that did not
// answer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TestSupport.h"
#include "Text.h"
#include "WriterMetadata.h"

namespace {

using namespace plat::vss;

// A document with one database component that has one data file and one recursive log file; the
// counts checked further down come from this.
std::string Doc(const std::string& id, const std::string& name) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><WRITER_METADATA><IDENTIFICATION writerId=\"" + id +
           "\" instanceId=\"{00000000-0000-0000-0000-00000000000" + name.substr(0, 1) + "}\" friendlyName=\"" + name +
           "\" instanceName=\"inst " + name +
           "\"/><BACKUP_LOCATIONS><DATABASE logicalPath=\"HOST\" componentName=\"db\">"
           "<DATABASE_FILES path=\"D:\\Data\" filespec=\"db.mdf\"/><DATABASE_LOGFILES path=\"E:\\Logs\" "
           "filespec=\"db.ldf\" recursive=\"yes\"/></DATABASE></BACKUP_LOCATIONS></WRITER_METADATA>";
}

// Runs one whole gathering in the order the interface asks for and returns the writers' names in
// the order gathered. A null enabled leaves all classes in; otherwise it points to exactly one id.
std::vector<std::wstring> Gather(const VSS_ID* enabled, HRESULT* status) {
    std::unique_ptr<VssBackupComponents> backup;
    EXPECT_EQ(S_OK, CreateVssBackupComponents(&backup));
    std::unique_ptr<VssAsync> async;
    // Too early on purpose: before InitializeForBackup the call must be refused, and the same
    // object must still work afterwards.
    EXPECT_EQ(VSS_E_BAD_STATE, backup->GatherWriterMetadata(&async));
    EXPECT_EQ(S_OK, backup->InitializeForBackup());
    EXPECT_EQ(S_OK, backup->SetBackupState(true, true, VSS_BT_FULL, false));
    if (enabled) {
        EXPECT_EQ(S_OK, backup->EnableWriterClasses(enabled, 1));
    }
    EXPECT_EQ(S_OK, backup->GatherWriterMetadata(&async));
    EXPECT_EQ(S_OK, async->Wait());
    // Two results: the call's own, which is S_OK, and the gathering's, which goes to the caller in
    // status and may be a failure.
    EXPECT_EQ(S_OK, async->QueryStatus(status, nullptr));
    uint32_t count = 0;
    EXPECT_EQ(S_OK, backup->GetWriterMetadataCount(&count));
    std::vector<std::wstring> names;
    for (uint32_t i = 0; i < count; ++i) {
        VSS_ID instance{}, writer{};
        std::unique_ptr<VssExamineWriterMetadata> examine;
        EXPECT_EQ(S_OK, backup->GetWriterMetadata(i, &instance, &examine));
        std::wstring name, instanceName, xml;
        VSS_USAGE_TYPE usage{};
        VSS_SOURCE_TYPE source{};
        EXPECT_EQ(S_OK, examine->GetIdentityEx(&instance, &writer, &name, &instanceName, &usage, &source));
        // Doc builds the instance name from the friendly name, so a mix-up between documents shows
        // here.
        EXPECT_EQ(L"inst " + name, instanceName);
        EXPECT_EQ(S_OK, examine->SaveAsXML(&xml));
        EXPECT_NE(std::wstring::npos, xml.find(L"friendlyName=\"" + name + L"\""));
        names.push_back(name);
    }
    std::unique_ptr<VssExamineWriterMetadata> none;
    VSS_ID instance{};
    // Valid indexes run from 0 to count - 1, so count is the first one past the end.
    EXPECT_EQ(VSS_E_OBJECT_NOT_FOUND, backup->GetWriterMetadata(count, &instance, &none));
    return names;
}

TEST(WriterMetadata, RegisteredDocumentsAreGatheredAndRefusedOnesLeftOut) {
    const std::string folder = WriterDocumentsFolder();
    ::mkdir(folder.c_str(), 0700);
    // Written before a-exchange.XML but expected after it: the order is that of the file names,
    // not of their making.
    nox_test::WriteHostFile(folder + "/b-sql.xml", Doc("{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}", "Sql"));
    // The upper-case extension and id must be accepted like lower-case ones.
    nox_test::WriteHostFile(folder + "/a-exchange.XML", Doc("{76FE1AC4-15F7-4BCD-987E-8E1ACB462FB7}", "Exchange"));
    nox_test::WriteHostFile(folder + "/c-other.xml", Doc("{0bada1de-01a9-4625-8278-69e735f39dd2}", "Other"));
    // The content would parse, so it is the extension that keeps this file out.
    nox_test::WriteHostFile(folder + "/d-notes.txt", Doc("{0bada1de-01a9-4625-8278-69e735f39dd3}", "Txt"));
    nox_test::WriteHostFile(folder + "/e-broken.xml", "<WRITER_METADATA><IDENTIFICATION");
    // The XML declaration is 38 characters long and may stand only at the very start of a
    // document, so it is cut off behind the DOCTYPE. That leaves the DOCTYPE as the ground for
    // refusal.
    nox_test::WriteHostFile(folder + "/f-dtd.xml", "<!DOCTYPE w [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
                                                       Doc("{0bada1de-01a9-4625-8278-69e735f39dd4}", "Dtd").substr(38));
    {  // larger than a document may be: refused unread (sparse)
        nox_test::WriteHostFile(folder + "/g-huge.xml", "");
        // One byte over the limit, made by setting the length, so no data has to be written.
        ASSERT_EQ(0, ::truncate((folder + "/g-huge.xml").c_str(), static_cast<off_t>(kMaxWriterDocumentSize + 1)));
    }
    HRESULT status = E_FAIL;
    EXPECT_EQ((std::vector<std::wstring>{L"Exchange", L"Sql", L"Other"}), Gather(nullptr, &status));
    // Refused documents are left out without failing the gathering as a whole.
    EXPECT_EQ(S_OK, status);

    // The id of the Sql document as a structure: the first three groups are numbers, and the last
    // two, 9dbd and a0c4db26912a, are the eight bytes of Data4 in the order written.
    VSS_ID sql{};
    sql.Data1 = 0xa65faa63;
    sql.Data2 = 0x5ea8;
    sql.Data3 = 0x4ebc;
    const uint8_t tail[8] = {0x9d, 0xbd, 0xa0, 0xc4, 0xdb, 0x26, 0x91, 0x2a};
    std::copy(tail, tail + 8, sql.Data4);
    EXPECT_EQ(std::vector<std::wstring>{L"Sql"}, Gather(&sql, &status));

    // The examination of one document.
    std::unique_ptr<VssExamineWriterMetadata> examine;
    ASSERT_EQ(S_OK, CreateVssExamineWriterMetadata(plat::FromUtf8(Doc("{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}", "Sql")),
                                                   &examine));
    // Starting at 9 shows that the zeros below were really stored.
    uint32_t inc = 9, exc = 9, comps = 9;
    ASSERT_EQ(S_OK, examine->GetFileCounts(&inc, &exc, &comps));
    EXPECT_EQ(0u, inc);
    EXPECT_EQ(0u, exc);
    ASSERT_EQ(1u, comps);
    std::unique_ptr<VssWMComponent> component;
    ASSERT_EQ(S_OK, examine->GetComponent(0, &component));
    const VSSCOMPONENTINFO* info = nullptr;
    ASSERT_EQ(S_OK, component->GetComponentInfo(&info));
    EXPECT_EQ(L"HOST", info->bstrLogicalPath);
    EXPECT_EQ(L"db", info->bstrComponentName);
    // Database and log files have counts of their own and are not in cFileCount, which is why
    // GetFile(0) finds nothing below.
    EXPECT_EQ(0u, info->cFileCount);
    EXPECT_EQ(1u, info->cDatabases);
    EXPECT_EQ(1u, info->cLogFiles);
    std::unique_ptr<VssWMFiledesc> file;
    ASSERT_EQ(S_OK, component->GetDatabaseLogFile(0, &file));
    std::wstring path, spec;
    bool recursive = false;
    EXPECT_EQ(S_OK, file->GetPath(&path));
    EXPECT_EQ(S_OK, file->GetFilespec(&spec));
    EXPECT_EQ(S_OK, file->GetRecursive(&recursive));
    EXPECT_EQ(L"E:\\Logs", path);
    EXPECT_EQ(L"db.ldf", spec);
    EXPECT_TRUE(recursive);
    EXPECT_EQ(VSS_E_OBJECT_NOT_FOUND, component->GetFile(0, &file));
    // Comes after the last use of info, whose strings must not be read once it is given back.
    EXPECT_EQ(S_OK, component->FreeComponentInfo(info));
}

TEST(WriterMetadata, AFolderThatCannotBeReadFailsTheGathering) {
    const std::string folder = WriterDocumentsFolder();
    ::rmdir(folder.c_str());
    std::string cleanup = "rm -rf '" + folder + "'";
    // The test before leaves its documents here, and rmdir removes just an empty folder, so the
    // folder goes with its contents.
    ASSERT_EQ(0, std::system(cleanup.c_str()));
    HRESULT status = E_FAIL;
    // A missing folder is no error: it means no writers and S_OK.
    EXPECT_TRUE(Gather(nullptr, &status).empty()) << "nothing registered";
    EXPECT_EQ(S_OK, status);
    // A file in the folder's place exists but cannot be listed. The calls in Gather still return
    // S_OK, and the failure arrives through status.
    nox_test::WriteHostFile(folder, "not a folder");
    EXPECT_TRUE(Gather(nullptr, &status).empty());
    EXPECT_EQ(VSS_E_UNEXPECTED, status);
    ::unlink(folder.c_str());
}

}  // namespace
