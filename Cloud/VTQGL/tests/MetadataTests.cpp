// The ".meta" image and the metadata object: golden bytes of the three
// versions, damaged images, version selection, chunk-size selection,
// compression levels, passwords, sharing, and saving and deleting.
#include <gtest/gtest.h>

#include <cstring>

#include "CloudFileTest.h"
#include "DeleteManager/FileDeleteData.h"
#include "Files.h"
#include "Metadata/INodeMetadataChild.h"
#include "RecordFiles/VariableFileDB.h"

namespace {

using MetadataTest = CloudFileTest;

// Asks for the size first, then serializes into a buffer of exactly that size. The second answer
// must be the same number, or the size calculation and the writer have drifted apart. Taking the
// version-1 type lets one helper serve the bodies of all three versions.
std::string Image(CINodeMetadataChild_V1& body) {
    size_t size = 0;
    EXPECT_EQ(0, body.GetSerializedSize(&size));
    std::string bytes(size, '\0');
    EXPECT_EQ(size, body.SerializeINodeMetadata(reinterpret_cast<uint8_t*>(bytes.data())));
    return bytes;
}

// The four bytes of a number as the image stores them, lowest first on a little-endian host. The
// explicit length keeps zero bytes.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST_F(MetadataTest, EmptyImagesOfTheThreeVersions) {
    // The 314 bytes of version 3 are 8 of pre-header, 28 of fixed numbers, 6 for the empty hash,
    // 258 for the type bytes and zero area, 6 for the empty prefix, 4 for the entry count and 4 of
    // trailer.
    const std::vector<std::pair<uint32_t, size_t>> sizes = {{1, 36}, {2, 300}, {3, 314}};
    for (const auto& [version, size] : sizes) {
        auto body = MakeINodeMetadataChild(version, m_context);
        body->CreateHeaders();
        std::string image = Image(*body);
        ASSERT_EQ(size, image.size()) << version;
        EXPECT_EQ(U32(version), image.substr(0, 4));
        if (version == 3) {
            // The version number is followed by four marker bytes.
            EXPECT_EQ(std::string("\x03\x00\x00\x00\xB2\xB2\xB2\xB2", 8), image.substr(0, 8));
            // The image ends with the entry count, here 0, and four trailer bytes.
            EXPECT_EQ(std::string("\x00\x00\x00\x00\x2B\x2B\x2B\x2B", 8), image.substr(size - 8));
        }
    }
    // A version-3 entry takes 22 bytes in the table: number, empty name, three u32.
    auto body = MakeINodeMetadataChild(3, m_context);
    body->CreateHeaders();
    CINodeMetadataEntry_V1 e;
    e.DataOffset = 5;
    e.DataLength = 6;
    e.StoredSize = 7;
    body->SetEntry(9, e);
    std::string image = Image(*body);
    ASSERT_EQ(336u, image.size());
    // Read from where the count sat in the empty image: one entry, chunk number 9, then an empty
    // name as length 2 plus its two-byte terminator, then offset, length and stored size, then the
    // trailer.
    EXPECT_EQ(U32(1) + U32(9) + std::string("\x02\x00\x00\x00\x00\x00", 6) + U32(5) + U32(6) + U32(7) + U32(0x2B2B2B2B),
              image.substr(314 - 8));
}

TEST_F(MetadataTest, HeaderFieldsSitWhereTheFormatSaysInBothForms) {
    CINodeMetadataHeader_V3 h;
    // Eight different bytes make a wrong byte order or a swapped half visible.
    h.FileSize = 0x0102030405060708ull;
    h.FileSizeOnCloud = 9;
    h.ChunkSize = 1048576;
    h.HeaderFlags = 3;
    h.CompressionLevel = 9;
    h.PasswordHash = L"ab";
    h.AlgType = 3;
    h.CryptoApiType = 1;
    h.ChunkNamePrefix = L"p";
    std::string buffer(h.GetSize(), '\0');
    ASSERT_EQ(buffer.size(), h.SerializeToBuffer(reinterpret_cast<uint8_t*>(buffer.data())));
    // The fixed part is two 8-byte sizes and three 4-byte numbers. The hash "ab" takes 4 + 6
    // bytes, the two types and zero area 2 + 256, and the prefix "p" 4 + 4, which makes 304.
    ASSERT_EQ(28u + 10 + 258 + 8, buffer.size());
    EXPECT_EQ(std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8), buffer.substr(0, 8));
    // Chunk size, flags and level follow the two 8-byte sizes, hence offset 16.
    EXPECT_EQ(U32(1048576) + U32(3) + U32(9), buffer.substr(16, 12));
    // The length of a string counts bytes with the terminator, so "ab" stores 6. The literal is
    // split because "\x00a" would be read as a single hex escape.
    EXPECT_EQ(std::string("\x06\x00\x00\x00"
                          "a\0b\0\0\0",
                          10),
              buffer.substr(28, 10));
    // The two types take one byte each, directly behind the hash at 28 + 10.
    EXPECT_EQ(std::string("\x03\x01", 2), buffer.substr(38, 2));
    EXPECT_EQ(std::string(256, '\0'), buffer.substr(40, 256));
    // The stream form writes the same bytes and reads them back.
    std::wstring path = plat::FromUtf8(m_home) + L"\\header.bin";
    {
        // The stream lives in its own block so that it is closed before the file is read back.
        std::unique_ptr<CFileStream> s;
        ASSERT_EQ(ERROR_SUCCESS,
                  CFileStream::Open(path, plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways), &s));
        ASSERT_EQ(0, h.WriteToFile(s.get()));
    }
    std::string file;
    EXPECT_EQ(0u, plat::ReadWholeFile(path, &file));
    EXPECT_EQ(buffer, file);
    std::unique_ptr<CFileStream> s;
    ASSERT_EQ(ERROR_SUCCESS, CFileStream::Open(path, plat::OpenMode::Read(), &s));
    CINodeMetadataHeader_V3 back;
    ASSERT_EQ(0, back.ReadFromFile(s.get()));
    EXPECT_EQ(h.FileSize, back.FileSize);
    EXPECT_EQ(L"ab", back.PasswordHash);
    EXPECT_EQ(L"p", back.ChunkNamePrefix);
}

// A stored version-3 image with two chunks, written by a save.
std::string StoredImage(MetadataTest* t, CINodeMetadata& meta) {
    // With 1,024-byte chunks, 1,500 bytes give chunk 0 with 1,024 valid bytes and chunk 1 with
    // 476; the damaged images below are built on these numbers.
    CloudFileParams p = MakeParams(1024);
    EXPECT_EQ(0, meta.CreateINodeMetadata(L"f", 0, &p));
    EXPECT_EQ(0, t->Write(meta, 0, Pattern(1500, 1)));
    EXPECT_EQ(0, meta.SaveINodeMetadata());
    std::string bytes;
    EXPECT_TRUE(tc::GetObjectBytes(L"f.meta", &bytes));
    return bytes;
}

TEST_F(MetadataTest, DamagedImagesAreRefusedWithoutReadingPastThem) {
    auto writer = NewMetadata();
    const std::string image = StoredImage(this, *writer);
    // The empty image's 314 bytes plus two for the letter of the prefix make 316, and with two
    // entries 360.
    ASSERT_EQ(316u + 2 * 22, image.size());  // prefix "f", two entries
    // Pre-header, fixed numbers, empty hash, types with zero area, and the prefix "f" come before
    // the count, which puts it at 308.
    const size_t countAt = 8 + 28 + 6 + 258 + 8;
    struct Case {
        const char* name;
        std::string bytes;
        int code;
    };
    std::vector<Case> cases;
    // Cuts start at 4, so the version number is whole and the refusal comes from what is missing
    // behind it. Each length up to 359 is tried, so every field boundary is hit.
    for (size_t cut = 4; cut < image.size(); ++cut) cases.push_back({"cut", image.substr(0, cut), 416});
    std::string trailer = image;
    trailer[trailer.size() - 1] = 0x2A;
    cases.push_back({"trailer marker", trailer, 416});
    std::string pre = image;
    pre[4] = 0;
    cases.push_back({"pre-header marker", pre, 416});
    std::string count = image;
    std::memcpy(count.data() + countAt, "\xFF\xFF\xFF\x7F", 4);  // 2^31 entries in a 360-byte image
    cases.push_back({"entry count", count, 416});
    std::string length = image;
    // The hash length sits at 36. Added to the offset 40 behind it in 32 bits, this value would
    // wrap to 24 and look as if it fitted, so the length has to be compared with the bytes left.
    std::memcpy(length.data() + 8 + 28, "\xF0\xFF\xFF\xFF", 4);  // a hash of 4 GiB
    cases.push_back({"string length", length, 416});
    std::string chunk = image;
    // The chunk size sits at 24. It divides file offsets into chunks, so 0 must be refused on
    // reading.
    std::memset(chunk.data() + 8 + 16, 0, 4);  // chunk size 0
    cases.push_back({"chunk size 0", chunk, 416});
    // Fields that parse but disagree with each other: the size and chunk
    // size with the table (1,024-byte chunks 0 and 1 of a 1,500-byte file),
    // the table's order, bytes past the image, flags the format does not know.
    const auto with = [&](size_t at, const std::string& bytes) {
        // Works on a copy, so each case differs from the stored image in its own field alone.
        std::string b = image;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    // Each entry starts with its chunk number, at 312 and, 22 bytes later, at 334.
    const size_t firstChunkAt = countAt + 4, secondChunkAt = countAt + 4 + 22;
    // The control case: the untouched image opens, so the refusals around it come from the
    // changes. It also shows that an image with the prefix "f" may be opened under another name.
    cases.push_back({"as stored", image, 0});
    // A size of 1,501 needs 477 bytes in chunk 1, but its entry holds 476.
    cases.push_back({"file size past its chunks", with(8, U32(1501)), 416});
    // This sets the top bit of the 64-bit file size, a negative number when read as signed.
    cases.push_back({"file size high half", with(12, U32(0x80000000u)), 416});
    // At 2,048 bytes a chunk, the file would fit into one chunk, yet the table lists two.
    cases.push_back({"chunk size changed", with(24, U32(2048)), 416});
    // Swaps the two chunk numbers and leaves the rest of the entries in place; the table must be
    // in rising order.
    cases.push_back({"chunks out of order", with(firstChunkAt, U32(1)).replace(secondChunkAt, 4, U32(0)), 416});
    cases.push_back({"a chunk twice", with(secondChunkAt, U32(0)), 416});
    cases.push_back({"a byte past the trailer", image + '\0', 416});
    cases.push_back({"unknown header flag", with(28, U32(4)), 416});
    // A stored size other than the valid bytes of a chunk kept as it is
    // (it would be read, and written on, as the object's size).
    cases.push_back({"stored size past the valid bytes", with(secondChunkAt + 18, U32(477)), 416});
    cases.push_back({"stored size short of them", with(firstChunkAt + 18, U32(1023)), 416});
    // The low bits still hold the right 1,024, so comparing a masked value would let this one
    // through.
    cases.push_back({"stored size high bit", with(firstChunkAt + 18, U32(0x20000400u)), 416});
    // A version below the known ones gets a code of its own, apart from a version that is too new.
    cases.push_back({"version 0", U32(0) + image.substr(4), 410});
    cases.push_back({"version 4", U32(4) + image.substr(4), 503});
    for (const Case& c : cases) {
        tc::PutObjectBytes(L"g.meta", c.bytes);
        auto meta = NewMetadata();
        CloudFileParams p = MakeParams(0);
        // The chunk size is passed as 0 because an open takes it from the image.
        EXPECT_EQ(c.code, meta->OpenINodeMetadata(L"g", 1, &p)) << c.name << " " << c.bytes.size();
        // A refused open must not leave a user behind, or the object would count as open with no
        // content.
        EXPECT_EQ(c.code == 0 ? 1 : 0, meta->GetRefCount()) << c.name;
    }
    EXPECT_TRUE(LogHas(L"Wrong Version Number: StoredVersion:4CurrentVersion:3"));
}

TEST_F(MetadataTest, TheStoredVersionChoosesTheBodyAndASaveKeepsIt) {
    for (uint32_t version : {1u, 2u}) {
        // Both rounds use the same object names, so the store is emptied before the second.
        tc::Reset();
        auto body = MakeINodeMetadataChild(version, m_context);
        body->CreateHeaders();
        body->GetHeader()->ChunkSize = 1024;
        CINodeMetadataEntry_V1 e;
        // The name has nothing to do with the file name "v": reading the chunk works only if it is
        // taken from the entry.
        e.ObjectName = L"old-name";
        e.DataLength = 10;
        e.StoredSize = 10;
        body->SetEntry(0, e);
        body->GetHeader()->FileSize = 10;
        tc::PutObjectBytes(L"v.meta", Image(*body));
        tc::PutObjectBytes(L"old-name", "0123456789");
        auto meta = NewMetadata();
        CloudFileParams p = MakeParams(0);
        ASSERT_EQ(0, meta->OpenINodeMetadata(L"v", 1, &p)) << version;
        EXPECT_EQ(version, meta->GetVersion());
        // The open fills in the caller's parameters, which asked for chunk size 0.
        EXPECT_EQ(1024, p.ChunkSize);
        EXPECT_EQ(10u, p.FileSize);
        EXPECT_EQ("0123456789", ReadAll(*meta));
        // Offset 1,024 is the first byte of chunk 1, so this adds a new entry next to the old one.
        ASSERT_EQ(0, Write(*meta, 1024, "abc"));
        ASSERT_EQ(0, meta->SaveINodeMetadata());
        std::string saved = Object(L"v.meta");
        EXPECT_EQ(U32(version), saved.substr(0, 4));
        // Version 1 and 2 keep the chunk names in the entries.
        EXPECT_NE(std::string::npos, saved.find(std::string("o\0l\0d\0-\0n\0a\0m\0e\0", 16)));
        // The new chunk is named after the file and its number, "v1". The literal is split because
        // "\01" would be read as an octal escape.
        EXPECT_NE(std::string::npos, saved.find(std::string("v\0"
                                                            "1\0\0\0",
                                                            6)));
        auto again = NewMetadata();
        ASSERT_EQ(0, again->OpenINodeMetadata(L"v", 1, &p));
        // Chunk 0 holds 10 bytes, and the 1,014 up to the next chunk were not written; they read
        // as zeros.
        EXPECT_EQ(std::string("0123456789") + std::string(1014, '\0') + "abc", ReadAll(*again));
        again->SaveINodeMetadata();
    }
}

TEST_F(MetadataTest, ChunkSizeIsSelectedFromTheStoresRangeAndNeverCut) {
    // A request of 1 is raised to 1,024, 0 selects 1,048,576, and 5,000 is kept without rounding.
    // Above 0x7FFFFFFF the create fails with 413. The case 8 << 30 has 32 zero low bits, so
    // cutting it to 32 bits would silently turn it into a request for the default.
    const std::vector<std::pair<int64_t, int64_t>> cases = {
        {1, 1024},           {1048576, 1048576}, {0, 1048576}, {5000, 5000}, {0x7FFFFFFF, 0x7FFFFFFF},
        {0x80000000ll, 413}, {8ll << 30, 413},   {-1, 413},
    };
    for (const auto& [requested, expected] : cases) {
        // A new object for each case, since a second create on the same one would keep the first
        // chunk size.
        auto meta = NewMetadata();
        CloudFileParams p = MakeParams(requested);
        int rc = meta->CreateINodeMetadata(L"c", 0, &p);
        if (expected == 413) {
            EXPECT_EQ(413, rc) << requested;
            EXPECT_EQ(0, meta->GetRefCount());
        } else {
            ASSERT_EQ(0, rc) << requested;
            EXPECT_EQ(static_cast<uint32_t>(expected), meta->GetChild()->GetChunkSize()) << requested;
        }
    }
}

TEST_F(MetadataTest, CompressionLevelFromTheOptionsAndTheSetting) {
    struct Case {
        const char* config;
        uint32_t option;
        uint32_t level;
    };
    // Without a usable setting the option decides between 1 and 9. A setting of 5 overrides both,
    // while 0 and 10 are out of range and ignored. The last row shows that the setting alone does
    // not switch compression on.
    const std::vector<Case> cases = {
        {"", kCloudFileCompress, 1},
        {"", kCloudFileCompress | kCloudFileBestCompression, 9},
        {"[Misc]\nCompressionLevel=0\n", kCloudFileCompress, 1},
        {"[Misc]\nCompressionLevel=10\n", kCloudFileCompress | kCloudFileBestCompression, 9},
        {"[Misc]\nCompressionLevel=5\n", kCloudFileCompress, 5},
        {"[Misc]\nCompressionLevel=5\n", kCloudFileCompress | kCloudFileBestCompression, 5},
        {"[Misc]\nCompressionLevel=5\n", 0, 0},
    };
    for (const Case& c : cases) {
        SetConfig(c.config);
        auto meta = NewMetadata();
        CloudFileParams p = MakeParams(4096, c.option);
        ASSERT_EQ(0, meta->CreateINodeMetadata(L"z", 0, &p));
        EXPECT_EQ(c.level, meta->GetChild()->GetHeader()->CompressionLevel) << c.config << c.option;
    }
}

TEST_F(MetadataTest, ASecondCreateOrOpenOnlyAddsAUser) {
    auto meta = NewMetadata();
    CloudFileParams p = MakeParams(4096);
    ASSERT_EQ(0, meta->CreateINodeMetadata(L"s", 0, &p));
    // Differs in chunk size, flags and password, so anything taken over from the second create
    // would show below.
    CloudFileParams other = MakeParams(8192, kCloudFileCompress | kCloudFileEncrypt, L"pw");
    ASSERT_EQ(0, meta->CreateINodeMetadata(L"s", 0, &other));
    EXPECT_EQ(2, meta->GetRefCount());
    EXPECT_EQ(4096u, meta->GetChild()->GetChunkSize());
    EXPECT_EQ(0u, meta->GetChild()->GetHeaderFlags());
    ASSERT_EQ(0, meta->OpenINodeMetadata(L"s", 1, &other));
    EXPECT_EQ(3, meta->GetRefCount());
    // The caller asked for 8,192 and gets back the size the file really has, which it must use
    // from here on.
    EXPECT_EQ(4096, other.ChunkSize);
}

TEST_F(MetadataTest, PasswordAndTypesOfAnEncryptedFile) {
    {
        auto meta = NewMetadata();
        CloudFileParams p = MakeParams(1024, kCloudFileEncrypt, L"secret");
        ASSERT_EQ(0, meta->CreateINodeMetadata(L"e", 0, &p));
        ASSERT_EQ(0, Write(*meta, 0, Pattern(3000, 2)));
        ASSERT_EQ(0, meta->SaveINodeMetadata());
    }
    EXPECT_EQ(std::string::npos, Object(L"e.meta").find("s\0e\0c\0r\0e\0t\0"));
    struct Case {
        std::wstring password;
        int32_t alg, api;
        int code;
    };
    // A wrong or empty password gives 424, a wrong algorithm 422, a wrong API type 423. The type
    // 0x103 has the low byte 3: the header keeps one byte, so a comparison after cutting the
    // caller's value to a byte would wrongly match.
    const std::vector<Case> cases = {
        {L"wrong", 3, 1, 424},      {L"secret", 4, 1, 422}, {L"secret", 3, 2, 423},
        {L"secret", 0x103, 1, 422}, {L"", 3, 1, 424},       {L"secret", 3, 1, 0},
    };
    for (const Case& c : cases) {
        auto meta = NewMetadata();
        CloudFileParams p = MakeParams(0, 0, c.password, c.alg, c.api);
        EXPECT_EQ(c.code, meta->OpenINodeMetadata(L"e", 1, &p)) << plat::ToUtf8(c.password) << c.alg << c.api;
        EXPECT_EQ(c.code == 0 ? 1 : 0, meta->GetRefCount());
        if (c.code == 0) {
            EXPECT_EQ(Pattern(3000, 2), ReadAll(*meta));
            // A second open of the shared object checks the password too.
            CloudFileParams wrong = MakeParams(0, 0, L"nope");
            // The refused second open leaves the count at 1, so the first user keeps the file.
            EXPECT_EQ(424, meta->OpenINodeMetadata(L"e", 1, &wrong));
            EXPECT_EQ(1, meta->GetRefCount());
        }
    }
    // Without the check the open succeeds but has no cipher: reading and
    // writing its chunks fail instead of handing out or storing cipher text.
    auto meta = NewMetadata();
    CloudFileParams p = MakeParams(0);
    ASSERT_EQ(0, meta->OpenINodeMetadata(L"e", 0, &p));
    EXPECT_EQ(nullptr, meta->GetChild()->GetCrypto());
    std::string buffer(100, 'x');
    // Starts at 7 to show that a failed read sets the count to 0 and does not leave the old value.
    uint64_t done = 7;
    EXPECT_EQ(418, meta->ReadChunks(reinterpret_cast<uint8_t*>(buffer.data()), 0, 100, &done, nullptr));
    EXPECT_EQ(0u, done);
    // Offset 10 lies in the existing chunk 0, which would have to be decrypted first; 5,000 lies
    // past the end and would need a new chunk. Both paths must refuse.
    EXPECT_EQ(418, Write(*meta, 10, "plain"));
    EXPECT_EQ(418, Write(*meta, 5000, "plain"));
    // The failed write at 5,000 must not have grown the file.
    EXPECT_EQ(3000u, meta->GetFileSize());
}

TEST_F(MetadataTest, SavingUploadsOnlyWhatIsNewOrChangedAndRemovesTheLocalCopy) {
    // A new file with two users: each save uploads.
    auto meta = NewMetadata();
    CloudFileParams p = MakeParams(1024);
    ASSERT_EQ(0, meta->CreateINodeMetadata(L"w", 0, &p));
    // Opening the object again adds the second user, although no save has put the file into the
    // store yet.
    ASSERT_EQ(0, meta->OpenINodeMetadata(L"w", 0, &p));
    ASSERT_EQ(0, Write(*meta, 0, "hello"));
    // The two counters are summed because an upload may go through either call; the test cares
    // about the number of uploads.
    const uint64_t uploads = tc::CallCount(25) + tc::CallCount(23);
    ASSERT_EQ(0, meta->SaveINodeMetadata());
    EXPECT_EQ(1, meta->GetRefCount());
    EXPECT_EQ(uploads + 1, tc::CallCount(25) + tc::CallCount(23));
    // A failed operation keeps the image as a local copy for the error cache.
    std::list<std::pair<std::wstring, std::wstring>> pairs;
    // Writes the image to a local file and answers the pair of object name and local path.
    ASSERT_EQ(0, meta->OnINodeMetadataOperationError(&pairs));
    ASSERT_EQ(1u, pairs.size());
    EXPECT_EQ(L"w.meta", pairs.front().first);
    const std::wstring local = pairs.front().second;
    std::string copy;
    ASSERT_EQ(ERROR_SUCCESS, plat::ReadWholeFile(local, &copy));
    EXPECT_EQ(Object(L"w.meta").size(), copy.size());
    // The last user's save uploads again and, once that has worked, deletes the local copy.
    ASSERT_EQ(0, meta->SaveINodeMetadata());
    EXPECT_EQ(uploads + 2, tc::CallCount(25) + tc::CallCount(23));
    EXPECT_FALSE(plat::PathExists(local));
    // Only read: the last save uploads nothing.
    auto reader = NewMetadata();
    ASSERT_EQ(0, reader->OpenINodeMetadata(L"w", 0, &p));
    EXPECT_EQ("hello", ReadAll(*reader));
    ASSERT_EQ(0, reader->SaveINodeMetadata());
    // Unchanged since the save before, so neither opening nor reading marks the image as changed.
    EXPECT_EQ(uploads + 2, tc::CallCount(25) + tc::CallCount(23));
    // A failed last save keeps the local copy.
    auto writer = NewMetadata();
    ASSERT_EQ(0, writer->OpenINodeMetadata(L"w", 0, &p));
    ASSERT_EQ(0, Write(*writer, 5, " world"));
    pairs.clear();
    ASSERT_EQ(0, writer->OnINodeMetadataOperationError(&pairs));
    // The fault is set for the next call of this kind, counted from the calls made so far; it
    // strikes the upload in the save below, which answers 407.
    tc::AddFault({23, tc::CallCount(23) + 1, tc::FaultKind::FailWithCode, 25});
    EXPECT_EQ(407, writer->SaveINodeMetadata());
    EXPECT_TRUE(plat::PathExists(pairs.front().second));
}

TEST_F(MetadataTest, ABodyOpensFromItsLocalCopy) {
    auto meta = NewMetadata();
    CloudFileParams p = MakeParams(1024);
    ASSERT_EQ(0, meta->CreateINodeMetadata(L"lc", 0, &p));
    // 2,500 bytes in 1,024-byte chunks make three entries, the last with 452 bytes.
    ASSERT_EQ(0, Write(*meta, 0, Pattern(2500, 9)));
    std::list<std::pair<std::wstring, std::wstring>> pairs;
    // Nothing was saved before this call, so the image opened below can only come from the local
    // file.
    ASSERT_EQ(0, meta->OnINodeMetadataOperationError(&pairs));
    const std::wstring local = pairs.front().second;
    auto body = MakeINodeMetadataChild(3, m_context);
    body->CreateHeaders();
    CloudFileParams out = MakeParams(0);
    // Opens the body directly from the file, without the metadata object that normally chooses
    // between store and local copy.
    ASSERT_EQ(0, body->OpenINodeMetadataFromFile(L"lc", L"lc.meta", local, 0, &out));
    EXPECT_EQ(2500u, out.FileSize);
    EXPECT_EQ(1024, out.ChunkSize);
    EXPECT_EQ(3u, body->GetEntryCount());
    EXPECT_EQ(local, body->GetLocalCopyPath());
    auto missing = MakeINodeMetadataChild(3, m_context);
    missing->CreateHeaders();
    // A missing local file gives a negative code, unlike the positive codes for damaged images.
    EXPECT_EQ(-554, missing->OpenINodeMetadataFromFile(L"lc", L"lc.meta", local + L".gone", 0, &out));
    meta->SaveINodeMetadata();
}

TEST_F(MetadataTest, AnOpenPrefersANewerLocalCopyAndUploadsItAgain) {
    auto meta = NewMetadata();
    CloudFileParams p = MakeParams(1024);
    ASSERT_EQ(0, meta->CreateINodeMetadata(L"l", 0, &p));
    ASSERT_EQ(0, Write(*meta, 0, "first"));
    ASSERT_EQ(0, meta->SaveINodeMetadata());
    // A later write whose image upload failed: the local copy is filed.
    auto writer = NewMetadata();
    ASSERT_EQ(0, writer->OpenINodeMetadata(L"l", 0, &p));
    ASSERT_EQ(0, Write(*writer, 0, "second"));
    std::list<std::pair<std::wstring, std::wstring>> pairs;
    ASSERT_EQ(0, writer->OnINodeMetadataOperationError(&pairs));
    // Filing the pair is what lets a later open find the copy; the local file alone is not
    // registered anywhere.
    ASSERT_EQ(0,
              m_errorCache.RaiseFileOperationError({pairs.front().first, pairs.front().second}, kErrorKindFile, 407));
    // The cloud's copy is older than the local one.
    tc::SetObjectProperty(L"l.meta", L"CreationTime", L"2000-01-01T00:00:00");
    auto reader = NewMetadata();
    ASSERT_EQ(0, reader->OpenINodeMetadata(L"l", 0, &p));
    EXPECT_EQ("second", ReadAll(*reader));
    // Once the open has taken over the local copy, both its record and its file are gone; the
    // image now lives in the reader until it is saved.
    EXPECT_FALSE(m_errorCache.IsFileExist(L"l.meta"));
    EXPECT_FALSE(plat::PathExists(pairs.front().second));
    const uint64_t updates = tc::CallCount(23);
    // The reader wrote nothing, yet its save must upload: otherwise the newer image would be lost
    // with the object.
    ASSERT_EQ(0, reader->SaveINodeMetadata());
    EXPECT_EQ(updates + 1, tc::CallCount(23));  // state 2: uploaded again

    // A filed copy whose path lies outside the cache is neither read nor deleted.
    auto third = NewMetadata();
    ASSERT_EQ(0, third->OpenINodeMetadata(L"l", 0, &p));
    ASSERT_EQ(0, Write(*third, 0, "third"));
    pairs.clear();
    ASSERT_EQ(0, third->OnINodeMetadataOperationError(&pairs));
    const std::wstring outside = plat::FromUtf8(nox_test::MakeTempFolder("outside")) + L"\\l.meta";
    // The file is moved, not copied, so the filed path outside the cache is the sole place where
    // the copy exists.
    ASSERT_EQ(0u, plat::Fs().Rename(pairs.front().second, outside, true));
    ASSERT_EQ(0, m_errorCache.RaiseFileOperationError({pairs.front().first, outside}, kErrorKindFile, 407));
    auto again = NewMetadata();
    ASSERT_EQ(0, again->OpenINodeMetadata(L"l", 0, &p));
    // The open falls back on the cloud's image and ignores the filed one.
    EXPECT_EQ("second", ReadAll(*again));
    EXPECT_TRUE(plat::PathExists(outside));
}

TEST_F(MetadataTest, DeletingAtOnceAndThroughTheDeleteList) {
    // Makes and saves a file in 1,024-byte chunks; 3,000 bytes give three. An ASSERT in here
    // leaves the lambda alone, so the test itself goes on after a failure.
    auto make = [&](const std::wstring& name, size_t bytes) {
        auto meta = NewMetadata();
        CloudFileParams p = MakeParams(1024);
        ASSERT_EQ(0, meta->CreateINodeMetadata(name, 0, &p));
        // With 0 bytes nothing is written, so the file has a ".meta" object and no chunks.
        if (bytes) {
            ASSERT_EQ(0, Write(*meta, 0, Pattern(bytes, 3)));
        }
        ASSERT_EQ(0, meta->SaveINodeMetadata());
    };
    make(L"d", 3000);
    auto meta = NewMetadata();
    // The object was not opened before: the delete reads the image itself and leaves no user
    // behind.
    ASSERT_EQ(0, meta->DeleteINodeMetadata(L"d"));
    EXPECT_EQ(0, meta->GetRefCount());
    EXPECT_TRUE(tc::ObjectNames().empty());

    // A failing chunk delete keeps the ".meta" object and answers the mapped code.
    make(L"k", 3000);
    // The fault strikes the first chunk delete of the call below.
    tc::AddFault({19, tc::CallCount(19) + 1, tc::FaultKind::FailWithCode, 27});
    EXPECT_EQ(408, NewMetadata()->DeleteINodeMetadata(L"k"));
    std::string kept;
    EXPECT_TRUE(tc::GetObjectBytes(L"k.meta", &kept));
    // Three chunks and the ".meta" object. As long as the image is there, the chunk names are
    // known and the delete can be repeated.
    EXPECT_EQ(4u, tc::ObjectNames().size());

    // Deferred: the chunk names go into a list file, the ".meta" object goes.
    CFileDeleteData record;
    ASSERT_EQ(0, NewMetadata()->DeleteINodeMetadataDeferred(L"k", &record));
    EXPECT_EQ(L"TEST_ACCOUNT", record.AccountName);
    ASSERT_FALSE(record.CacheFilePath.empty());
    std::vector<std::wstring> listed;
    {
        // The list gets its own block, so it is closed before the test goes on.
        CVariableFileDB list;
        list.Init(CGLLog::Instance(), record.CacheFilePath, false, 4096);
        CDeleteFileEntry e;
        // The loop ends at the first nonzero answer, be it the end of the list or an error; the
        // comparison below would show a list that broke off early.
        for (int r = list.GetFirstRecord(e); r == 0; r = list.GetNextRecord(e)) listed.push_back(e.ObjectName);
        list.StopDeleteTimer();
    }
    EXPECT_EQ((std::vector<std::wstring>{L"k0", L"k1", L"k2"}), listed);
    EXPECT_EQ(3u, tc::ObjectNames().size());  // the chunks stay for the delete manager

    // A file without chunks: only its ".meta" object, the record unfilled.
    make(L"n", 0);
    CFileDeleteData empty;
    ASSERT_EQ(0, NewMetadata()->DeleteINodeMetadataDeferred(L"n", &empty));
    EXPECT_TRUE(empty.CacheFilePath.empty());
    EXPECT_TRUE(LogHas(L"No inodemetaentries present. FilePath:n"));
    // The three chunks of "k" remain; the ".meta" object of "n" is gone.
    EXPECT_EQ(3u, tc::ObjectNames().size());
}

}  // namespace
