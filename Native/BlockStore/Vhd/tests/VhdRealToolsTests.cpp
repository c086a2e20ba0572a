// VHD files checked by real readers and written by a real writer:
//   - a dynamic disk written from a raw source equals it under qemu-img compare;
//   - a differencing chain read through libvhdi (python3 pyvhdi) equals the
//     expected raw image;
//   - a disk made by qemu-img convert reads back through our reader equal to
//     its source.
// Each test skips with a message when its tool is missing.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "ShellCommands.h"
#include "VhdTestUtil.h"

using namespace vhdtest;

namespace {

// The tools are looked up at these fixed paths, not through PATH, so one installed elsewhere
// counts as missing and its tests are skipped.
const char kQemuImg[] = "/usr/bin/qemu-img";
const char kPython[] = "/usr/bin/python3";


bool HavePyvhdi() {
    // The interpreter can be present without the module, so the import itself is tried, in the
    // same interpreter that later runs the script. The && keeps the command from running when
    // there is no interpreter.
    return HaveTool(kPython) && nox_test::RunCommand(std::string(kPython) + " -c 'import pyvhdi'") == 0;
}

// A raw source with data, zeros and a partial last block: each 1 MiB stretch is
// patterned, zero, or patterned in part.
std::vector<uint8_t> RawSource(uint64_t size, uint32_t seed) {
    std::vector<uint8_t> raw(size, 0);
    for (uint64_t off = 0; off < size; off += kMiB) {
        const uint64_t len = std::min<uint64_t>(kMiB, size - off);
        // The seed shifts which stretch gets which treatment. With seed 1, stretch 0 gives 1 and
        // stays zero, stretch 1 gives 2 and gets a patterned tail, stretch 2 gives 0 and is
        // patterned throughout; then the cycle repeats.
        switch ((off / kMiB + seed) % 3) {
            case 0: {
                const auto p = Pattern(len, off, seed);
                std::memcpy(raw.data() + off, p.data(), len);
                break;
            }
            case 1:
                break;
            default: {
                // Data goes into the last 64 KiB of the stretch, or into all of it when it is
                // shorter: for 13 MiB + 1536 bytes and seed 7, stretch 13 gives 20 % 3 = 2 and its
                // 1536 bytes are all patterned.
                const uint64_t part = std::min<uint64_t>(len, 64 * 1024);
                const auto p = Pattern(part, off, seed);
                std::memcpy(raw.data() + off + len - part, p.data(), part);
            }
        }
    }
    return raw;
}

// Writes the raw source into a new disk the way a backup does: sector-aligned
// pieces of varying size, skipping stretches that are all zero.
void WriteFromRaw(CVHDImage& image, const std::vector<uint8_t>& raw) {
    // Zero pieces are never written, so the disk itself has to answer zeros there for the later
    // comparison to hold. The writes stay sector-aligned only while raw.size() is a multiple of
    // 512.
    uint64_t off = 0;
    DWORD piece = 512 * 1024;
    while (off < raw.size()) {
        const DWORD len = static_cast<DWORD>(std::min<uint64_t>(piece, raw.size() - off));
        bool zero = true;
        for (DWORD i = 0; i < len && zero; ++i) zero = raw[off + i] == 0;
        if (!zero) {
            ASSERT_TRUE(image.Seek(static_cast<LONGLONG>(off), nullptr, FILE_BEGIN));
            DWORD done = 0;
            ASSERT_TRUE(image.Write(raw.data() + off, len, &done)) << std::hex << image.GetErrorCode();
            ASSERT_EQ(len, done);
        }
        off += len;
        // Alternating the length makes pieces start at 0, 512 KiB, 3.5 MiB, 4 MiB, 7 MiB and so
        // on, so some writes stay inside one 2 MiB block and others run across block boundaries.
        piece = piece == 512 * 1024 ? 3 * kMiB : 512 * 1024;
    }
}

class VhdRealTools : public ::testing::Test {
protected:
    // Every test gets its own host folder behind X:, so equal session and file names in different
    // tests do not meet. Our code is given X: paths, the outside tools the host path of the same
    // file.
    void SetUp() override { host_ = MapDrive(L'X', "real"); }
    std::wstring Path(const std::wstring& session, const std::wstring& name) {
        const std::wstring p = L"X:\\dest\\VStore\\" + session + L"\\" + name;
        MakeFolderOf(p);
        return p;
    }
    std::string host_;
};

}  // namespace

TEST_F(VhdRealTools, QemuReadsTheDynamicDiskAsItsRawSource) {
    if (!HaveTool(kQemuImg)) GTEST_SKIP() << "qemu-img is not installed (Debian package qemu-utils)";
    // 9 MiB + 4 KiB: four whole blocks and a partial one.
    for (const uint64_t size : {9 * kMiB + 4096, 8 * kMiB}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> raw = RawSource(size, static_cast<uint32_t>(size));
        const std::wstring vhd = Path(L"S0000000001", L"disk" + std::to_wstring(size) + L".VHD");
        const std::string rawHost = host_ + "/source" + std::to_string(size) + ".raw";
        WriteHostFile(rawHost, raw.data(), raw.size());
        {
            CVHDImage image;
            const IMAGE_CREATE_REQUEST r = Request(size);
            ASSERT_TRUE(image.Create(vhd.c_str(), &r, 1)) << std::hex << image.GetErrorCode();
            WriteFromRaw(image, raw);
            // The disk is closed before qemu opens the file, and the result is checked because
            // closing is the last step that can still fail.
            ASSERT_TRUE(image.Close()) << std::hex << image.GetErrorCode();
        }
        std::string out;
        // Without force_size_calc qemu may take the size from the CHS geometry, which cannot
        // express every size. For 9 MiB + 4 KiB the request's geometry is 1 x 255 x 63 = 16065
        // sectors, while the disk has 18440.
        const std::string cmd = std::string(kQemuImg) + " compare --image-opts" +
                                " driver=vpc,force_size_calc=current_size,file.filename=" + HostPath(vhd) +
                                " driver=raw,file.filename=" + rawHost;
        EXPECT_EQ(0, nox_test::RunCommand(cmd, &out)) << cmd << "\n" << out;
        // qemu takes the disk's size from the footer as it was written.
        const std::string info = std::string(kQemuImg) + " info --output=json --image-opts" +
                                 " driver=vpc,force_size_calc=current_size,file.filename=" + HostPath(vhd);
        ASSERT_EQ(0, nox_test::RunCommand(info, &out)) << out;
        // The size needs its own check because qemu-img compare, when not strict, accepts images
        // of different length if the excess is zero. That matters here: the last 4 KiB of the 9
        // MiB + 4 KiB source are a zero stretch. The comma in the searched text stops a longer
        // number from matching.
        EXPECT_NE(std::string::npos, out.find("\"virtual-size\": " + std::to_string(size) + ",")) << out;
    }
}

TEST_F(VhdRealTools, LibvhdiReadsTheDifferencingChain) {
    if (!HavePyvhdi())
        GTEST_SKIP() << "python3-libvhdi is not installed for /usr/bin/python3 (Debian package python3-libvhdi)";
    const uint64_t size = 11 * kMiB;
    // This buffer is the model of the chain: it starts as the base's contents and takes each later
    // write, so at the end it is what the newest file must show.
    std::vector<uint8_t> expected = RawSource(size, 1);
    const std::wstring base = Path(L"S0000000001", L"disk0000000001.VHD");
    const std::wstring mid = Path(L"S0000000002", L"disk0000000001.VHD");
    const std::wstring top = Path(L"S0000000003", L"disk0000000001.VHD");
    {
        CVHDImage image;
        const IMAGE_CREATE_REQUEST r = Request(size);
        ASSERT_TRUE(image.Create(base.c_str(), &r, 1));
        WriteFromRaw(image, expected);
        ASSERT_TRUE(image.Close());
    }
    // Two incremental sessions: small pieces inside blocks of the parent,
    // whole blocks, and blocks the parent never stored.
    struct Change {
        uint64_t offset;
        DWORD length;
    };
    // The second session overlaps the first on purpose. In the block at 2 MiB the lower half must
    // come from mid and the upper half from top; in the block at 6 MiB top gives the first 4 KiB,
    // mid one sector at 7 MiB + 512, and base the rest.
    const Change changes[2][4] = {
        {{4096, 8192}, {2 * kMiB, 2 * kMiB}, {7 * kMiB + 512, 512}, {10 * kMiB, 4096}},
        {{0, 512}, {3 * kMiB, 1 * kMiB}, {6 * kMiB, 4096}, {size - 4096, 4096}},
    };
    const std::wstring* files[2] = {&mid, &top};
    const std::wstring* parents[2] = {&base, &mid};
    for (int s = 0; s < 2; ++s) {
        CVHDImage image;
        const IMAGE_CREATE_REQUEST r = Request(size, parents[s]->c_str());
        ASSERT_TRUE(image.Create(files[s]->c_str(), &r, 1)) << std::hex << image.GetErrorCode();
        // The chain length counts the new file and all its ancestors: 2 for mid over base, 3 for
        // top over mid over base.
        ASSERT_EQ(static_cast<size_t>(s + 2), image.GetChainLength());
        for (const Change& c : changes[s]) {
            // Seeds 100 and 101 differ from the base's seed 1, so a sector taken from the wrong
            // file of the chain cannot equal the expected one.
            const std::vector<uint8_t> data = Pattern(c.length, c.offset, 100 + s);
            ASSERT_TRUE(image.Seek(static_cast<LONGLONG>(c.offset), nullptr, FILE_BEGIN));
            DWORD done = 0;
            ASSERT_TRUE(image.Write(data.data(), c.length, &done)) << std::hex << image.GetErrorCode();
            std::memcpy(expected.data() + c.offset, data.data(), c.length);
        }
        ASSERT_TRUE(image.Close());
    }
    const std::string expectedHost = host_ + "/expected.raw";
    WriteHostFile(expectedHost, expected.data(), expected.size());
    const std::string script = host_ + "/readchain.py";
    // The script takes the paths newest first, so zip pairs each child with its parent. Disk type
    // 4 is differencing and 3 is dynamic. A failed assert or sys.exit with a text ends python with
    // a nonzero status, which is what the test looks at.
    const std::string py =
        "import sys, pyvhdi\n"
        "paths = sys.argv[1:4]\n"
        "files = []\n"
        "for p in paths:\n"
        "    f = pyvhdi.file()\n"
        "    f.open(p)\n"
        "    files.append(f)\n"
        "for child, parent in zip(files, files[1:]):\n"
        "    assert child.parent_identifier == parent.identifier, (child.parent_identifier, parent.identifier)\n"
        "    child.set_parent(parent)\n"
        "assert [f.disk_type for f in files] == [4, 4, 3], [f.disk_type for f in files]\n"
        "top = files[0]\n"
        "want = open(sys.argv[4], 'rb').read()\n"
        "assert top.media_size == len(want), (top.media_size, len(want))\n"
        "got = top.read_buffer_at_offset(len(want), 0)\n"
        "if got != want:\n"
        "    bad = next(i for i in range(len(want)) if got[i] != want[i])\n"
        "    sys.exit('differs at %d' % bad)\n"
        "print('ok')\n";
    WriteHostFile(script, py.data(), py.size());
    std::string out;
    const std::string cmd = std::string(kPython) + " " + script + " " + HostPath(top) + " " + HostPath(mid) + " " +
                            HostPath(base) + " " + expectedHost;
    EXPECT_EQ(0, nox_test::RunCommand(cmd, &out)) << cmd << "\n" << out;

    // Our own reader opens the same chain from its newest file.
    CVHDImage image;
    // Only the newest path is passed, with no request, so the parents have to be found from what
    // the files themselves store.
    ASSERT_TRUE(image.Create(top.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
    EXPECT_EQ(3u, image.GetChainLength());
    EXPECT_EQ(expected, ReadImage(image, size));
}

TEST_F(VhdRealTools, ADiskMadeByQemuReadsBackAsItsSource) {
    if (!HaveTool(kQemuImg)) GTEST_SKIP() << "qemu-img is not installed (Debian package qemu-utils)";
    for (const uint64_t size : {13 * kMiB + 512 * 3, 6 * kMiB}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> raw = RawSource(size, 7);
        const std::string rawHost = host_ + "/q" + std::to_string(size) + ".raw";
        const std::string vhdHost = host_ + "/q" + std::to_string(size) + ".vhd";
        WriteHostFile(rawHost, raw.data(), raw.size());
        std::string out;
        // force_size=on makes qemu keep the exact size instead of rounding it to a CHS geometry;
        // the check of GetSize below depends on it.
        const std::string cmd = std::string(kQemuImg) + " convert -f raw -O vpc -o subformat=dynamic,force_size=on " +
                                rawHost + " " + vhdHost;
        ASSERT_EQ(0, nox_test::RunCommand(cmd, &out)) << cmd << "\n" << out;
        const std::wstring path = plat::FromUtf8(vhdHost);
        {
            CVHDImage image;
            ASSERT_TRUE(image.Create(path.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
            ULONGLONG got = 0;
            ASSERT_TRUE(image.GetSize(&got));
            ASSERT_EQ(size, got);
            EXPECT_EQ(raw, ReadImage(image, size));
            // Extended with its own block size, it still reads in qemu as we wrote it.
            std::vector<uint8_t> changed = raw;
            const std::vector<uint8_t> data = Pattern(4096, kMiB + 4096, 99);
            ASSERT_TRUE(image.Seek(static_cast<LONGLONG>(kMiB + 4096), nullptr, FILE_BEGIN));
            DWORD done = 0;
            ASSERT_TRUE(image.Write(data.data(), 4096, &done)) << std::hex << image.GetErrorCode();
            // The disk's last sector is written too, to test the upper bound; for the larger size
            // it lies in a final block that the disk fills only in part.
            ASSERT_TRUE(image.Seek(static_cast<LONGLONG>(size - 512), nullptr, FILE_BEGIN));
            ASSERT_TRUE(image.Write(data.data(), 512, &done)) << std::hex << image.GetErrorCode();
            std::memcpy(changed.data() + kMiB + 4096, data.data(), 4096);
            std::memcpy(changed.data() + size - 512, data.data(), 512);
            ASSERT_TRUE(image.Close());
            // The raw file is replaced by the changed model, since the comparison below must see
            // our writes and not the source qemu converted.
            WriteHostFile(rawHost, changed.data(), changed.size());
        }
        const std::string compare = std::string(kQemuImg) + " compare --image-opts" +
                                    " driver=vpc,force_size_calc=current_size,file.filename=" + vhdHost +
                                    " driver=raw,file.filename=" + rawHost;
        EXPECT_EQ(0, nox_test::RunCommand(compare, &out)) << compare << "\n" << out;
    }
}
