// The volume information document on a made-up host (VolumeHosts.h): both
// modes, the switches, the destination, the text and file forms.
#include <gtest/gtest.h>

#include <map>

#include "CoreApiTestSupport.h"
#include "CoreApiVolumes.h"
#include "CoreFuncsDestinations.h"
#include "Files.h"
#include "LoopDisks.h"
#include "PageFiles.h"
#include "Registry.h"
#include "Text.h"
#include "Support/BrowseSupport.h"
#include "VolumeBrowse/VolumeInfoMgr.h"
#include "VolumeHosts.h"
#include "WriterMetadata.h"
#include "XMLFileMgr.h"

using namespace nsWriterMetadataManager;
using namespace coreapi_test;

namespace {

// Static initialisation registers the environment early enough; GoogleTest keeps and deletes it.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// The attribute names of a "VolumeInfo" element, in the order they are written.
const std::vector<std::wstring> kAttributes = {L"VolName",   L"VolGUID",   L"DispalyName",  L"VolLayOut", L"VolType",
                                               L"FSType",    L"VolStatus", L"VolSubStatus", L"Capacity",  L"IsDeduped",
                                               L"FreeSpace", L"IsShown",   L"ReasonMsgID",  L"IsEmpty"};

using Volume = std::map<std::wstring, std::wstring>;

// The listed volumes by their GUID path, each with its attributes.
std::map<std::wstring, Volume> Parse(const std::wstring& text) {
    // Keyed by GUID path, so two elements for one volume would collapse into one entry and show up
    // as a wrong count.
    std::map<std::wstring, Volume> out;
    CXMLFileMgr doc;
    // The flags say that the argument is the XML itself and not the path of a file.
    EXPECT_EQ(0u, doc.Load(text.c_str(), XMLFILE_LOAD | XMLFILE_FROM_TEXT)) << plat::ToUtf8(text);
    std::vector<XmlNodePtr> nodes;
    EXPECT_EQ(0u, doc.ReadNode(doc.DocumentNode(), L"/Volumes/VolumeInfo", nodes));
    for (XmlNodePtr n : nodes) {
        Volume v;
        // All the attributes must be present on each volume. Reading into v[a] creates the entry,
        // which lets the tests use at() afterwards.
        for (const std::wstring& a : kAttributes)
            EXPECT_EQ(0u, doc.ReadNodeAttribute(n, a.c_str(), v[a])) << plat::ToUtf8(a);
        out[v[L"VolGUID"]] = v;
    }
    return out;
}

// Runs the text form of the call: xml goes in as null, comes back as a buffer of the library's, is
// copied, and must be given back through ReleaseBrowseInformation, which also resets the pointer.
std::wstring Browse(bool detail, const wchar_t* destination = nullptr) {
    wchar_t* xml = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(0u, BrowseVolumeInforamtion(&xml, &length, 0, detail ? 1 : 0, destination));
    if (!xml) return L"";
    // Built from the reported length, so a wrong length would show as broken XML when the text is
    // parsed.
    std::wstring text(xml, length);
    EXPECT_EQ(0u, ReleaseBrowseInformation(&xml));
    EXPECT_EQ(nullptr, xml);
    return text;
}

// An ASSERT ends just this helper; the calling test goes on with the failure recorded.
void SetProductDword(const wchar_t* name, DWORD value) {
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, coreapi_test::kProductKey));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key.get(), name, value));
}
void DeleteProductValue(const wchar_t* name) {
    plat::RegKey key;
    // Opens the key without creating it, so clearing a switch leaves no key behind where there was
    // none.
    if (key.Open(HKEY_LOCAL_MACHINE, coreapi_test::kProductKey, KEY_ALL_ACCESS) == ERROR_SUCCESS)
        RegDeleteValueW(key.get(), name);
}

class VolumeBrowse : public ::testing::Test {
protected:
    // Both switches are removed first, because they change what is listed or written and may be
    // left over from another test.
    void SetUp() override {
        DeleteProductValue(L"ShowVolGuidPath");
        DeleteProductValue(L"SaveBrowseInfo");
        // The recovery partition holds data; the EFI system partition only the system's own entries.
        std::ofstream(host.Root() + "/recovery/data.txt") << "x";
        // These two folders do not count as content: the EFI partition is still expected to be
        // reported with IsEmpty "1", the recovery partition with "0".
        Dirs(host.Root() + "/esp/System Volume Information");
        Dirs(host.Root() + "/esp/$RECYCLE.BIN");
        swaps = host.Root() + "/swaps";
        // A swap table in the layout of /proc/swaps, a heading and one line. It makes sdy1 the
        // volume that carries a page file.
        std::ofstream(swaps) << "Filename Type Size Used Priority\n/dev/sdy1 partition 1024 0 -2\n";
        plat::SetPageFileTableForTesting(swaps);
    }
    void TearDown() override {
        // The override names a file of this host, so it has to end before the host member is
        // destroyed.
        plat::SetPageFileTableForTesting("");
        DeleteProductValue(L"ShowVolGuidPath");
        DeleteProductValue(L"SaveBrowseInfo");
    }
    // Constructed before SetUp runs, which is why SetUp can already use its folders.
    Host host;
    std::string swaps;
};

// Detail mode lists the unsuitable volumes too, with IsShown "0" and a reason. Of the six, the
// recovery partition alone is offered.
TEST_F(VolumeBrowse, DetailModeListsEveryVolumeWithWhyItIsNotOffered) {
    const std::wstring esp = VolumeOfDevice("sdx1"), root = VolumeOfDevice("sdx2"), recovery = VolumeOfDevice("sdx3"),
                       loose = VolumeOfDevice("sdy1"), usb = VolumeOfDevice("sdz1"), onLoop = VolumeOfDevice("loop0p1");
    const std::wstring text = Browse(true);
    EXPECT_EQ(0u, text.rfind(L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0)) << plat::ToUtf8(text);
    const auto volumes = Parse(text);
    ASSERT_EQ(6u, volumes.size()) << plat::ToUtf8(text);  // the floppy drive is never listed

    // One row per volume. A volume without a mount path is named by its GUID path and has no
    // display name. Display names lose the closing slash, except for the root, which would become
    // empty.
    struct Want {
        std::wstring guid, volName, display;
        const wchar_t *fsType, *layout, *type, *shown, *reason, *empty;
        uint32_t flags;
    } const wants[] = {
        {esp, L"/boot/efi/", L"/boot/efi", L"3", L"1", L"1", L"0", L"2", L"1", kVolSystem},
        {root, L"/", L"/", L"0", L"1", L"1", L"0", L"2", L"0", kVolBoot},
        {recovery, plat::FromUtf8(host.Root() + "/recovery/"), plat::FromUtf8(host.Root() + "/recovery"), L"2", L"1",
         L"1", L"1", L"0", L"0", 0},
        {loose, loose, L"", L"1", L"1", L"1", L"0", L"2", L"1", kVolPageFile},
        {usb, plat::FromUtf8(host.Root() + "/usb/"), plat::FromUtf8(host.Root() + "/usb"), L"0", L"1", L"0", L"0", L"2",
         L"1", kVolRemovable},
        {onLoop, onLoop, L"", L"1", L"1", L"1", L"0", L"2", L"1", kVolVirtualDisk},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(plat::ToUtf8(w.volName));
        // Stops before at() could throw for a volume that is not listed.
        ASSERT_EQ(1u, volumes.count(w.guid));
        const Volume& v = volumes.at(w.guid);
        EXPECT_EQ(w.volName, v.at(L"VolName"));
        EXPECT_EQ(w.display, v.at(L"DispalyName"));
        EXPECT_EQ(w.fsType, v.at(L"FSType"));
        EXPECT_EQ(w.layout, v.at(L"VolLayOut"));
        EXPECT_EQ(w.type, v.at(L"VolType"));
        EXPECT_EQ(L"1", v.at(L"VolStatus"));
        // The flags are written as one decimal number.
        EXPECT_EQ(std::to_wstring(w.flags), v.at(L"VolSubStatus"));
        EXPECT_EQ(L"0", v.at(L"IsDeduped"));
        EXPECT_EQ(w.shown, v.at(L"IsShown"));
        EXPECT_EQ(w.reason, v.at(L"ReasonMsgID"));
        EXPECT_EQ(w.empty, v.at(L"IsEmpty"));
    }
    // Mounted volumes have their sizes, unmounted ones none.
    EXPECT_NE(L"0", volumes.at(recovery).at(L"Capacity"));
    EXPECT_NE(L"0", volumes.at(recovery).at(L"FreeSpace"));
    EXPECT_EQ(L"0", volumes.at(loose).at(L"Capacity"));
    // Attributes in the order of the interface.
    const size_t first = text.find(L"<VolumeInfo ");
    ASSERT_NE(std::wstring::npos, first);
    size_t at = first;
    for (const std::wstring& a : kAttributes) {
        const size_t next = text.find(L" " + a + L"=\"", at);
        EXPECT_NE(std::wstring::npos, next) << plat::ToUtf8(a);
        // After a miss this is npos, so the attributes that follow fail as well.
        at = next;
    }
}

// The detail mode marks the volumes that hold files of the SQL Server and
// Exchange writers' components, as the writer metadata manager finds them.
TEST_F(VolumeBrowse, DetailModeMarksTheVolumesOfApplicationWriters) {
    // The writers come from documents in this folder, so the test decides which applications the
    // host appears to have.
    const std::string folder = plat::vss::WriterDocumentsFolder();
    // Deleted before and after the browse, so that writers stored by another test are not taken
    // for this one's, nor the other way round.
    const std::string cache = coreapi_test::InstallEnvironment::install + "/Configuration/WMConfig.xml";
    std::system(("rm -rf '" + folder + "'").c_str());
    ::mkdir(folder.c_str(), 0700);
    ::unlink(cache.c_str());
    // Builds a minimal writer document. The writer id and name identify the application; the
    // components say where its files are.
    auto doc = [](const std::string& id, const std::string& name, const std::string& components) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><WRITER_METADATA><IDENTIFICATION writerId=\"" + id +
               "\" instanceId=\"{11111111-2222-3333-4444-555555555555}\" friendlyName=\"" + name +
               "\"/><BACKUP_LOCATIONS>" + components + "</BACKUP_LOCATIONS></WRITER_METADATA>";
    };
    // The database file lies below the recovery mount, so that volume must get the SQL flag.
    nox_test::WriteHostFile(folder + "/sql.xml",
                            doc("{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}", "SqlServerWriter",
                                "<DATABASE logicalPath=\"HOST\\SQL\" componentName=\"Sales\"><DATABASE_FILES path=\"" +
                                    host.Root() + "/recovery/Data\" filespec=\"Sales.mdf\"/></DATABASE>"));
    // Exchange: a storage group and its store, whose files are what counts.
    nox_test::WriteHostFile(
        folder + "/exchange.xml",
        doc("{76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}", "Microsoft Exchange Writer",
            "<FILE_GROUP logicalPath=\"Microsoft Exchange Server\\Microsoft Information Store\\HOST\" "
            "componentName=\"SG1\"/><FILE_GROUP logicalPath=\"Microsoft Exchange Server\\Microsoft Information "
            "Store\\HOST\\SG1\" componentName=\"Priv1\"><FILE_LIST path=\"" +
                host.Root() + "/usb/SG1\" filespec=\"priv1.edb\"/></FILE_GROUP>"));
    const auto volumes = Parse(Browse(true));
    // Cleaned up before the checks, because a failing ASSERT would leave the test and the
    // documents would stay for the next one.
    std::system(("rm -rf '" + folder + "'").c_str());
    ::unlink(cache.c_str());
    const std::wstring recovery = VolumeOfDevice("sdx3"), usb = VolumeOfDevice("sdz1"), root = VolumeOfDevice("sdx2");
    ASSERT_EQ(1u, volumes.count(recovery));
    EXPECT_EQ(std::to_wstring(kVolSqlWriter), volumes.at(recovery).at(L"VolSubStatus"));
    // Flags add up: the USB volume keeps its removable flag beside the Exchange one. The root
    // volume holds no writer files and keeps its boot flag alone.
    EXPECT_EQ(std::to_wstring(kVolRemovable | kVolExchangeWriter), volumes.at(usb).at(L"VolSubStatus"));
    EXPECT_EQ(std::to_wstring(kVolBoot), volumes.at(root).at(L"VolSubStatus"));
}

// ReasonMsgID combines two reasons: 1 for the backup destination and 2 for a volume that is not
// supported, so 3 means both.
TEST_F(VolumeBrowse, DestinationVolumeIsNotOffered) {
    const std::wstring recovery = VolumeOfDevice("sdx3"), usb = VolumeOfDevice("sdz1");
    const std::string dest = host.Root() + "/recovery/dest";
    Dirs(dest);
    // The destination is set up before it is passed to the browse, here and for the two
    // destinations further down.
    ASSERT_EQ(0u, QxInitBackupDestForBackend(plat::FromUtf8(dest).c_str(), L"", L"", L""));
    auto volumes = Parse(Browse(true, plat::FromUtf8(dest).c_str()));
    EXPECT_EQ(L"0", volumes.at(recovery).at(L"IsShown"));
    EXPECT_EQ(L"1", volumes.at(recovery).at(L"ReasonMsgID"));
    // On a volume that is not supported either (FAT), both reasons.
    const std::wstring esp = VolumeOfDevice("sdx1");
    const std::string espDest = host.Root() + "/esp/dest";
    Dirs(espDest);
    ASSERT_EQ(0u, QxInitBackupDestForBackend(plat::FromUtf8(espDest).c_str(), L"", L"", L""));
    volumes = Parse(Browse(true, plat::FromUtf8(espDest).c_str()));
    EXPECT_EQ(L"3", volumes.at(esp).at(L"ReasonMsgID"));
    // The destination has moved, so the recovery volume is offered again; nothing of the earlier
    // call is kept.
    EXPECT_EQ(L"1", volumes.at(recovery).at(L"IsShown"));
    // A destination on a USB disk is no local fixed volume of the destination's:
    // the disk is not offered for its bus alone.
    const std::string usbDest = host.Root() + "/usb/dest";
    Dirs(usbDest);
    ASSERT_EQ(0u, QxInitBackupDestForBackend(plat::FromUtf8(usbDest).c_str(), L"", L"", L""));
    volumes = Parse(Browse(true, plat::FromUtf8(usbDest).c_str()));
    // The value stays at 2 and does not become 3, although the destination lies on this very
    // volume.
    EXPECT_EQ(L"2", volumes.at(usb).at(L"ReasonMsgID"));
}

// Light mode leaves out volumes without a mount path and does less work per volume, so most
// attributes stay at "0".
TEST_F(VolumeBrowse, LightModeListsOnlyWhatMayBeOffered) {
    const std::wstring esp = VolumeOfDevice("sdx1"), root = VolumeOfDevice("sdx2"), recovery = VolumeOfDevice("sdx3"),
                       usb = VolumeOfDevice("sdz1"), onLoop = VolumeOfDevice("loop0p1");
    auto volumes = Parse(Browse(false));
    // The lambda asks for all six volumes in a fixed order and keeps those that are listed. The
    // comparison therefore also fails when the loop or the swap volume turns up.
    EXPECT_EQ((std::vector<std::wstring>{esp, root, recovery, usb}), [&] {
        std::vector<std::wstring> keys;
        for (const std::wstring& g : {esp, root, recovery, usb, onLoop, VolumeOfDevice("sdy1")})
            if (volumes.count(g)) keys.push_back(g);
        return keys;
    }());
    // Refers into the map, so it must not be used once volumes is assigned again below.
    const Volume& v = volumes.at(recovery);
    for (const wchar_t* zero :
         {L"VolLayOut", L"VolType", L"VolStatus", L"VolSubStatus", L"Capacity", L"FreeSpace", L"ReasonMsgID"})
        EXPECT_EQ(L"0", v.at(zero)) << plat::ToUtf8(zero);
    EXPECT_EQ(L"2", v.at(L"FSType"));
    EXPECT_EQ(L"1", v.at(L"IsShown"));

    // A volume without a mount path is listed by its GUID path when the
    // switch says so; a raw volume never is.
    const std::string mkfs = nox_test::FindTool("mkfs.fat");
    // Skipping leaves the test here, after the checks above have already run.
    if (mkfs.empty()) GTEST_SKIP() << "mkfs.fat (dosfstools) is not installed";
    ::unlink((host.Dev() + "/loop0p1").c_str());
    std::string out;
    // With -C the tool creates the image itself, which is why the old file is removed first. 2048
    // blocks of 1024 bytes make 2 MiB.
    ASSERT_EQ(0, nox_test::RunTool({mkfs, "-C", "-n", "ONLOOP", host.Dev() + "/loop0p1", "2048"}, &out));
    SetProductDword(L"ShowVolGuidPath", 1);
    // Asked for again after formatting, because the GUID path obtained at the start no longer fits
    // the volume.
    const std::wstring formatted = VolumeOfDevice("loop0p1");  // named after its file system now
    volumes = Parse(Browse(false));
    ASSERT_EQ(1u, volumes.count(formatted));
    EXPECT_EQ(formatted, volumes.at(formatted).at(L"VolName"));
    EXPECT_EQ(L"", volumes.at(formatted).at(L"DispalyName"));  // the light mode reads no label
    // The swap volume has no file system that could be offered, so it stays out even with the
    // switch on.
    EXPECT_EQ(0u, volumes.count(VolumeOfDevice("sdy1")));
}

// The third argument chooses the form: 1 writes to the file whose path xml points to, 0 returns an
// allocated text.
TEST_F(VolumeBrowse, FileFormDirectionRuleAndDiagnosticCopies) {
    const std::wstring file = plat::FromUtf8(host.Root() + "/volumes.xml");
    // The cast serves the shared in and out parameter. In the file form the pointer is input and
    // must come back unchanged.
    wchar_t* xml = const_cast<wchar_t*>(file.c_str());
    // A marker: the file form does not report a length, so 77 has to survive.
    uint32_t length = 77;
    EXPECT_EQ(0u, BrowseVolumeInforamtion(&xml, &length, 1, 1, nullptr));
    EXPECT_EQ(file.c_str(), xml);
    EXPECT_EQ(77u, length);
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(file, &bytes));
    // The file is UTF-8 and holds the same six volumes as the text form.
    EXPECT_EQ(6u, Parse(plat::FromUtf8(bytes)).size());
    const int lint = nox_test::RunXmllint(plat::ToUtf8(file));
    // The outside check of the XML is optional and is left out when the tool is not installed.
    if (lint != nox_test::kXmllintMissing) {
        EXPECT_EQ(0, lint) << bytes;
    }

    // The file form needs a path, so a null pointer is refused.
    wchar_t* none = nullptr;
    EXPECT_EQ(0xFFFFFFFFu, BrowseVolumeInforamtion(&none, &length, 1, 1, nullptr));
    // The text form refuses a pointer that is already set, which it would otherwise overwrite.
    // Here xml still points to the file name.
    EXPECT_EQ(0xFFFFFFFFu, BrowseVolumeInforamtion(&xml, &length, 0, 1, nullptr));
    EXPECT_EQ(0xFFFFFFFFu, BrowseVolumeInforamtion(nullptr, &length, 0, 1, nullptr));
    EXPECT_EQ(0xFFFFFFFFu, BrowseAppInforamtion(&none, &length, 1));
    EXPECT_EQ(0xFFFFFFFFu, BrowseAppInforamtion(&xml, &length, 0));
    // Succeeds without producing a text, so there is nothing to release.
    EXPECT_EQ(0u, BrowseAppInforamtion(&none, &length, 0));
    EXPECT_EQ(nullptr, none);
    // Releasing is harmless both for a null text and for a null address.
    EXPECT_EQ(0u, ReleaseBrowseInformation(&none));
    EXPECT_EQ(0u, ReleaseBrowseInformation(nullptr));

    // The text form without a length, and a copy of each result kept for diagnosis.
    SetProductDword(L"SaveBrowseInfo", kBrowseSaveCopy | kBrowseLogDetail | kBrowseLogTiming | kBrowseLogLightTiming);
    const std::string folder = coreapi_test::InstallEnvironment::install + "/QxTemp";
    // The folder may not exist yet. The listing's result is ignored and before then stays empty.
    std::vector<plat::DirEntry> before;
    (void)plat::Fs().List(plat::FromUtf8(folder), &before);
    // A null length is accepted; the text is then read up to its terminating null.
    EXPECT_EQ(0u, BrowseVolumeInforamtion(&none, nullptr, 0, 0, nullptr));
    ASSERT_NE(nullptr, none);
    // Copied before the release, since the buffer is gone afterwards.
    const std::wstring text = none;
    ReleaseBrowseInformation(&none);
    std::vector<plat::DirEntry> after;
    ASSERT_EQ(0u, plat::Fs().List(plat::FromUtf8(folder), &after));
    // One browse must leave one new file.
    ASSERT_EQ(before.size() + 1, after.size());
    // Dumps of other tests may lie here as well, so the contents are compared until one equals the
    // returned text.
    for (const plat::DirEntry& e : after) {
        if (e.name.find(L"_vol") == std::wstring::npos) continue;
        std::string copy;
        ASSERT_EQ(0u, plat::ReadWholeFile(plat::FromUtf8(folder) + L"\\" + e.name, &copy));
        // A match ends the test as passed; the failure below is reached when no copy fits.
        if (plat::FromUtf8(copy) == text) return;
    }
    ADD_FAILURE() << "no diagnostic copy of the result";
}

}  // namespace
