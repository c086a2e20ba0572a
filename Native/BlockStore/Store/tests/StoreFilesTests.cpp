// The files of a session folder: session map, link files and metadata blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "Errors.h"
#include "FaultFs.h"
#include "Store/DescFile.h"
#include "Store/MetaDataFile.h"
#include "Helpers/StoreHelpers.h"
#include "Store/VHDMetaFile.h"
#include "Store/tests/StoreTestSupport.h"

namespace {

using namespace store_test;

// The map is written by one CDescFile and parsed by a second one, so the text on disk is all that
// the two halves of the test share.
TEST(DescFile, WrittenLinesReadBack) {
    const std::wstring root = NewFolder();
    const std::wstring folder = MakeSession(root, 1, {L"block0000000002.ctf", L"block0000000005.ctf"});
    {
        CDescFile map;
        ASSERT_TRUE(map.Create(folder));
        EXPECT_TRUE(map.AddDiskSection(1, kDiskFormatNative));
        EXPECT_TRUE(map.AddDiskSection(2, kDiskFormatVhd));
        // Format 5 is neither of the two disk formats: the call is refused and, as the full text
        // below shows, leaves no line in the map.
        EXPECT_FALSE(map.AddDiskSection(3, 5));
        EXPECT_TRUE(map.AddMetaDataSection(2, DESC_SECTION_SUBSESSION_METADATA, L""));
        // A section type without a name is still written: 9 becomes UNKNOWN. The note follows
        // after a tab and a semicolon, while the empty note of the section before adds neither.
        EXPECT_TRUE(map.AddMetaDataSection(5, 9, L"a note"));
        // Compared while the map is still open, so the lines must reach the file without waiting
        // for the destructor.
        EXPECT_EQ(Get(folder + L"\\SessionMap.dsc").size(), map.GetBytesWritten());
    }
    // Both disk formats give the section word VHD; the difference between them is in the file
    // extension.
    EXPECT_EQ(
        "disk0000000001.Nox\t\tVHD\r\n"
        "disk0000000002.VHD\t\tVHD\r\n"
        "block0000000002.ctf\t\tSUBSESSION_METADATA\r\n"
        "block0000000005.ctf\t\tUNKNOWN\t;a note\r\n",
        Get(folder + L"\\SessionMap.dsc"));

    // MakeSession fills its files with the four bytes of "data". The new length of 1234 lets the
    // size check below prove that Open looked at this file.
    Put(folder + L"\\block0000000002.ctf", std::string(1234, 'x'));
    CDescFile reader;
    ASSERT_TRUE(reader.Open(folder));  // the disk images need not exist
    ASSERT_EQ(4u, reader.Sections().size());
    DESC_SECTION s{};
    // GetNextSection is a cursor over the parsed sections in map order, so the calls down to the
    // failing fifth one depend on their sequence. The second disk is stepped over unchecked.
    ASSERT_TRUE(reader.GetNextSection(&s));
    EXPECT_STREQ("disk0000000001.Nox", s.szFileName);
    EXPECT_EQ(DESC_SECTION_VHD, s.dwSectionType);
    EXPECT_EQ(0u, s.ullSize);
    ASSERT_TRUE(reader.GetNextSection(&s));
    ASSERT_TRUE(reader.GetNextSection(&s));
    EXPECT_EQ(DESC_SECTION_SUBSESSION_METADATA, s.dwSectionType);
    EXPECT_EQ(1234u, s.ullSize);
    ASSERT_TRUE(reader.GetNextSection(&s));
    EXPECT_EQ(DESC_SECTION_UNKNOWN, s.dwSectionType);
    EXPECT_FALSE(reader.GetNextSection(&s));
    // 0 and 7 lie outside the named types and give UNKNOWN instead of failing; 6 still has a name.
    EXPECT_STREQ("UNKNOWN", CDescFile::GetSectionName(0));
    EXPECT_STREQ("UNKNOWN", CDescFile::GetSectionName(7));
    EXPECT_STREQ("SESSION_TRAILER", CDescFile::GetSectionName(6));
}

TEST(DescFile, ReaderEdgeCases) {
    const std::wstring folder = NewFolder();
    // The sections column is what Open2 parses. In the row with "onlyone", a line without a
    // section type ends the parse: the first disk counts, and the valid disk line behind it is not
    // reached.
    const struct {
        std::string map;
        size_t sections;
        bool openOk;  // Open also needs the named block files
    } cases[] = {
        {"", 0, true},
        {"disk0000000001.Nox\t\tvhd", 1, true},                                 // last line without CR LF, case ignored
        {"disk0000000001.Nox\t\tVHD\ndisk0000000002.Nox\t\tVHD\r\n", 1, true},  // LF alone joins lines
        {"disk0000000001.Nox\t\tVHD\r\nonlyone\r\ndisk0000000002.Nox\t\tVHD\r\n", 1, true},
        {"disk00000000010000001.Nox\t\tVHD\r\n", 0, true},        // name of 20 characters ends the parse
        {"block0000000009.ctf\t\tSESSION_HEADER\r\n", 1, false},  // missing block file
    };
    // Each map is opened both ways. Open2 accepts all of these rows, since it does without the
    // block files, so the last row separates the two calls: it parses to one section but fails in
    // Open.
    for (const auto& c : cases) {
        Put(folder + L"\\SessionMap.dsc", c.map);
        CDescFile withSizes, without;
        EXPECT_EQ(c.openOk, withSizes.Open(folder) == TRUE) << c.map;
        EXPECT_TRUE(without.Open2(folder)) << c.map;
        EXPECT_EQ(c.sections, without.Sections().size()) << c.map;
        if (!c.openOk) {
            EXPECT_EQ(ERROR_FILE_NOT_FOUND, withSizes.GetLastErrorCode());
        }
    }
    // Names from the map become paths in the folder: one component only.
    Put(folder + L"\\SessionMap.dsc", "..\\..\\x.ctf\t\tVHD_HEADER\r\n");
    CDescFile bad;
    // Open2 does not look up the block files, so this refusal comes from the name itself and not
    // from a missing file.
    EXPECT_FALSE(bad.Open2(folder));
    EXPECT_EQ(ERROR_INVALID_DATA, bad.GetLastErrorCode());
    // A map far larger than any session's is refused before it is read.
    Put(folder + L"\\SessionMap.dsc", "");
    // Setting the length makes the file one byte larger than the limit without writing that much
    // content.
    ASSERT_EQ(0u, SetFileLength(folder + L"\\SessionMap.dsc", CDescFile::kMaxMapBytes + 1));
    CDescFile huge;
    EXPECT_FALSE(huge.Open2(folder));
    EXPECT_EQ(ERROR_INVALID_DATA, huge.GetLastErrorCode());
    CDescFile missing;
    // Here the folder is missing, which gives a path error; a block file missing from an existing
    // folder gave ERROR_FILE_NOT_FOUND above.
    EXPECT_FALSE(missing.Open(folder + L"\\nothere"));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, missing.GetLastErrorCode());
}

TEST(DescFile, ShortWriteIsDiskFullAndLeavesNoPartialLine) {
    const std::wstring folder = NewFolder();
    nox_test::FaultFs fs;
    // The fault file system is put in place before Create, so that the map's file is opened and
    // written through it.
    nox_test::ScopedFs scoped(fs);
    CDescFile map;
    ASSERT_TRUE(map.Create(folder));
    ASSERT_TRUE(map.AddDiskSection(1, kDiskFormatNative));
    // The faulted write lets 5 bytes through, the "disk0" of the new line, and then reports a full
    // disk. The fault is armed again below for the metadata line.
    fs.ShortWrite(1, 5, ERROR_DISK_FULL);
    EXPECT_FALSE(map.AddDiskSection(2, kDiskFormatNative));
    EXPECT_EQ(ERROR_DISK_FULL, map.GetLastErrorCode());
    fs.ShortWrite(1, 5, ERROR_DISK_FULL);
    EXPECT_FALSE(map.AddMetaDataSection(2, 2, L""));
    EXPECT_EQ(ERROR_DISK_FULL, map.GetLastErrorCode());
    fs.ClearFaults();
    map.Close();
    // Both failed lines had 5 bytes accepted, yet the complete first line is all that is left, so
    // a later reader still finds a well-formed map.
    EXPECT_EQ("disk0000000001.Nox\t\tVHD\r\n", Get(folder + L"\\SessionMap.dsc"));
}

TEST(VHDMetaFile, CreateLinkAndClose) {
    const std::wstring root = NewDestination();
    const std::wstring s1 = MakeSession(root, 1);
    const std::wstring s2 = MakeSession(root, 2);
    {
        CVHDMetaFile link;
        ASSERT_TRUE(link.Create(root, 1, 1));
        EXPECT_EQ(0u, Get(s1 + L"\\disk0000000001.nox.mta").size());  // empty until the first write
    }
    // No setter was called, so leaving the scope is what wrote the record: 24 zero bytes, meaning
    // no parent, no child and status 0.
    EXPECT_EQ(std::string(24, '\0'), Get(s1 + L"\\disk0000000001.nox.mta"));
    {
        CVHDMetaFile link;
        ASSERT_TRUE(link.Create(root, 2, 1));
        // SetParent writes both ends of the link: the parent into session 2's own file and the
        // child into session 1's file. The next block reads them back from either side.
        ASSERT_TRUE(link.SetParent(1, 1));
    }
    {
        CVHDMetaFile parent, child;
        ASSERT_TRUE(parent.Open(root, 1, 1));
        EXPECT_EQ(2u, parent.Record().childSession);
        EXPECT_EQ(1u, parent.Record().childDisk);
        // Session and disk number are taken from the path of the disk. The .VHD extension leads to
        // the same .nox.mta link file that Create made.
        ASSERT_TRUE(child.ParseDiskPath(s2 + L"\\disk0000000001.VHD"));
        EXPECT_EQ(1u, child.Record().parentSession);
        EXPECT_EQ(0u, child.Record().status);
        // SetStatus takes no value: it turns status from 0 to 1 and leaves the parent link as it
        // was, which the raw bytes below confirm.
        ASSERT_TRUE(child.SetStatus());
    }
    VHD_META_RECORD r{};
    const std::string bytes = Get(s2 + L"\\disk0000000001.nox.mta");
    // This has to hold before the copy, since memcpy reads 24 bytes from the string whatever its
    // length.
    ASSERT_EQ(24u, bytes.size());
    std::memcpy(&r, bytes.data(), 24);
    EXPECT_EQ(1u, r.status);
    EXPECT_EQ(1u, r.parentSession);

    // A parent without an index file: the own record is written, the call fails.
    {
        CVHDMetaFile link;
        ASSERT_TRUE(link.Create(root, 2, 3));
        EXPECT_FALSE(link.SetParent(7, 3));
        EXPECT_EQ(7u, link.Record().parentSession);
    }
    // A link file that is too short opens as a failure and is left as it was.
    Put(s2 + L"\\disk0000000009.nox.mta", "tiny");
    {
        CVHDMetaFile link;
        EXPECT_FALSE(link.Open(root, 2, 9));
    }
    EXPECT_EQ("tiny", Get(s2 + L"\\disk0000000009.nox.mta"));
    CVHDMetaFile none;
    // Nothing stands before the session folder in this path, so no destination can be derived from
    // it.
    EXPECT_FALSE(none.ParseDiskPath(L"S0000000002\\disk0000000001.Nox"));
}

TEST(VHDMetaFile, SetChildAndMergeParent) {
    const std::wstring root = NewDestination();
    MakeSession(root, 1);
    MakeSession(root, 2);
    {
        CVHDMetaFile a, b;
        ASSERT_TRUE(a.Create(root, 1, 1));
        ASSERT_TRUE(b.Create(root, 2, 1));
    }
    {
        CVHDMetaFile a;
        ASSERT_TRUE(a.Open(root, 1, 1));
        // Called on the parent, SetChild also writes the parent link into the child's file:
        // session 2 answers parent 1 below although SetParent was not called for it.
        ASSERT_TRUE(a.SetChild(2, 1));
    }
    CMetaFileMgr m;
    ASSERT_TRUE(m.Open(root, 2, 1));
    EXPECT_EQ(1u, m.Record().parentSession);
    // Status is changed in the record directly, to show that SetParent(0, 0) clears the parent
    // link and keeps the other field.
    m.Record().status = 1;
    ASSERT_TRUE(m.SetParent(0, 0));
    EXPECT_EQ(0u, m.Record().parentSession);
    EXPECT_EQ(1u, m.Record().status);
    {
        CVHDMetaFile a;
        ASSERT_TRUE(a.Open(root, 1, 1));
        EXPECT_EQ(2u, a.Record().childSession);  // the former parent keeps its child link
        ASSERT_TRUE(a.SetChild(0, 0));           // child 0 rewrites only the own record
        EXPECT_EQ(0u, a.Record().childSession);
    }
}

TEST(MetaDataFile, WriteSeekRead) {
    const std::wstring folder = NewFolder();
    CMetaDataFile block;
    ASSERT_TRUE(block.Create(folder, 2, DESC_SECTION_SUBSESSION_METADATA));
    DWORD written = 0;
    ASSERT_TRUE(block.Write("abc", 3, &written));
    EXPECT_EQ(3u, written);
    // The last argument is the origin, numbered as in SetFilePointer: 0 is the start, 1 the
    // current position, 2 the end. The 3 bytes written, a gap of 7 and 3 more bytes give the end
    // position 13 checked below.
    ASSERT_TRUE(block.Seek(10, nullptr, 0));  // a gap reads back as zeros
    ASSERT_TRUE(block.Write("xyz", 3, &written));
    ULONGLONG at = 0;
    ASSERT_TRUE(block.Seek(0, &at, 2));
    EXPECT_EQ(13u, at);
    // The position is 13, so going back 20 would lead to -7.
    EXPECT_FALSE(block.Seek(-20, nullptr, 1));
    EXPECT_EQ(ERROR_NEGATIVE_SEEK, block.GetLastErrorCode());
    EXPECT_EQ(DESC_SECTION_SUBSESSION_METADATA, block.GetSectionType());
    EXPECT_EQ(L"", block.GetNote());

    // CMetaDataBlock answers error codes, with 0 for success, where CMetaDataFile answers true or
    // false and keeps the code for GetLastErrorCode.
    CMetaDataBlock reader;
    block.Close();
    ASSERT_EQ(0u, reader.Open(folder, 2));
    char buffer[32] = {};
    DWORD read = 0;
    ASSERT_EQ(0u, reader.Read(buffer, sizeof(buffer), &read));
    EXPECT_EQ(13u, read);
    // The length 13 is given on both sides because the content holds zeros; as a C string it would
    // end after "abc".
    EXPECT_EQ(std::string("abc\0\0\0\0\0\0\0xyz", 13), std::string(buffer, 13));
    // Reading at the end of the block is a success with 0 bytes, so a caller has to detect the end
    // by the count.
    ASSERT_EQ(0u, reader.Read(buffer, sizeof(buffer), &read));
    EXPECT_EQ(0u, read);
    // 13 - 3 = 10 is where "xyz" begins, and two bytes from there are "xy".
    ASSERT_EQ(0u, reader.Seek(-3, &at, 2));
    ASSERT_EQ(0u, reader.Read(buffer, 2, &read));
    EXPECT_EQ("xy", std::string(buffer, 2));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reader.Seek(0, nullptr, 3));

    // Creating the same block again replaces it; an untouched block is empty.
    reader.Close();
    ASSERT_TRUE(block.Create(folder, 2, 1));
    block.Close();
    EXPECT_EQ("", Get(folder + L"\\block0000000002.ctf"));
    EXPECT_FALSE(block.Create(L"", 3, 1));
}

TEST(MetaDataFile, ShortWriteFails) {
    const std::wstring folder = NewFolder();
    nox_test::FaultFs fs;
    nox_test::ScopedFs scoped(fs);
    CMetaDataFile block;
    ASSERT_TRUE(block.Create(folder, 4, 2));
    fs.ShortWrite(1, 2, ERROR_DISK_FULL);
    DWORD written = 0;
    EXPECT_FALSE(block.Write("abcdef", 6, &written));
    // The failed Write still reports the 2 of 6 bytes that got through, so the count has a meaning
    // on failure too.
    EXPECT_EQ(2u, written);
    EXPECT_EQ(ERROR_DISK_FULL, block.GetLastErrorCode());
}

}  // namespace
