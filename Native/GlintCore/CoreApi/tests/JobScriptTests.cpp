// The job record as XML text and as the stored, encrypted job script: the
// serialiser walks the record by its layout description and rules, the
// stored file decrypts with openssl (key derived here, apart from the engine)
// to UTF-16 XML that xmllint accepts, and the plain copies mask every password
// without changing the text's length.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "CoreApiTestSupport.h"
#include "CoreFuncsHostServices.h"
#include "Files.h"
#include "Registry.h"
#include "Script/JobScriptFile.h"
#include "Script/JobScriptLayout.h"
#include "TestSupport.h"
#include "Text.h"
#include "XmlKit.h"

namespace {

using coreapi_test::Dup;
using namespace coreapi;

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// The engine's default data-cipher pass phrase (its setting's default value).
const char* const kDefaultPassPhrase = "ZQ-Lumeno-Nox:DataCipher#2009";

template <class T>
T* Array(size_t n) {
    return static_cast<T*>(std::calloc(n, sizeof(T)));
}

// A backup record with two nodes, volumes with items, and a filter array
// whose members are read as three different records.
_QXJOBSCRIPT BackupRecord() {
    _QXJOBSCRIPT r{};
    r.ulVersion = 3;
    r.ulShrMemID = 0x1234;
    r.usJobType = kJobTypeBackup;
    r.nNodeItems = 2;
    r.pQxNodeList = Array<_QXNODE>(2);
    r.pwszDestPath = Dup(L"/srv/dest\\Nox <&> \u00e4");
    r.pwszUserName = Dup(L"DOMAIN\\backup");
    r.pwszPassword = Dup(L"S3cret<pw>&");
    r.pwszComments = Dup(L"");
    r.pwszEncryptPassword = Dup(L"EncPassword1");
    r.usJobMethod = 1;
    r.dwCompressionLevel = 2;
    r.launcherInstanceUUID = Dup(L"{11111111-2222-3333-4444-555555555555}");
    _QXNODE& n = r.pQxNodeList[0];
    n.pwszNodeName = Dup(L"node01");
    n.pwszUserPW = Dup(L"nodepw");
    n.nVolumeApp = 1;
    n.pBackupVolumeList = Array<QXBACKUPVOL>(1);
    n.pBackupVolumeList[0].pwszVolName = Dup(L"C:\\");
    n.pBackupVolumeList[0].nVolItemAppComp = 1;
    n.pBackupVolumeList[0].pVolItemAppCompList = Array<tagQxVolItemAppComp>(1);
    n.pBackupVolumeList[0].pVolItemAppCompList[0].pwszFileorDir = Dup(L"C:\\data");
    n.pRestoreVolumeAppList = Array<QXRESTVOLAPP>(1);  // not serialised for a backup
    n.pRestoreVolumeAppList[0].pwszPath = Dup(L"never written");
    n.nFilterItems = 3;
    n.pvFilterList = Array<tagZWFILTER_FILE>(3);
    n.pvFilterList[0].usFilterType = kFilterFile;
    n.pvFilterList[0].nItems = 2;
    static const wchar_t names[] = L"a.txt\0b.doc\0";
    n.pvFilterList[0].pszNameList = static_cast<wchar_t*>(std::malloc(sizeof names));
    std::memcpy(n.pvFilterList[0].pszNameList, names, sizeof names);
    auto* range = reinterpret_cast<tagZWFILTER_TIMERANGE*>(&n.pvFilterList[1]);
    range->usFilterType = kFilterTimeRange;
    range->ulStartTime = 100;
    range->ulEndTime = 200;
    auto* size = reinterpret_cast<tagZWFILTER_SIZE*>(&n.pvFilterList[2]);
    size->usFilterType = kFilterSize;
    size->ulLowSize = 4096;
    size->aucReserved[7] = 0xAB;
    n.m_VCESXCredentials.Password = Dup(L"vcpw");
    n.m_VCESXCredentials.VIport = -443;
    n.m_GuestHostCredentials.VMPassword = Dup(L"guestpw");
    n.m_VSphereRestore_JobScript.m_vmDiskCount = 1;
    n.m_VSphereRestore_JobScript.m_pDiskDataStores = Array<tagVSphereRestore_DiskDataStore>(1);
    n.m_VSphereRestore_JobScript.m_pDiskDataStores[0].m_dataStore = Dup(L"ds1");
    r.pQxNodeList[1].pwszNodeName = Dup(L"node02");
    return r;
}

std::wstring Serialize(const _QXJOBSCRIPT& r) {
    std::wstring text, error;
    EXPECT_EQ(0, SerializeJobScript(&r, &text, &error)) << plat::ToUtf8(error);
    return text;
}

std::string Host(const std::wstring& p) { return plat::ToUtf8(p); }

TEST(JobScriptText, RoundTripThroughTheLayoutDescription) {
    _QXJOBSCRIPT r = BackupRecord();
    const std::wstring text = Serialize(r);
    EXPECT_NE(std::wstring::npos, text.find(L"<pwszPassword>S3cret&lt;pw&gt;&amp;</pwszPassword>"));
    EXPECT_EQ(std::wstring::npos, text.find(L"never written"));
    EXPECT_NE(std::wstring::npos, text.find(L"<tagZWFILTER_TIMERANGE>"));
    EXPECT_NE(std::wstring::npos, text.find(L"<tagZWFILTER_SIZE>"));

    const std::string bytes = plat::ToUtf16LeBytes(text);
    void* handle = nullptr;
    ASSERT_EQ(0, XmlKitXmlTextToStruct(JobScriptResource, kLayoutResource, kRuleResource, L"_QXJOBSCRIPT",
                                       reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                                       &handle));
    void* rec = nullptr;
    DWORD size = 0;
    ASSERT_EQ(0, XmlKitGetStructBuffer(handle, &rec, &size));
    ASSERT_EQ(sizeof(_QXJOBSCRIPT), size);
    const auto* b = static_cast<const _QXJOBSCRIPT*>(rec);
    EXPECT_EQ(0x1234u, b->ulShrMemID);
    EXPECT_EQ(1u, b->usJobMethod);
    EXPECT_STREQ(r.pwszDestPath, b->pwszDestPath);
    EXPECT_STREQ(L"S3cret<pw>&", b->pwszPassword);
    EXPECT_STREQ(L"", b->pwszComments);
    EXPECT_EQ(nullptr, b->pwszUserName_2);
    ASSERT_EQ(2u, b->nNodeItems);
    const _QXNODE& n = b->pQxNodeList[0];
    EXPECT_STREQ(L"node01", n.pwszNodeName);
    ASSERT_NE(nullptr, n.pBackupVolumeList);
    EXPECT_EQ(nullptr, n.pRestoreVolumeAppList);
    EXPECT_STREQ(L"C:\\data", n.pBackupVolumeList[0].pVolItemAppCompList[0].pwszFileorDir);
    ASSERT_EQ(3u, n.nFilterItems);
    EXPECT_EQ(2u, n.pvFilterList[0].nItems);
    EXPECT_EQ(0, std::memcmp(L"a.txt\0b.doc\0", n.pvFilterList[0].pszNameList, 12 * sizeof(wchar_t)));
    const auto* range = reinterpret_cast<const tagZWFILTER_TIMERANGE*>(&n.pvFilterList[1]);
    EXPECT_EQ(kFilterTimeRange, range->usFilterType);
    EXPECT_EQ(200u, range->ulEndTime);
    const auto* sz = reinterpret_cast<const tagZWFILTER_SIZE*>(&n.pvFilterList[2]);
    EXPECT_EQ(4096u, sz->ulLowSize);
    EXPECT_EQ(0xAB, sz->aucReserved[7]);
    EXPECT_EQ(-443, n.m_VCESXCredentials.VIport);
    EXPECT_STREQ(L"ds1", n.m_VSphereRestore_JobScript.m_pDiskDataStores[0].m_dataStore);
    EXPECT_STREQ(L"node02", b->pQxNodeList[1].pwszNodeName);
    XmlKitReleaseStruct(handle);
    FreeJobScriptContents(&r);
}

TEST(JobScriptText, VolumeListsFollowTheJobType) {
    struct Case {
        uint32_t type;
        bool backupList, restoreList;
    };
    for (const Case c : {Case{0, true, false}, Case{1, false, true}, Case{2, false, false}}) {
        _QXJOBSCRIPT r = BackupRecord();
        r.usJobType = c.type;
        const std::wstring text = Serialize(r);
        EXPECT_EQ(c.backupList, text.find(L"<pBackupVolumeList>") != std::wstring::npos) << c.type;
        EXPECT_EQ(c.restoreList, text.find(L"<pRestoreVolumeAppList>") != std::wstring::npos) << c.type;
        FreeJobScriptContents(&r);
    }
}

TEST(Masking, Cases) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    };
    const Case cases[] = {
        {L"<pwszPassword>ab</pwszPassword><x/><pwszPassword>cde</pwszPassword>",
         L"<pwszPassword>**</pwszPassword><x/><pwszPassword>***</pwszPassword>"},
        {L"<pwszPassword>ab</pwszPassword><pwszPassword>open", L"<pwszPassword>**</pwszPassword><pwszPassword>open"},
        {L"<pwszPassword a=\"1\">ab</pwszPassword>", L"<pwszPassword a=\"1\">ab</pwszPassword>"},
        {L"<pwszPassword></pwszPassword>", L"<pwszPassword></pwszPassword>"},
        {L"no tags", L"no tags"},
    };
    for (const Case& c : cases) {
        std::wstring t = c.in;
        MaskXmlElementText(t, L"<pwszPassword>", L"</pwszPassword>");
        EXPECT_EQ(std::wstring(c.out), t) << Host(c.in);
    }
}

TEST(Masking, EverySecretOfARecordAndNothingElse) {
    _QXJOBSCRIPT r = BackupRecord();
    std::wstring text = Serialize(r);
    const std::wstring original = text;
    MaskSecrets(text);
    EXPECT_EQ(original.size(), text.size());
    for (const wchar_t* secret : {L"S3cret", L"EncPassword1", L"nodepw", L"vcpw", L"guestpw"})
        EXPECT_EQ(std::wstring::npos, text.find(secret)) << Host(secret);
    EXPECT_NE(std::wstring::npos, text.find(L"node01"));
    EXPECT_NE(std::wstring::npos, text.find(L"DOMAIN\\backup"));
    FreeJobScriptContents(&r);
}

bool HaveTools() {
    return std::system("openssl version >/dev/null 2>&1") == 0 && ::access("/usr/bin/python3", X_OK) == 0;
}

std::string RunCapture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(JobScriptFile, StoredScriptIsOwnerOnlyAndDecryptsWithOpensslToValidUtf16Xml) {
    if (!HaveTools()) GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    if (!nox_test::XmllintInstalled()) GTEST_SKIP() << "needs xmllint (libxml2-utils)";
    const std::string dir = nox_test::MakeTempFolder("script");
    const std::wstring path = plat::FromUtf8(dir) + L"\\QxJobScript-00001234.xml";
    _QXJOBSCRIPT r = BackupRecord();
    ASSERT_EQ(0, SaveJobScript(path.c_str(), &r));
    const std::string file = dir + "/QxJobScript-00001234.xml";
    EXPECT_EQ(0600, coreapi_test::HostMode(file));
    const std::string blob = nox_test::ReadHostFile(file);
    ASSERT_GT(blob.size(), 128u);
    nox_test::WriteHostFile(dir + "/cipher.bin", blob.substr(128));

    const std::string key = RunCapture(std::string("/usr/bin/python3 -c 'import hashlib,sys\n"
                                            "h=hashlib.md5(sys.argv[1].encode(\"utf-16-le\")).digest()\n"
                                            "a=bytes(x^y for x,y in zip(h+bytes(48),b\"\\x36\"*64))\n"
                                            "b=bytes(x^y for x,y in zip(h+bytes(48),b\"\\x5c\"*64))\n"
                                            "print((hashlib.md5(a).digest()+hashlib.md5(b).digest()).hex())' '") +
                                kDefaultPassPhrase + "'");
    ASSERT_EQ(64u, key.size());
    ASSERT_EQ(0, std::system(("openssl enc -d -aes-256-cbc -K " + key + " -iv 00000000000000000000000000000000 -in " +
                              dir + "/cipher.bin -out " + dir + "/plain.xml")
                                 .c_str()));
    const std::string plain = nox_test::ReadHostFile(dir + "/plain.xml");
    EXPECT_EQ(plat::ToUtf16LeBytes(Serialize(r)), plain);
    ASSERT_GE(plain.size(), 2u);
    EXPECT_EQ('<', plain[0]);
    EXPECT_EQ('\0', plain[1]);  // UTF-16LE, no byte-order mark
    EXPECT_EQ(0, nox_test::RunXmllint(dir + "/plain.xml"));
    EXPECT_NE(std::wstring::npos, plat::FromUtf16LeBytes(plain.data(), plain.size()).find(L"S3cret"));
    FreeJobScriptContents(&r);
}

TEST(JobScriptFile, ATextBeyondTheFirstBufferIsSavedAfterOneRetry) {
    const std::string dir = nox_test::MakeTempFolder("long");
    const std::wstring path = plat::FromUtf8(dir) + L"\\QxJobScript-00000001.xml";
    _QXJOBSCRIPT r = BackupRecord();
    std::free(r.pwszComments);
    r.pwszComments = Dup(std::wstring(70000, L'c').c_str());
    ASSERT_EQ(0, SaveJobScript(path.c_str(), &r));
    std::string blob = nox_test::ReadHostFile(dir + "/QxJobScript-00000001.xml");
    DWORD n = static_cast<DWORD>(blob.size());
    ASSERT_EQ(0, QxDecryptData(reinterpret_cast<BYTE*>(blob.data()), &n));
    EXPECT_NE(std::wstring::npos, plat::FromUtf16LeBytes(blob.data(), n).find(std::wstring(70000, L'c')));
    FreeJobScriptContents(&r);
}

TEST(JobScriptFile, AnOldFileOfTheSameNameIsReplacedOwnerOnly) {
    const std::string dir = nox_test::MakeTempFolder("old");
    nox_test::WriteHostFile(dir + "/QxJobScript-00000002.xml", "old");
    ::chmod((dir + "/QxJobScript-00000002.xml").c_str(), 0666);
    _QXJOBSCRIPT r = BackupRecord();
    ASSERT_EQ(0, SaveJobScript((plat::FromUtf8(dir) + L"\\QxJobScript-00000002.xml").c_str(), &r));
    EXPECT_EQ(0600, coreapi_test::HostMode(dir + "/QxJobScript-00000002.xml"));
    FreeJobScriptContents(&r);
}

void SetSaveJobScript(DWORD value) {
    plat::RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, coreapi_test::kProductKey));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(k.get(), L"SaveJobScript", value));
}

TEST(PlainCopies, DebugCopyIsMaskedOwnerOnlyInTheEnginesFolder) {
    const std::string debug = coreapi_test::InstallEnvironment::install + "/QxTemp";
    const std::string dir = nox_test::MakeTempFolder("debug");
    _QXJOBSCRIPT r = BackupRecord();
    SetSaveJobScript(0);
    ASSERT_EQ(0, SaveJobScript((plat::FromUtf8(dir) + L"\\QxJobScript-00000003.xml").c_str(), &r));
    EXPECT_EQ(-1, coreapi_test::HostMode(debug));

    SetSaveJobScript(1);
    ::mkdir(debug.c_str(), 0777);  // a folder left open by someone: made owner-only again
    ::chmod(debug.c_str(), 0777);
    ASSERT_EQ(0, SaveJobScript((plat::FromUtf8(dir) + L"\\QxJobScript-00000003.xml").c_str(), &r));
    SetSaveJobScript(0);
    EXPECT_EQ(0700, coreapi_test::HostMode(debug));
    std::vector<plat::DirEntry> entries;
    ASSERT_EQ(0u, plat::Fs().List(plat::FromUtf8(debug), &entries));
    ASSERT_EQ(1u, entries.size());
    const std::string copy = debug + "/" + plat::ToUtf8(entries[0].name);
    EXPECT_EQ(0600, coreapi_test::HostMode(copy));
    const std::string bytes = nox_test::ReadHostFile(copy);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2));
    const std::wstring text = plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
    std::wstring masked = Serialize(r);
    EXPECT_EQ(masked.size(), text.size());
    MaskSecrets(masked);
    EXPECT_EQ(masked, text);
    EXPECT_EQ(std::wstring::npos, text.find(L"S3cret"));
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(copy));
    FreeJobScriptContents(&r);
}

TEST(PlainCopies, JobFolderCopyReadsBackWithMaskedPasswords) {
    const std::string dir = nox_test::MakeTempFolder("plain");
    const std::wstring path = plat::FromUtf8(dir) + L"\\JobScript.xml";
    _QXJOBSCRIPT r = BackupRecord();
    ASSERT_EQ(0, ConvertJobscriptToPlainXml(path.c_str(), &r));
    EXPECT_EQ(0600, coreapi_test::HostMode(dir + "/JobScript.xml"));
    _QXJOBSCRIPT* back = nullptr;
    void* handle = nullptr;
    ASSERT_EQ(0, ConvertXmlToJobscript(path.c_str(), &back, &handle));
    EXPECT_EQ(0x1234u, back->ulShrMemID);
    EXPECT_STREQ(L"node01", back->pQxNodeList[0].pwszNodeName);
    EXPECT_EQ(std::wstring(std::wcslen(L"S3cret&lt;pw&gt;&amp;"), L'*'), back->pwszPassword);
    EXPECT_STREQ(L"******", back->pQxNodeList[0].pwszUserPW);
    ReleaseJobscript(handle);

    EXPECT_EQ(-1, ConvertXmlToJobscript((plat::FromUtf8(dir) + L"\\missing.xml").c_str(), &back, &handle));
    nox_test::WriteHostFile(dir + "/other.xml", "<NotAJob/>");
    EXPECT_EQ(-1, ConvertXmlToJobscript((plat::FromUtf8(dir) + L"\\other.xml").c_str(), &back, &handle));
    FreeJobScriptContents(&r);
}

}  // namespace
