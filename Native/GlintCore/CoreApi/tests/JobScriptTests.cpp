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

#include "ArchiveJobScript.h"
#include "CoreApiJobScriptLayout.h"
#include "CoreApiTestSupport.h"
#include "CoreFuncsHostServices.h"
#include "Files.h"
#include "Registry.h"
#include "Script/JobScriptFile.h"
#include "Script/JobScriptLayout.h"
#include "ShellCommands.h"
#include "TestSupport.h"
#include "Text.h"
#include "XmlKit.h"

namespace {

using coreapi_test::Dup;
using namespace coreapi;

// Follows a job record through its forms: structure, XML text, encrypted script file, masked plain
// copy, and back to a structure. BackupRecord makes a record with the awkward cases in it, and
// Serialize gives the text against which the files are compared. The archive tests do the same for
// the archive record, but write their input at fixed byte offsets, so that the declared structures
// and the layout description are both held to the layout the callers use. Structures read back
// belong to a handle and may be used only until it is released. The switch for debug copies is a
// registry value shared by the tests, so the test that turns it on turns it off again.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// The engine's default data-cipher pass phrase (its setting's default value).
const char* const kDefaultPassPhrase = "ZQ-Lumeno-Nox:DataCipher#2009";

// Zeroed memory makes every member not set later a null pointer or a zero count, and the
// serialiser and FreeJobScriptContents walk the record by these. It comes from calloc like the
// other parts of a record, so it can be released along with them.
template <class T>
T* Array(size_t n) {
    return static_cast<T*>(std::calloc(n, sizeof(T)));
}

// A backup record with two nodes, volumes with items, and a filter array
// whose members are read as three different records.
_QXJOBSCRIPT BackupRecord() {
    // The caller owns the contents and gives them back with FreeJobScriptContents. Everything not
    // set below stays null or zero, and the tests rely on that to see that a null string is read
    // back as null.
    _QXJOBSCRIPT r{};
    r.ulVersion = 3;
    r.ulShrMemID = 0x1234;
    r.usJobType = kJobTypeBackup;
    r.nNodeItems = 2;
    r.pQxNodeList = Array<_QXNODE>(2);
    // Has the characters XML must escape and a letter outside ASCII, so both the escaping and the
    // UTF-16 conversion are exercised.
    r.pwszDestPath = Dup(L"/srv/dest\\Nox <&> \u00e4");
    r.pwszUserName = Dup(L"DOMAIN\\backup");
    r.pwszPassword = Dup(L"S3cret<pw>&");
    // Empty but not null: the two have to stay distinct on the way through the XML.
    r.pwszComments = Dup(L"");
    r.pwszEncryptPassword = Dup(L"EncPassword1");
    r.usJobMethod = 1;
    r.dwCompressionLevel = 2;
    r.launcherInstanceUUID = Dup(L"{11111111-2222-3333-4444-555555555555}");
    _QXNODE& n = r.pQxNodeList[0];
    n.pwszNodeName = Dup(L"node01");
    n.pwszUserPW = Dup(L"nodepw");
    // This one count serves both the backup and the restore volume list. Which of them is
    // converted depends on the job type, so filling both lets a test see that the other is left
    // out.
    n.nVolumeApp = 1;
    n.pBackupVolumeList = Array<QXBACKUPVOL>(1);
    n.pBackupVolumeList[0].pwszVolName = Dup(L"C:\\");
    n.pBackupVolumeList[0].nVolItemAppComp = 1;
    n.pBackupVolumeList[0].pVolItemAppCompList = Array<tagQxVolItemAppComp>(1);
    n.pBackupVolumeList[0].pVolItemAppCompList[0].pwszFileorDir = Dup(L"C:\\data");
    n.pRestoreVolumeAppList = Array<QXRESTVOLAPP>(1);  // not serialised for a backup
    n.pRestoreVolumeAppList[0].pwszPath = Dup(L"never written");
    n.nFilterItems = 3;
    // The array is allocated and indexed as tagZWFILTER_FILE, and elements 1 and 2 are then filled
    // as other filter records in the same slots. The usFilterType of each element tells the
    // serialiser how to read it.
    n.pvFilterList = Array<tagZWFILTER_FILE>(3);
    n.pvFilterList[0].usFilterType = kFilterFile;
    n.pvFilterList[0].nItems = 2;
    // Two names, each with its own terminator, then the literal's closing one: 6 + 6 + 1 = 13
    // characters. sizeof counts all of them, so the copy keeps the double zero at the end of the
    // list.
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
    // A nonzero byte inside the reserved array shows whether the array is carried over or merely
    // comes back zeroed.
    size->aucReserved[7] = 0xAB;
    n.m_VCESXCredentials.Password = Dup(L"vcpw");
    // Negative on purpose, to show that the field travels as a signed number.
    n.m_VCESXCredentials.VIport = -443;
    n.m_GuestHostCredentials.VMPassword = Dup(L"guestpw");
    n.m_VSphereRestore_JobScript.m_vmDiskCount = 1;
    n.m_VSphereRestore_JobScript.m_pDiskDataStores = Array<tagVSphereRestore_DiskDataStore>(1);
    n.m_VSphereRestore_JobScript.m_pDiskDataStores[0].m_dataStore = Dup(L"ds1");
    // The second node has nothing but a name, so a node with empty lists is covered as well.
    r.pQxNodeList[1].pwszNodeName = Dup(L"node02");
    return r;
}

std::wstring Serialize(const _QXJOBSCRIPT& r) {
    std::wstring text, error;
    // Reports a failure without stopping the test, and adds the serialiser's own error text to the
    // message.
    EXPECT_EQ(0, SerializeJobScript(&r, &text, &error)) << plat::ToUtf8(error);
    return text;
}

std::string Host(const std::wstring& p) { return plat::ToUtf8(p); }

TEST(JobScriptText, RoundTripThroughTheLayoutDescription) {
    _QXJOBSCRIPT r = BackupRecord();
    const std::wstring text = Serialize(r);
    // The markup characters in the password must be escaped, otherwise they would be read as tags.
    EXPECT_NE(std::wstring::npos, text.find(L"<pwszPassword>S3cret&lt;pw&gt;&amp;</pwszPassword>"));
    // The restore list is filled in the record, but this is a backup, so its text may not appear.
    EXPECT_EQ(std::wstring::npos, text.find(L"never written"));
    // Each filter element is named after the structure it really holds, not after the declared
    // type of the array. The reader needs this to choose the right layout for it.
    EXPECT_NE(std::wstring::npos, text.find(L"<tagZWFILTER_TIMERANGE>"));
    EXPECT_NE(std::wstring::npos, text.find(L"<tagZWFILTER_SIZE>"));

    // The parser takes UTF-16LE bytes, so the wide string can't be handed over as it lies in
    // memory.
    const std::string bytes = plat::ToUtf16LeBytes(text);
    void* handle = nullptr;
    ASSERT_EQ(0, XmlKitXmlTextToStruct(JobScriptResource, kLayoutResource, kRuleResource, L"_QXJOBSCRIPT",
                                       reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                                       &handle));
    void* rec = nullptr;
    DWORD size = 0;
    // The buffer belongs to the handle, so every check on it has to come before
    // XmlKitReleaseStruct.
    ASSERT_EQ(0, XmlKitGetStructBuffer(handle, &rec, &size));
    // Stops the test before the cast if the layout description and the compiled structure disagree
    // about the size.
    ASSERT_EQ(sizeof(_QXJOBSCRIPT), size);
    const auto* b = static_cast<const _QXJOBSCRIPT*>(rec);
    EXPECT_EQ(0x1234u, b->ulShrMemID);
    EXPECT_EQ(1u, b->usJobMethod);
    // Compared with the original record, which is why r is freed only at the end.
    EXPECT_STREQ(r.pwszDestPath, b->pwszDestPath);
    EXPECT_STREQ(L"S3cret<pw>&", b->pwszPassword);
    // Empty comes back as empty and, one line on, null as null.
    EXPECT_STREQ(L"", b->pwszComments);
    EXPECT_EQ(nullptr, b->pwszUserName_2);
    ASSERT_EQ(2u, b->nNodeItems);
    const _QXNODE& n = b->pQxNodeList[0];
    EXPECT_STREQ(L"node01", n.pwszNodeName);
    ASSERT_NE(nullptr, n.pBackupVolumeList);
    // nVolumeApp is 1, so a null pointer here means the list was left out by the rule and not for
    // want of entries.
    EXPECT_EQ(nullptr, n.pRestoreVolumeAppList);
    EXPECT_STREQ(L"C:\\data", n.pBackupVolumeList[0].pVolItemAppCompList[0].pwszFileorDir);
    ASSERT_EQ(3u, n.nFilterItems);
    EXPECT_EQ(2u, n.pvFilterList[0].nItems);
    // Compares 12 characters, both names with their terminators, because a normal string
    // comparison would stop after the first name.
    EXPECT_EQ(0, std::memcmp(L"a.txt\0b.doc\0", n.pvFilterList[0].pszNameList, 12 * sizeof(wchar_t)));
    const auto* range = reinterpret_cast<const tagZWFILTER_TIMERANGE*>(&n.pvFilterList[1]);
    EXPECT_EQ(kFilterTimeRange, range->usFilterType);
    EXPECT_EQ(200u, range->ulEndTime);
    // The slot is read as the size filter again, the same view that was used to fill it.
    const auto* sz = reinterpret_cast<const tagZWFILTER_SIZE*>(&n.pvFilterList[2]);
    EXPECT_EQ(4096u, sz->ulLowSize);
    EXPECT_EQ(0xAB, sz->aucReserved[7]);
    EXPECT_EQ(-443, n.m_VCESXCredentials.VIport);
    EXPECT_STREQ(L"ds1", n.m_VSphereRestore_JobScript.m_pDiskDataStores[0].m_dataStore);
    EXPECT_STREQ(L"node02", b->pQxNodeList[1].pwszNodeName);
    XmlKitReleaseStruct(handle);
    FreeJobScriptContents(&r);
}

// The record has both lists filled and only the type changes between the passes, so any difference
// in the text comes from the type. Type 0 writes the backup list, type 1 the restore list and type
// 2 neither.
TEST(JobScriptText, VolumeListsFollowTheJobType) {
    struct Case {
        uint32_t type;
        bool backupList, restoreList;
    };
    for (const Case c : {Case{0, true, false}, Case{1, false, true}, Case{2, false, false}}) {
        _QXJOBSCRIPT r = BackupRecord();
        // Has to be set before Serialize, which picks the list by this field.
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
    // One star replaces each character, so ab becomes two stars and cde three. An element without
    // its closing tag is left alone, as is an opening tag with an attribute, because the tag is
    // matched as literal text.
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
        // Works in place, so each case gets a fresh copy of its input.
        MaskXmlElementText(t, L"<pwszPassword>", L"</pwszPassword>");
        EXPECT_EQ(std::wstring(c.out), t) << Host(c.in);
    }
}

TEST(Masking, EverySecretOfARecordAndNothingElse) {
    _QXJOBSCRIPT r = BackupRecord();
    std::wstring text = Serialize(r);
    // Kept because MaskSecrets overwrites the text it is given.
    const std::wstring original = text;
    MaskSecrets(text);
    // Masking may not change the length, so the rest of the text stays at the same positions.
    EXPECT_EQ(original.size(), text.size());
    for (const wchar_t* secret : {L"S3cret", L"EncPassword1", L"nodepw", L"vcpw", L"guestpw"})
        EXPECT_EQ(std::wstring::npos, text.find(secret)) << Host(secret);
    // Node and user names are no secrets and have to survive the masking.
    EXPECT_NE(std::wstring::npos, text.find(L"node01"));
    EXPECT_NE(std::wstring::npos, text.find(L"DOMAIN\\backup"));
    FreeJobScriptContents(&r);
}

// Both tools are needed: python3 derives the key and openssl decrypts with it. Without them the
// test is skipped and does not fail.
bool HaveTools() {
    return std::system("openssl version >/dev/null 2>&1") == 0 && ::access("/usr/bin/python3", X_OK) == 0;
}

// Drops the line ends printed by the command, so the result can be put into another command line
// and its length checked.
std::string RunCapture(const std::string& command) {
    std::string out = nox_test::CommandOutput(command);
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
    // The encrypted text begins after the first 128 bytes, so a file no longer than that would
    // hold none.
    ASSERT_GT(blob.size(), 128u);
    nox_test::WriteHostFile(dir + "/cipher.bin", blob.substr(128));

    // Derives the key independently of the engine. The pass phrase is hashed as UTF-16LE with MD5,
    // the 16-byte hash is padded with 48 zero bytes to 64, and two copies are XORed with 0x36 and
    // 0x5c and hashed again. The two 16-byte results side by side are the 32 bytes AES-256 needs.
    const std::string key =
        RunCapture(std::string("/usr/bin/python3 -c 'import hashlib,sys\n"
                               "h=hashlib.md5(sys.argv[1].encode(\"utf-16-le\")).digest()\n"
                               "a=bytes(x^y for x,y in zip(h+bytes(48),b\"\\x36\"*64))\n"
                               "b=bytes(x^y for x,y in zip(h+bytes(48),b\"\\x5c\"*64))\n"
                               "print((hashlib.md5(a).digest()+hashlib.md5(b).digest()).hex())' '") +
                   kDefaultPassPhrase + "'");
    // 32 key bytes are 64 hexadecimal digits; any other length means the script failed, and
    // openssl should not be run with its output.
    ASSERT_EQ(64u, key.size());
    ASSERT_EQ(0, std::system(("openssl enc -d -aes-256-cbc -K " + key + " -iv 00000000000000000000000000000000 -in " +
                              dir + "/cipher.bin -out " + dir + "/plain.xml")
                                 .c_str()));
    const std::string plain = nox_test::ReadHostFile(dir + "/plain.xml");
    // Byte for byte the serialiser's text: encryption adds nothing to it once openssl has removed
    // the padding.
    EXPECT_EQ(plat::ToUtf16LeBytes(Serialize(r)), plain);
    ASSERT_GE(plain.size(), 2u);
    EXPECT_EQ('<', plain[0]);
    // The zero after the first character is the high byte of a UTF-16LE unit.
    EXPECT_EQ('\0', plain[1]);  // UTF-16LE, no byte-order mark
    EXPECT_EQ(0, nox_test::RunXmllint(dir + "/plain.xml"));
    // Inside the encryption the password is complete; masking applies to the plain copies only.
    EXPECT_NE(std::wstring::npos, plat::FromUtf16LeBytes(plain.data(), plain.size()).find(L"S3cret"));
    FreeJobScriptContents(&r);
}

TEST(JobScriptFile, ATextBeyondTheFirstBufferIsSavedAfterOneRetry) {
    const std::string dir = nox_test::MakeTempFolder("long");
    const std::wstring path = plat::FromUtf8(dir) + L"\\QxJobScript-00000001.xml";
    _QXJOBSCRIPT r = BackupRecord();
    // Releases the old comment before the pointer is replaced, as nothing else refers to it.
    std::free(r.pwszComments);
    // 70000 characters are 140000 bytes in UTF-16, and that is only one field of the text.
    r.pwszComments = Dup(std::wstring(70000, L'c').c_str());
    ASSERT_EQ(0, SaveJobScript(path.c_str(), &r));
    std::string blob = nox_test::ReadHostFile(dir + "/QxJobScript-00000001.xml");
    // Goes in as the length of the encrypted data and comes out as that of the text. The buffer is
    // decrypted in place, so only the first n bytes may be read afterwards.
    DWORD n = static_cast<DWORD>(blob.size());
    ASSERT_EQ(0, QxDecryptData(reinterpret_cast<BYTE*>(blob.data()), &n));
    // Looks for the whole run of 70000, so a text cut off at the first buffer's size would be
    // noticed.
    EXPECT_NE(std::wstring::npos, plat::FromUtf16LeBytes(blob.data(), n).find(std::wstring(70000, L'c')));
    FreeJobScriptContents(&r);
}

TEST(JobScriptFile, AnOldFileOfTheSameNameIsReplacedOwnerOnly) {
    const std::string dir = nox_test::MakeTempFolder("old");
    // The old file is given mode 0666 below, so keeping its permissions would show in the check.
    nox_test::WriteHostFile(dir + "/QxJobScript-00000002.xml", "old");
    ::chmod((dir + "/QxJobScript-00000002.xml").c_str(), 0666);
    _QXJOBSCRIPT r = BackupRecord();
    ASSERT_EQ(0, SaveJobScript((plat::FromUtf8(dir) + L"\\QxJobScript-00000002.xml").c_str(), &r));
    // A mode given at creation has no effect on a file that already exists, so the old one may not
    // simply be opened and overwritten.
    EXPECT_EQ(0600, coreapi_test::HostMode(dir + "/QxJobScript-00000002.xml"));
    FreeJobScriptContents(&r);
}

// Switches the debug copies on or off for the entire installation, so whoever sets it to 1 has to
// set it back. A failing ASSERT here leaves this function only and not the calling test.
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
    // With the switch off not even the folder is made. This also requires that nothing before this
    // test has created it.
    EXPECT_EQ(-1, coreapi_test::HostMode(debug));

    SetSaveJobScript(1);
    ::mkdir(debug.c_str(), 0777);  // a folder left open by someone: made owner-only again
    ::chmod(debug.c_str(), 0777);
    ASSERT_EQ(0, SaveJobScript((plat::FromUtf8(dir) + L"\\QxJobScript-00000003.xml").c_str(), &r));
    // Done before the checks, so that a failing one can't leave the switch on for later tests.
    SetSaveJobScript(0);
    EXPECT_EQ(0700, coreapi_test::HostMode(debug));
    std::vector<plat::DirEntry> entries;
    ASSERT_EQ(0u, plat::Fs().List(plat::FromUtf8(debug), &entries));
    // One save makes exactly one copy, and the save made with the switch off left none.
    ASSERT_EQ(1u, entries.size());
    const std::string copy = debug + "/" + plat::ToUtf8(entries[0].name);
    EXPECT_EQ(0600, coreapi_test::HostMode(copy));
    const std::string bytes = nox_test::ReadHostFile(copy);
    ASSERT_GE(bytes.size(), 2u);
    // The plain copy starts with a UTF-16LE byte-order mark, unlike the encrypted script; it is
    // skipped before the text is compared.
    EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2));
    const std::wstring text = plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
    std::wstring masked = Serialize(r);
    // Compared with the unmasked text, to show that the copy kept its length.
    EXPECT_EQ(masked.size(), text.size());
    MaskSecrets(masked);
    // Equality with the masked text covers the whole file, so nothing but the secrets may differ.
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
    // back points into memory owned by handle, so it may not be used after ReleaseJobscript.
    ASSERT_EQ(0, ConvertXmlToJobscript(path.c_str(), &back, &handle));
    EXPECT_EQ(0x1234u, back->ulShrMemID);
    EXPECT_STREQ(L"node01", back->pQxNodeList[0].pwszNodeName);
    // The mask is laid over the escaped text and not over the password itself. The password has 11
    // characters, but its escaped form has 6 + 4 + 2 + 4 + 5 = 21, so 21 stars are read back.
    EXPECT_EQ(std::wstring(std::wcslen(L"S3cret&lt;pw&gt;&amp;"), L'*'), back->pwszPassword);
    // Nothing in this password needs escaping, so its six characters give six stars.
    EXPECT_STREQ(L"******", back->pQxNodeList[0].pwszUserPW);
    ReleaseJobscript(handle);

    // A file that can't be read gives -1, and so does valid XML whose root is another element.
    EXPECT_EQ(-1, ConvertXmlToJobscript((plat::FromUtf8(dir) + L"\\missing.xml").c_str(), &back, &handle));
    nox_test::WriteHostFile(dir + "/other.xml", "<NotAJob/>");
    EXPECT_EQ(-1, ConvertXmlToJobscript((plat::FromUtf8(dir) + L"\\other.xml").c_str(), &back, &handle));
    FreeJobScriptContents(&r);
}

// ---- The archive job record -------------------------------------------------------------------

// The archive record's layout as callers lay it out (64-bit): every structure's
// size and every field's offset, size and serialiser type, in field order.
struct GoldenField {
    // Names are compared as well as numbers, because they become the element names in the stored
    // script.
    const char* name;
    size_t offset, size;
    const char* type;
};
// size includes the padding at the end: the last field of the cloud destination ends at 132, but
// the structure takes 136 because its pointers need 8-byte alignment.
struct GoldenStruct {
    const char* name;
    size_t size;
    std::vector<GoldenField> fields;
};

// Written out as plain numbers and not taken from offsetof, so that a changed declaration is
// caught instead of followed. Gaps between the offsets are alignment: dwDestType ends at 68 and
// the pointer after it starts at 72, and dwArchiveLogDays ends at 148 while the 64-bit date starts
// at 152. When a field is added, the offsets after it and the size must be worked out again.
const std::vector<GoldenStruct>& ArchiveGolden() {
    static const std::vector<GoldenStruct> golden = {
        {"_QXARCHIVEJOBSCRIPT",
         176,
         {{"ulVersion", 0, 4, "ulong"},
          {"ulShrMemID", 4, 4, "ulong"},
          {"usJobType", 8, 4, "ulong"},
          {"nNodeItems", 12, 4, "ulong"},
          {"pwszBackupSessionPath", 16, 8, "wchar_t*"},
          {"pQxNodeList", 24, 8, "_QXARCHIVEQXNODE*"},
          {"pwszBackupDestUserName", 32, 8, "wchar_t*"},
          {"pwszBackupDestPassword", 40, 8, "wchar_t*"},
          {"pDiskDest", 48, 8, "_QXARCHIVEDISKDESTINFO*"},
          {"pCloudDest", 56, 8, "_QXARCHIVECLOUDDESTINFO*"},
          {"dwDestType", 64, 4, "ulong"},
          {"pwszComments", 72, 8, "wchar_t*"},
          {"pwszBeforeJob", 80, 8, "wchar_t*"},
          {"pwszAfterJob", 88, 8, "wchar_t*"},
          {"pwszPrePostUser", 96, 8, "wchar_t*"},
          {"pwszPrePostPassword", 104, 8, "wchar_t*"},
          {"pwszEncrptionPassword", 112, 8, "wchar_t*"},
          {"usPreExitCode", 120, 4, "ulong"},
          {"usJobMethod", 124, 4, "ulong"},
          {"usRestPoint", 128, 4, "ulong"},
          {"fOptions", 132, 4, "ulong"},
          {"dwCompressionLevel", 136, 4, "ulong"},
          {"dwJobHistoryDays", 140, 4, "ulong"},
          {"dwArchiveLogDays", 144, 4, "ulong"},
          {"ftPurgeFileBeforeThisDate", 152, 8, "int64"},
          {"dwEncryptionEnabled", 160, 4, "ulong"},
          {"dwproductType", 164, 4, "ulong"},
          {"pwszvmInstanceUUID", 168, 8, "wchar_t*"}}},
        {"_QXARCHIVEQXNODE",
         88,
         {{"pwszNodeName", 0, 8, "wchar_t*"},
          {"pwszNodeAddr", 8, 8, "wchar_t*"},
          {"pwszUserName", 16, 8, "wchar_t*"},
          {"pwszUserPW", 24, 8, "wchar_t*"},
          {"pwszSessPath", 32, 8, "wchar_t*"},
          {"ulSessNum", 40, 4, "ulong"},
          {"nVolumeApp", 44, 4, "ulong"},
          {"pArchiveVolumeAppList", 48, 8, "_QXARCHIVESOURCE*"},
          {"pRestoreVolumeAppList", 56, 8, "_QXARCHIVERESTVOLAPP*"},
          {"nFilterItems", 64, 4, "ulong"},
          {"pvFilterList", 72, 8, "void*"},
          {"fOptions", 80, 4, "ulong"}}},
        {"_QXARCHIVESOURCE",
         24,
         {{"fOptions", 0, 4, "ulong"},
          {"nVolItemAppComp", 4, 4, "ulong"},
          {"pwszVolName", 8, 8, "wchar_t*"},
          {"pVolItemAppCompList", 16, 8, "_QXARCHIVEBACKUPVOLAPP*"}}},
        {"_QXARCHIVEBACKUPVOLAPP",
         32,
         {{"fOptions", 0, 4, "ulong"},
          {"pwszFileorDir", 8, 8, "wchar_t*"},
          {"pvFilterList", 16, 8, "void*"},
          {"nFilterItems", 24, 4, "ulong"}}},
        {"_QXARCHIVERESTVOLAPP",
         88,
         {{"fOptions", 0, 4, "ulong"},
          {"OnConflictMethod", 4, 4, "ulong"},
          {"ulSubSessNum", 8, 4, "ulong"},
          {"ulFileSystem", 12, 4, "ulong"},
          {"lVolAppSize", 16, 8, "int64"},
          {"pDestVolumeName", 24, 8, "wchar_t*"},
          {"pwszPath", 32, 8, "wchar_t*"},
          {"nDestItemCount", 40, 4, "ulong"},
          {"pDestItemList", 48, 8, "_QXARCHIVERESTOREVOLITEMAPPCOMP*"},
          {"nVolItemAppComp", 56, 4, "ulong"},
          {"pVolItemAppCompList", 64, 8, "_QXARCHIVERESTOREVOLITEMAPPCOMP*"},
          {"pvFilterList", 72, 8, "tagZWFILTER_FILE*"},
          {"nFilterItems", 80, 4, "ulong"}}},
        {"_QXARCHIVERESTOREVOLITEMAPPCOMP",
         16,
         {{"pwszFileorDir", 0, 8, "wchar_t*"}, {"fOptions", 8, 4, "ulong"}, {"ulFileVersion", 12, 4, "ulong"}}},
        {"_QXARCHIVEDISKDESTINFO",
         24,
         {{"pwszDestpath", 0, 8, "wchar_t*"}, {"pwszUserName", 8, 8, "wchar_t*"}, {"pwszPassword", 16, 8, "wchar_t*"}}},
        {"_QXARCHIVECLOUDDESTINFO",
         136,
         {{"bUseProxy", 0, 4, "long"},
          {"pwszProxyServerName", 8, 8, "wchar_t*"},
          {"dwProxyServerPort", 16, 4, "ulong"},
          {"bproxyRequiresAuth", 20, 4, "long"},
          {"pwszProxyPassword", 24, 8, "wchar_t*"},
          {"pwszproxyUserName", 32, 8, "wchar_t*"},
          {"pwszCloudBucketName", 40, 8, "wchar_t*"},
          {"pwszCloudDisplayBucketName", 48, 8, "wchar_t*"},
          {"pwszCloudBucketRegionName", 56, 8, "wchar_t*"},
          {"dwCloudVendorType", 64, 4, "ulong"},
          {"pwszVendorHostname", 72, 8, "wchar_t*"},
          {"pwszVendorUsername", 80, 8, "wchar_t*"},
          {"pwszVendorPassword", 88, 8, "wchar_t*"},
          {"pwszVendorCertificatePath", 96, 8, "wchar_t*"},
          {"pwszCertificatePassword", 104, 8, "wchar_t*"},
          {"pwszCloudVendorURL", 112, 8, "wchar_t*"},
          {"dwVendorPort", 120, 4, "ulong"},
          {"dwDestinationProperties", 124, 4, "ulong"},
          {"dwCloudVendorSubType", 128, 4, "ulong"}}},
    };
    return golden;
}

// Goes from the expected table to the description by structure name, then compares the fields by
// position. The order of the fields counts as much as their values.
TEST(ArchiveJobScriptLayout, TheLayoutDescriptionStatesTheCallersLayout) {
    const std::vector<coreapi_layout::StructLayout> layouts = coreapi_layout::Layouts();
    for (const GoldenStruct& g : ArchiveGolden()) {
        SCOPED_TRACE(g.name);
        const coreapi_layout::StructLayout* s = nullptr;
        for (const coreapi_layout::StructLayout& l : layouts)
            if (std::string(l.name) == g.name) s = &l;
        // Stops the test for a structure that is not described, as s is used right after.
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(g.size, s->size);
        // Must hold before the loop, which uses one index for both lists.
        ASSERT_EQ(g.fields.size(), s->fields.size());
        for (size_t i = 0; i < g.fields.size(); ++i) {
            SCOPED_TRACE(g.fields[i].name);
            EXPECT_STREQ(g.fields[i].name, s->fields[i].name);
            EXPECT_EQ(g.fields[i].offset, s->fields[i].offset);
            EXPECT_EQ(g.fields[i].size, s->fields[i].size);
            EXPECT_EQ(g.fields[i].type, s->fields[i].type);
        }
    }
    // The archive record and its parts are stated once each; the node list of
    // an older reading of the record is gone.
    size_t archive = 0;
    for (const coreapi_layout::StructLayout& l : layouts) {
        EXPECT_STRNE("_QXNODELIST", l.name);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        if (std::string(l.name).rfind("_QXARCHIVE", 0) == 0) ++archive;
    }
    // Finding all eight by name is not enough; a further structure with the prefix or a second
    // copy of one would make this count differ.
    EXPECT_EQ(ArchiveGolden().size(), archive);
}

TEST(ArchiveJobScriptLayout, TheRulesConvertTheVolumeListOfTheJobTypeAndTheRestoreArrays) {
    // The rules are searched as text, so the checks depend on the order and spacing of the
    // attributes as well as on their values.
    const std::wstring rules = coreapi_layout::kRules;
    // ref and refvalue make a rule conditional: the archive list is converted only when the job
    // record's usJobType is 8, the restore list only when it is 10.
    EXPECT_NE(
        std::wstring::npos,
        rules.find(L"<RuleItem name=\"pArchiveVolumeAppList\" type=\"StructArrayPtr\" structname=\"_QXARCHIVESOURCE\" "
                   L"num=\"nVolumeApp\" ref=\"_QXARCHIVEJOBSCRIPT.usJobType\" refvalue=\"8\"/>"));
    EXPECT_NE(
        std::wstring::npos,
        rules.find(
            L"<RuleItem name=\"pRestoreVolumeAppList\" type=\"StructArrayPtr\" structname=\"_QXARCHIVERESTVOLAPP\" "
            L"num=\"nVolumeApp\" ref=\"_QXARCHIVEJOBSCRIPT.usJobType\" refvalue=\"10\"/>"));
    // This rule has no condition, so the items follow whenever their volume is converted.
    EXPECT_NE(std::wstring::npos, rules.find(L"<RuleItem name=\"pVolItemAppCompList\" type=\"StructArrayPtr\" "
                                             L"structname=\"_QXARCHIVEBACKUPVOLAPP\" num=\"nVolItemAppComp\"/>"));
    // No rule for the record's node: it is one node whatever nNodeItems holds.
    EXPECT_EQ(std::wstring::npos, rules.find(L"<Rules name=\"_QXARCHIVEJOBSCRIPT\">"));
}

// Bytes laid out by a caller at the record's offsets, apart from the declarations.
struct RawRecord {
    // Starts out as zeros, so fields not written are null pointers and zero numbers, and so is the
    // padding.
    explicit RawRecord(size_t size) : bytes(size, 0) {}
    // memcpy writes at any offset without asking for alignment. The offset is not checked: it and
    // the value's size must lie within the size given to the constructor.
    void U32(size_t offset, uint32_t v) { std::memcpy(bytes.data() + offset, &v, sizeof v); }
    void I64(size_t offset, int64_t v) { std::memcpy(bytes.data() + offset, &v, sizeof v); }
    // Stores the address only, so what it points to must live until the record has been saved.
    void Ptr(size_t offset, const void* p) { std::memcpy(bytes.data() + offset, &p, sizeof p); }
    void Str(size_t offset, const wchar_t* s) { Ptr(offset, s); }
    std::vector<unsigned char> bytes;
};

// The stored archive script read back the way the archive program reads it.
struct ArchiveScriptReadBack {
    // Releases the handle also when Read got as far as the conversion and then returned false.
    ~ArchiveScriptReadBack() {
        if (handle) XmlKitReleaseStruct(handle);
    }
    // Goes from file to decrypted bytes to structure, and keeps the text for checks on the tags.
    // record points into the handle's memory and so is valid only as long as this object.
    bool Read(const std::string& hostPath) {
        std::string blob = nox_test::ReadHostFile(hostPath);
        DWORD length = static_cast<DWORD>(blob.size());
        // length is cut to that of the decrypted text, and both uses below depend on the new
        // value.
        if (QxDecryptData(reinterpret_cast<BYTE*>(blob.data()), &length) != 0) return false;
        text = plat::FromUtf16LeBytes(blob.data(), length);
        if (XmlKitXmlTextToStruct(JobScriptResource, kLayoutResource, kRuleResource, L"_QXARCHIVEJOBSCRIPT",
                                  reinterpret_cast<const BYTE*>(blob.data()), length, &handle) != 0)
            return false;
        void* rec = nullptr;
        DWORD size = 0;
        // The size is checked before the cast, so a description that disagrees with the
        // declaration is reported as a failure and not read as wrong fields.
        if (XmlKitGetStructBuffer(handle, &rec, &size) != 0 || size != sizeof(_QXARCHIVEJOBSCRIPT)) return false;
        record = static_cast<const _QXARCHIVEJOBSCRIPT*>(rec);
        return true;
    }
    void* handle = nullptr;
    const _QXARCHIVEJOBSCRIPT* record = nullptr;
    std::wstring text;
};

TEST(ArchiveJobScriptFile, ARecordLaidOutByItsCallerReachesTheArchiveProgramWithEveryValue) {
    const std::string dir = nox_test::MakeTempFolder("archivescript");
    // The record refers to these arrays by address, so they are declared outside the loop and
    // outlive both passes. Their contents all differ, so two strings that changed places would be
    // noticed, and some have characters that XML must escape.
    wchar_t sessPath[] = L"\\\\nas\\backup\\S0000000003", destUser[] = L"DOMAIN\\archiver", destPw[] = L"Dest-Pw<1>";
    wchar_t comments[] = L"monthly \u00e4rchive", before[] = L"pre.cmd", after[] = L"post.cmd", ppUser[] = L"ppuser";
    wchar_t ppPw[] = L"pp-pw", encPw[] = L"Enc-Pw&2", uuid[] = L"{01234567-89ab-cdef-0123-456789abcdef}";
    wchar_t nodeName[] = L"node01", nodeAddr[] = L"10.0.0.7", nodeUser[] = L"nodeuser", nodePw[] = L"node-pw",
            nodeSess[] = L"\\\\nas\\backup\\node01";
    wchar_t volName[] = L"C:\\", item1[] = L"C:\\data", item2[] = L"C:\\docs\\a.txt";
    wchar_t restDest[] = L"D:\\", restPath[] = L"D:\\restored", restItem[] = L"C:\\data\\b.txt", destItem[] = L"D:\\x";
    wchar_t diskPath[] = L"\\\\nas\\archive", diskUser[] = L"diskuser", diskPw[] = L"disk-pw";
    wchar_t proxy[] = L"proxy.example", proxyPw[] = L"proxy-pw", proxyUser[] = L"DOMAIN\\proxy", bucket[] = L"bucket-1",
            display[] = L"Bucket One", region[] = L"eu-west-1", host[] = L"s3.example", vendorUser[] = L"AKIA",
            vendorPw[] = L"vendor-pw", cert[] = L"C:\\cert.pem", certPw[] = L"cert-pw", url[] = L"https://s3.example";

    // Both passes fill the same data, including the archive and the restore list; only the job
    // type decides which one reaches the reader.
    for (const uint32_t type : {kJobTypeArchive, kJobTypeArchiveRestore}) {
        SCOPED_TRACE(type);
        RawRecord item(2 * 32);  // _QXARCHIVEBACKUPVOLAPP[2]
        item.U32(0, 0x11);
        item.Str(8, item1);
        item.U32(24, 0);
        // The second element starts at 32, the size of the structure, and its fields are written
        // relative to that.
        item.U32(32 + 0, 0x12);
        item.Str(32 + 8, item2);
        RawRecord source(24);  // _QXARCHIVESOURCE[1]
        source.U32(0, 0x21);
        source.U32(4, 2);
        source.Str(8, volName);
        // The address stays good because the vector behind it is never resized after construction.
        source.Ptr(16, item.bytes.data());
        RawRecord restItems(16);  // _QXARCHIVERESTOREVOLITEMAPPCOMP[1]
        restItems.Str(0, restItem);
        restItems.U32(8, 0x31);
        restItems.U32(12, 4);
        // Destination and source items have the same structure, so they get different values to
        // show that the two lists are not mixed up.
        RawRecord destItems(16);
        destItems.Str(0, destItem);
        destItems.U32(8, 0x32);
        destItems.U32(12, 5);
        RawRecord restore(88);  // _QXARCHIVERESTVOLAPP[1]
        restore.U32(0, 0x41);
        restore.U32(4, 2);
        restore.U32(8, 6);
        restore.U32(12, 7);
        // Below the range of 32 bits and negative, so both the full width and the sign have to
        // survive.
        restore.I64(16, -(int64_t{1} << 40));
        restore.Str(24, restDest);
        restore.Str(32, restPath);
        restore.U32(40, 1);
        restore.Ptr(48, destItems.bytes.data());
        restore.U32(56, 1);
        restore.Ptr(64, restItems.bytes.data());
        RawRecord node(88);
        node.Str(0, nodeName);
        node.Str(8, nodeAddr);
        node.Str(16, nodeUser);
        node.Str(24, nodePw);
        node.Str(32, nodeSess);
        node.U32(40, 3);
        node.U32(44, 1);
        node.Ptr(48, source.bytes.data());
        node.Ptr(56, restore.bytes.data());
        // The filter count at 64 and the filter pointer at 72 are left zero, and the list is
        // expected back as null.
        node.U32(80, 0x51);
        RawRecord disk(24);
        disk.Str(0, diskPath);
        disk.Str(8, diskUser);
        disk.Str(16, diskPw);
        // Filled although the destination type set below is disk: both destinations are converted
        // whatever the type says.
        RawRecord cloud(136);
        cloud.U32(0, 1);
        cloud.Str(8, proxy);
        cloud.U32(16, 3128);
        cloud.U32(20, 1);
        cloud.Str(24, proxyPw);
        cloud.Str(32, proxyUser);
        cloud.Str(40, bucket);
        cloud.Str(48, display);
        cloud.Str(56, region);
        cloud.U32(64, 0);
        cloud.Str(72, host);
        cloud.Str(80, vendorUser);
        cloud.Str(88, vendorPw);
        cloud.Str(96, cert);
        cloud.Str(104, certPw);
        cloud.Str(112, url);
        cloud.U32(120, 443);
        cloud.U32(124, 0x61);
        cloud.U32(128, 2);
        RawRecord job(176);
        job.U32(0, 2);
        job.U32(4, 0x4321);
        job.U32(8, type);
        job.U32(12, 2);  // one node is converted whatever the count says
        job.Str(16, sessPath);
        job.Ptr(24, node.bytes.data());
        job.Str(32, destUser);
        job.Str(40, destPw);
        job.Ptr(48, disk.bytes.data());
        job.Ptr(56, cloud.bytes.data());
        job.U32(64, kArchiveDestDisk);
        job.Str(72, comments);
        job.Str(80, before);
        job.Str(88, after);
        job.Str(96, ppUser);
        job.Str(104, ppPw);
        job.Str(112, encPw);
        job.U32(120, 9);
        job.U32(124, 1);
        job.U32(128, 5);
        job.U32(132, 0x71);
        job.U32(136, 3);
        job.U32(140, 30);
        job.U32(144, 60);
        // Too large for 32 bits, so a date cut to half its width would be noticed.
        job.I64(152, 133000000000000000);
        job.U32(160, 1);
        job.U32(164, 12);
        job.Str(168, uuid);
        _QXARCHIVEJOBSCRIPT record;
        // Here the caller's offsets meet the declared structure: a member that has moved picks up
        // another field's bytes. job has 176 bytes, so the declared record may not be larger than
        // that.
        std::memcpy(&record, job.bytes.data(), sizeof record);

        const std::string file = dir + "/ArchiveJobScript-" + std::to_string(type) + ".xml";
        ASSERT_EQ(0, SaveArchiveJobScript(plat::FromUtf8(file).c_str(), &record));
        // Declared inside the loop, so each pass releases its handle before the next one starts.
        ArchiveScriptReadBack back;
        ASSERT_TRUE(back.Read(file));
        const _QXARCHIVEJOBSCRIPT& r = *back.record;

        EXPECT_EQ(2u, r.ulVersion);
        EXPECT_EQ(0x4321u, r.ulShrMemID);
        EXPECT_EQ(type, r.usJobType);
        // The count comes back as given, though only one node was supplied and converted.
        EXPECT_EQ(2u, r.nNodeItems);
        EXPECT_STREQ(sessPath, r.pwszBackupSessionPath);
        EXPECT_STREQ(destUser, r.pwszBackupDestUserName);
        EXPECT_STREQ(destPw, r.pwszBackupDestPassword);
        EXPECT_EQ(kArchiveDestDisk, r.dwDestType);
        EXPECT_STREQ(comments, r.pwszComments);
        EXPECT_STREQ(before, r.pwszBeforeJob);
        EXPECT_STREQ(after, r.pwszAfterJob);
        EXPECT_STREQ(ppUser, r.pwszPrePostUser);
        EXPECT_STREQ(ppPw, r.pwszPrePostPassword);
        EXPECT_STREQ(encPw, r.pwszEncrptionPassword);
        EXPECT_EQ(9u, r.usPreExitCode);
        EXPECT_EQ(1u, r.usJobMethod);
        EXPECT_EQ(5u, r.usRestPoint);
        EXPECT_EQ(0x71u, r.fOptions);
        EXPECT_EQ(3u, r.dwCompressionLevel);
        EXPECT_EQ(30u, r.dwJobHistoryDays);
        EXPECT_EQ(60u, r.dwArchiveLogDays);
        EXPECT_EQ(133000000000000000, r.ftPurgeFileBeforeThisDate);
        EXPECT_EQ(1u, r.dwEncryptionEnabled);
        EXPECT_EQ(12u, r.dwproductType);
        EXPECT_STREQ(uuid, r.pwszvmInstanceUUID);

        // Stops the test here if the node was not converted, since the reference below needs it.
        ASSERT_NE(nullptr, r.pQxNodeList);
        const _QXARCHIVEQXNODE& n = *r.pQxNodeList;
        EXPECT_STREQ(nodeName, n.pwszNodeName);
        EXPECT_STREQ(nodeAddr, n.pwszNodeAddr);
        EXPECT_STREQ(nodeUser, n.pwszUserName);
        EXPECT_STREQ(nodePw, n.pwszUserPW);
        EXPECT_STREQ(nodeSess, n.pwszSessPath);
        EXPECT_EQ(3u, n.ulSessNum);
        EXPECT_EQ(1u, n.nVolumeApp);
        EXPECT_EQ(0x51u, n.fOptions);
        EXPECT_EQ(nullptr, n.pvFilterList);
        if (type == kJobTypeArchive) {
            // The caller did fill this list, so null shows that the rule for the job type left it
            // out.
            EXPECT_EQ(nullptr, n.pRestoreVolumeAppList);
            ASSERT_NE(nullptr, n.pArchiveVolumeAppList);
            const _QXARCHIVESOURCE& v = n.pArchiveVolumeAppList[0];
            EXPECT_EQ(0x21u, v.fOptions);
            EXPECT_STREQ(volName, v.pwszVolName);
            // The count has to be right before both elements are indexed.
            ASSERT_EQ(2u, v.nVolItemAppComp);
            EXPECT_EQ(0x11u, v.pVolItemAppCompList[0].fOptions);
            EXPECT_STREQ(item1, v.pVolItemAppCompList[0].pwszFileorDir);
            EXPECT_EQ(0x12u, v.pVolItemAppCompList[1].fOptions);
            EXPECT_STREQ(item2, v.pVolItemAppCompList[1].pwszFileorDir);
        } else {
            // The reverse of the archive pass: the archive list was filled and must not arrive.
            EXPECT_EQ(nullptr, n.pArchiveVolumeAppList);
            ASSERT_NE(nullptr, n.pRestoreVolumeAppList);
            const _QXARCHIVERESTVOLAPP& v = n.pRestoreVolumeAppList[0];
            EXPECT_EQ(0x41u, v.fOptions);
            EXPECT_EQ(2u, v.OnConflictMethod);
            EXPECT_EQ(6u, v.ulSubSessNum);
            EXPECT_EQ(7u, v.ulFileSystem);
            EXPECT_EQ(-(int64_t{1} << 40), v.lVolAppSize);
            EXPECT_STREQ(restDest, v.pDestVolumeName);
            EXPECT_STREQ(restPath, v.pwszPath);
            ASSERT_EQ(1u, v.nDestItemCount);
            // The destination item and the source item below come from separate lists, with
            // versions 5 and 4 to tell them apart.
            EXPECT_STREQ(destItem, v.pDestItemList[0].pwszFileorDir);
            EXPECT_EQ(0x32u, v.pDestItemList[0].fOptions);
            EXPECT_EQ(5u, v.pDestItemList[0].ulFileVersion);
            ASSERT_EQ(1u, v.nVolItemAppComp);
            EXPECT_STREQ(restItem, v.pVolItemAppCompList[0].pwszFileorDir);
            EXPECT_EQ(0x31u, v.pVolItemAppCompList[0].fOptions);
            EXPECT_EQ(4u, v.pVolItemAppCompList[0].ulFileVersion);
            EXPECT_EQ(0u, v.nFilterItems);
        }

        ASSERT_NE(nullptr, r.pDiskDest);
        EXPECT_STREQ(diskPath, r.pDiskDest->pwszDestpath);
        EXPECT_STREQ(diskUser, r.pDiskDest->pwszUserName);
        EXPECT_STREQ(diskPw, r.pDiskDest->pwszPassword);
        ASSERT_NE(nullptr, r.pCloudDest);
        const _QXARCHIVECLOUDDESTINFO& c = *r.pCloudDest;
        EXPECT_EQ(1, c.bUseProxy);
        // From here on every cloud field is compared, numbers included, since the numbers between
        // the pointers are followed by padding and a shifted offset would first show there.
        EXPECT_STREQ(proxy, c.pwszProxyServerName);
        EXPECT_EQ(3128u, c.dwProxyServerPort);
        EXPECT_EQ(1, c.bproxyRequiresAuth);
        EXPECT_STREQ(proxyPw, c.pwszProxyPassword);
        EXPECT_STREQ(proxyUser, c.pwszproxyUserName);
        EXPECT_STREQ(bucket, c.pwszCloudBucketName);
        EXPECT_STREQ(display, c.pwszCloudDisplayBucketName);
        EXPECT_STREQ(region, c.pwszCloudBucketRegionName);
        EXPECT_EQ(0u, c.dwCloudVendorType);
        EXPECT_STREQ(host, c.pwszVendorHostname);
        EXPECT_STREQ(vendorUser, c.pwszVendorUsername);
        EXPECT_STREQ(vendorPw, c.pwszVendorPassword);
        EXPECT_STREQ(cert, c.pwszVendorCertificatePath);
        EXPECT_STREQ(certPw, c.pwszCertificatePassword);
        EXPECT_STREQ(url, c.pwszCloudVendorURL);
        EXPECT_EQ(443u, c.dwVendorPort);
        EXPECT_EQ(0x61u, c.dwDestinationProperties);
        EXPECT_EQ(2u, c.dwCloudVendorSubType);

        // Every string field is an element named after its field with a bare opening tag.
        for (const wchar_t* tag : {L"<pwszBackupDestPassword>", L"<pwszEncrptionPassword>", L"<pwszVendorHostname>",
                                   L"<pwszCertificatePassword>", L"<ulSessNum>3</ulSessNum>"})
            EXPECT_NE(std::wstring::npos, back.text.find(tag)) << plat::ToUtf8(tag);
    }
}

// An archive script written before the node carried more than its session
// number (a node of ulSessNum and pNext) still reads: the session number
// lands in the node's field and the unknown element is left alone.
TEST(ArchiveJobScriptFile, AnOlderScriptsNodeStillGivesItsSessionNumber) {
    // Written by hand and not by the serialiser, so it keeps the older form whatever the current
    // record looks like. Most fields are absent, which the reader has to accept.
    const std::wstring text =
        L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><_QXARCHIVEJOBSCRIPT><ulShrMemID>12</ulShrMemID>"
        L"<usJobType>8</usJobType><pQxNodeList><ulSessNum>7</ulSessNum></pQxNodeList>"
        L"<pDiskDest><pwszDestpath>\\\\nas\\archive</pwszDestpath></pDiskDest><dwDestType>4</dwDestType>"
        L"<usRestPoint>3</usRestPoint><dwCompressionLevel>1</dwCompressionLevel>"
        L"<dwEncryptionEnabled>0</dwEncryptionEnabled></_QXARCHIVEJOBSCRIPT>";
    const std::string bytes = plat::ToUtf16LeBytes(text);
    void* handle = nullptr;
    ASSERT_EQ(0, XmlKitXmlTextToStruct(JobScriptResource, kLayoutResource, kRuleResource, L"_QXARCHIVEJOBSCRIPT",
                                       reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                                       &handle));
    void* rec = nullptr;
    DWORD size = 0;
    ASSERT_EQ(0, XmlKitGetStructBuffer(handle, &rec, &size));
    // A script with few elements still yields a structure of the full present size.
    ASSERT_EQ(sizeof(_QXARCHIVEJOBSCRIPT), size);
    const auto* r = static_cast<const _QXARCHIVEJOBSCRIPT*>(rec);
    EXPECT_EQ(12u, r->ulShrMemID);
    EXPECT_EQ(8u, r->usJobType);
    ASSERT_NE(nullptr, r->pQxNodeList);
    // The 7 is found by the element's name, so it doesn't matter that the node has since gained
    // fields in front of it.
    EXPECT_EQ(7u, r->pQxNodeList->ulSessNum);
    ASSERT_NE(nullptr, r->pDiskDest);
    EXPECT_STREQ(L"\\\\nas\\archive", r->pDiskDest->pwszDestpath);
    // The text holds 4 for the destination type, so the constant must keep that value for older
    // scripts to be read as disk archives.
    EXPECT_EQ(kArchiveDestDisk, r->dwDestType);
    EXPECT_EQ(3u, r->usRestPoint);
    // The last step, because r and everything it points to belong to the handle.
    XmlKitReleaseStruct(handle);
}

}  // namespace
