// Encryption information and validation: an encrypted chain refuses a wrong
// pass phrase before a single block record is read, accepts the right one,
// refuses an image of another algorithm, and is used as stored under raw
// access. The independent checker decrypts the same images from the pass
// phrase alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "Files.h"
#include "Image/tests/ImageChecker.h"
#include "Image/tests/ImageTestSupport.h"
#include "TestSupport.h"
#include "Text.h"

using namespace image_test;

namespace {

constexpr uint64_t kDiskSize = 6 * 65536;

class ImageEncryption : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakeChainFolders("enc", &folder_, &full_, &inc_));
        model_ = DiskModel(kDiskSize);
    }

    void WriteChain(const ENC_INFO& enc) {
        ASSERT_EQ(0u, WriteImage(full_, L"", kDiskSize, 9, {{0, Pattern(kDiskSize, 11)}}, &model_.bytes, &enc));
        ASSERT_EQ(0u, WriteImage(inc_, full_, kDiskSize, 1, {{65536 + 512, Pattern(2048, 12)}}, &model_.bytes, &enc));
    }

    std::wstring folder_, full_, inc_;
    DiskModel model_;
};

// True when a read of an image file touches a block record: anything past
// the header and before the data end (the stored table after it may be read
// to rebuild an index file, which holds no disk data).
bool TouchesRecords(const RecordingFs::Read& r, uint64_t dataEnd) {
    return r.offset + r.length > VHD2_HEADER_SIZE && r.offset < dataEnd;
}

TEST_F(ImageEncryption, WrongPassPhraseIsRefusedBeforeAnyBlockIsRead) {
    const ENC_INFO right = MakeEncInfo(L"correct horse");
    WriteChain(right);
    const uint64_t fullEnd = ReadHeader(full_).BATOffset();
    const uint64_t incEnd = ReadHeader(inc_).BATOffset();
    ASSERT_EQ(1, ReadHeader(inc_).EncInfoWritten());
    ASSERT_EQ(1, ReadHeader(full_).EncInfoWritten());
    // The index files must be rebuilt too: the open reads all it can.
    (void)plat::Fs().Delete(full_ + L".idx");  // it may be missing
    (void)plat::Fs().Delete(inc_ + L".idx");

    RecordingFs fs;
    {
        nox_test::ScopedFs scoped(fs);
        for (const wchar_t* phrase : {L"wrong", L"", L"correct horsE"}) {
            SCOPED_TRACE(plat::ToUtf8(phrase));
            const ENC_INFO wrong = MakeEncInfo(phrase);
            CDynamicVHD2 image;
            EXPECT_EQ(VHD2_ERR_ENCRYPTION, OpenImage(image, inc_, &wrong));
            std::vector<uint8_t> buffer(512);
            DWORD got = 0;
            EXPECT_NE(0u, image.Read(buffer.data(), 512, &got));
            EXPECT_EQ(0u, got);
            image.Close();
        }
    }
    size_t headerReads = 0;
    for (const auto& r : fs.Reads()) {
        const bool full = plat::EqualsNoCase(plat::FileNamePart(plat::ParentPath(r.path)), L"S0000000001");
        EXPECT_FALSE(TouchesRecords(r, full ? fullEnd : incEnd))
            << plat::ToUtf8(r.path) << " read at " << r.offset << " (" << r.length << " bytes)";
        headerReads += r.offset == 0 ? 1 : 0;
    }
    EXPECT_GT(headerReads, 0u);  // the recorder saw the opens

    // The right pass phrase opens the chain, and then blocks are read.
    fs.ClearReads();
    {
        nox_test::ScopedFs scoped(fs);
        CDynamicVHD2 image;
        ASSERT_EQ(0u, OpenImage(image, inc_, &right));
        EXPECT_TRUE(image.IsEncryptOn());
        std::vector<uint8_t> got;
        EXPECT_EQ(0u, ReadAll(image, kDiskSize, &got));
        EXPECT_TRUE(got == model_.bytes);
        EXPECT_EQ(0u, image.Close());
    }
    bool blockRead = false;
    for (const auto& r : fs.Reads()) blockRead |= TouchesRecords(r, incEnd);
    EXPECT_TRUE(blockRead);
}

TEST_F(ImageEncryption, CheckerDecryptsWithThePassPhraseAlone) {
    const ENC_INFO enc = MakeEncInfo(L"s3cret phrase", 1, 2);
    WriteChain(enc);
    nox_image_test::CheckerOptions o;
    o.chain = true;
    o.passPhrase = L"s3cret phrase";
    o.dump = W(nox_test::MakeTempFolder("dump")) + L"/disk.raw";
    const auto r = nox_image_test::RunImageChecker(inc_, o);
    ASSERT_EQ(0, r.exitCode) << r.output;
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(o.dump, &bytes));
    EXPECT_TRUE(std::vector<uint8_t>(bytes.begin(), bytes.end()) == model_.bytes);

    o.passPhrase = L"s3cret phrasE";
    o.dump.clear();
    const auto wrong = nox_image_test::RunImageChecker(inc_, o);
    EXPECT_EQ(1, wrong.exitCode) << wrong.output;
    EXPECT_NE(std::string::npos, wrong.output.find("validation block does not check")) << wrong.output;
}

TEST_F(ImageEncryption, ImageOfAnotherAlgorithmIsRefused) {
    // A parent encrypted with algorithm 2 stands where the chain of
    // algorithm 3 expects its parent (its blocks would decrypt one by one).
    const ENC_INFO three = MakeEncInfo(L"phrase", 1, 3);
    const ENC_INFO two = MakeEncInfo(L"phrase", 1, 2);
    ASSERT_EQ(0u, WriteImage(full_, L"", kDiskSize, 9, {{0, Pattern(kDiskSize, 11)}}, &model_.bytes, &three));
    ASSERT_EQ(0u, WriteImage(inc_, full_, kDiskSize, 9, {{0, Pattern(512, 12)}}, &model_.bytes, &three));
    const std::wstring other = folder_ + L"\\other.Nox";
    ASSERT_EQ(0u, WriteImage(other, L"", kDiskSize, 9, {{0, Pattern(kDiskSize, 13)}}, nullptr, &two));
    VHD2_HEADER h = ReadHeader(other);
    h.SetUniqueID(ReadHeader(full_).UniqueID());
    ASSERT_EQ(0u, plat::CopyWholeFile(other, full_, false));
    ASSERT_EQ(0u, plat::CopyWholeFile(other + L".idx", full_ + L".idx", false));
    WriteHeader(full_, h);
    EXPECT_EQ(VHD2_ERR_ENCRYPTION, OpenCode(inc_, &three));
    // The image itself, alone, still opens with its own algorithm.
    EXPECT_EQ(0u, OpenCode(full_, &two));
}

TEST_F(ImageEncryption, UnencryptedImagePassesWhateverThePassPhrase) {
    ASSERT_EQ(0u, WriteImage(full_, L"", kDiskSize, 9, {{0, Pattern(kDiskSize, 11)}}, &model_.bytes));
    EXPECT_EQ(0, ReadHeader(full_).EncInfoWritten());
    const ENC_INFO any = MakeEncInfo(L"anything");
    CDynamicVHD2 image;
    ASSERT_EQ(0u, OpenImage(image, full_, &any));
    EXPECT_FALSE(image.IsEncryptOn());
    std::vector<uint8_t> got;
    EXPECT_EQ(0u, ReadAll(image, kDiskSize, &got));
    EXPECT_TRUE(got == model_.bytes);
    image.Close();
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(full_));
}

TEST_F(ImageEncryption, RawAccessOpensWithoutPassPhraseAndKeepsValidation) {
    const ENC_INFO enc = MakeEncInfo(L"raw phrase");
    WriteChain(enc);
    const VHD2_HEADER before = ReadHeader(inc_);
    {
        CDynamicVHD2 image;
        image.SetRawAccess(1);
        ASSERT_EQ(0u, OpenImage(image, inc_, nullptr));
        EXPECT_FALSE(image.IsEncryptOn());
        EXPECT_EQ(0u, image.Close());
    }
    const VHD2_HEADER after = ReadHeader(inc_);
    EXPECT_EQ(0, std::memcmp(before.bytes, after.bytes, VHD2_HEADER_SIZE));
    nox_image_test::CheckerOptions o;
    o.chain = true;
    o.passPhrase = L"raw phrase";
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(inc_, o));
}

TEST(EncryptionInformation, ValidationBlockRoundTripAndDamage) {
    CDynamicVHD2 image;
    const ENC_INFO enc = MakeEncInfo(L"unit phrase", 1, 2);
    EXPECT_TRUE(image.SetVHDEncInfo(&enc));
    // Without a chain the cipher cannot be set up.
    EXPECT_EQ(VHD2_ERR_MAGIC, image.InitEncrypt());
    EXPECT_FALSE(image.SetVHDEncInfo(nullptr));
    EXPECT_EQ(0, image.GetEncInfo().usEncType);
    EXPECT_EQ(0u, image.InitEncrypt());
    VHD2_HEADER h;
    h.Clear();
    EXPECT_FALSE(image.WriteEncInfo(&h));  // no encryption type
    EXPECT_TRUE(image.CheckEncInfo(&h));   // nothing to check
}

}  // namespace
