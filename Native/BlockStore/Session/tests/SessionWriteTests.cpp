// The backup write path end to end through NewSession and the session's Write:
// the files a stream makes do not depend on how it is cut, every session reads
// back as its source, VHD disks are real VHD files, and a new session never
// continues an image an earlier attempt left behind.
#include <unistd.h>

#include <sys/wait.h>
#include <chrono>
#include <cstdio>
#include <thread>

#include "SessionTestSupport.h"
#include "Store/QxVHD.h"
#include "Vhd/VhdEnvironment.h"

using namespace session_test;

namespace {

// ---- Pieces, read-back, files ------------------------------------------------------------


TEST_F(SessionWrite, PiecesOf100BytesAnd2MiBMakeTheSameFilesAndReadBack) {
    const Scenario s = MakeScenario(kMiB + 64 * 1024, 512 * 1024 + 3584);
    for (const FormatCase& f : kFormats) {
        SCOPED_TRACE(f.name);
        std::map<std::string, std::vector<uint8_t>> first;
        for (const size_t piece : {size_t(100), size_t(2 * kMiB)}) {
            SCOPED_TRACE(piece);
            EmptyDestination();
            FullAndIncremental(s, f.format, f.level, piece);
            ExpectReadsBack(s, f.format);
            const auto snapshot = Snapshot(host_ + "/dest");
            if (first.empty()) {
                first = snapshot;
                continue;
            }
            ASSERT_EQ(first.size(), snapshot.size());
            for (const auto& [name, bytes] : first) {
                ASSERT_TRUE(snapshot.count(name)) << name;
                EXPECT_TRUE(bytes == snapshot.at(name)) << name << " differs";
            }
        }
    }
}

// Every piece comes from a buffer the caller overwrites as soon as Write
// returns, in sizes of every kind (a record, more than a queue buffer holds, a
// few bytes, whole blocks): whether the session queued a copy or, with its
// writer thread idle, parsed the piece on the caller's thread, the sessions
// read back as their sources, and the second starts after the first let its
// destination's lock go.
TEST_F(SessionWrite, WriteIsDoneWithTheCallersBytesWhenItReturns) {
    const Scenario s = MakeScenario();
    const size_t pieces[] = {512, 3 * kMiB, 100, 2 * kMiB + 512, 64 * 1024};
    for (const FormatCase& f : kFormats) {
        SCOPED_TRACE(f.name);
        EmptyDestination();
        const std::vector<BYTE> streams[] = {
            MakeStream({{1, &s.full1, {}}, {2, &s.full2, {}}}, 0, f.level),
            MakeStream({{1, &s.inc1, s.changed1}, {2, &s.inc2, s.changed2}}, 1, f.level)};
        DWORD expected = 1;
        for (const std::vector<BYTE>& stream : streams) {
            IQxSession* session = nullptr;
            ASSERT_EQ(0u, NewSession(root_.c_str(), &session, nullptr, f.format));
            DWORD number = 0;
            session->GetSessionNumber(&number);
            EXPECT_EQ(expected++, number);
            std::vector<BYTE> scratch;
            size_t k = 0;
            for (size_t at = 0; at < stream.size(); at += scratch.size()) {
                const size_t n = std::min(pieces[k++ % std::size(pieces)], stream.size() - at);
                scratch.assign(stream.begin() + static_cast<std::ptrdiff_t>(at),
                               stream.begin() + static_cast<std::ptrdiff_t>(at + n));
                EXPECT_EQ(0u, session->Write(scratch.data(), static_cast<DWORD>(n)));
                std::fill(scratch.begin(), scratch.end(), BYTE{0xEE});
            }
            EXPECT_TRUE(session->Release());
        }
        ExpectReadsBack(s, f.format);
    }
}

// The writer thread starts behind (its destination preparation takes a
// while), so the first pieces queue up until the pool runs out. Once it has
// created a disk written through the host's cache, the caller waits for it to
// catch up and parses the pieces itself; with direct writes they go on through
// the queue. Either way the stream is parsed in its order.
TEST_F(SessionWrite, PiecesQueuedBehindASlowWriterKeepTheirOrder) {
    CQxSession::SetDestinationPreparationForTesting(
        +[](const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) -> DWORD {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return 0;
        });
    // The first disk is more than the queue's 64 MiB.
    const Scenario s = MakeScenario(72 * kMiB, kMiB + 3584);
    for (const bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "through the cache" : "direct");
        VhdOpenSettings settings;
        settings.buffering = buffered;
        SetVhdOpenSettingsForTesting(&settings);
        for (const FormatCase& f : kFormats) {
            SCOPED_TRACE(f.name);
            EmptyDestination();
            FullAndIncremental(s, f.format, f.level, 2 * kMiB + 512);
            ExpectReadsBack(s, f.format);
        }
    }
    SetVhdOpenSettingsForTesting(nullptr);
}

TEST_F(SessionWrite, ASessionHasItsIndexMapBlocksAndLinks) {
    const Scenario s = MakeScenario();
    FullAndIncremental(s, kDiskFormatVhd, 0, 64 * 1024);
    for (DWORD session : {1u, 2u}) {
        SCOPED_TRACE(session);
        const auto index = ReadHostFile(Host(root_ + L"\\Index\\" + SessionName(session) + L".idx"));
        EXPECT_EQ(plat::ToU16(L"VStore\\" + SessionName(session)),
                  std::u16string(reinterpret_cast<const char16_t*>(index.data()), index.size() / 2));
        // Ascending block numbers; the unlisted block has a file but no line.
        EXPECT_EQ(
            "block0000000001.ctf\t\tSESSION_HEADER\r\n"
            "block0000000002.ctf\t\tSUBSESSION_METADATA\r\n"
            "block0000000006.ctf\t\tSESSION_TRAILER\r\n"
            "disk0000000001.VHD\t\tVHD\r\n"
            "disk0000000002.VHD\t\tVHD\r\n",
            MapText(session));
        const std::wstring folder = SessionFolder(root_, session) + L"\\";
        EXPECT_EQ(BlockBytes(1, 700), ReadHostFile(Host(folder + MetaBlockFileName(1))));
        EXPECT_EQ(BlockBytes(2, 5000), ReadHostFile(Host(folder + MetaBlockFileName(2))));
        EXPECT_EQ(BlockBytes(7, 512), ReadHostFile(Host(folder + MetaBlockFileName(7))));
        EXPECT_FALSE(plat::PathExists(folder + L"~SessionMap"));
        for (DWORD disk : {1u, 2u}) {
            CVHDMetaFile link;
            ASSERT_TRUE(link.Open(root_, session, disk));
            EXPECT_EQ(1u, link.Record().status);
            EXPECT_EQ(session == 2 ? 1u : 0u, link.Record().parentSession);
        }
    }
    // OpenSessionEx hands out the folder when it fits, else only its length.
    const std::wstring folder2 = SessionFolder(root_, 2);
    for (const DWORD room : {DWORD(10), DWORD(folder2.size() + 1)}) {
        std::vector<wchar_t> buffer(room + 1, L'#');
        DWORD size = room;
        IQxSession* opened = nullptr;
        ASSERT_EQ(0u, OpenSessionEx(root_.c_str(), 2, &opened, buffer.data(), &size, nullptr));
        if (room <= folder2.size()) {
            EXPECT_EQ(folder2.size(), size);
            EXPECT_EQ(L'#', buffer[0]);
        } else {
            EXPECT_EQ(folder2, std::wstring(buffer.data()));
        }
        EXPECT_TRUE(opened->Release());
    }
    IQxSession* missing = nullptr;
    EXPECT_EQ(0xF0000006u, OpenSessionEx(root_.c_str(), 9, &missing, nullptr, nullptr, nullptr));
    // The session reads back through its own interface too.
    IQxSession* reader = nullptr;
    ASSERT_EQ(0u, OpenSession(root_.c_str(), 2, &reader, nullptr));
    IQxSessionBlock* block = nullptr;
    ASSERT_TRUE(reader->OpenBlock(2, &block));
    std::vector<uint8_t> got(6000);
    DWORD read = 0;
    EXPECT_TRUE(block->Read(got.data(), 6000, &read));
    got.resize(read);
    EXPECT_EQ(BlockBytes(2, 5000), got);
    block->Release();
    IQxDiskEnumerator* disks = nullptr;
    ASSERT_TRUE(reader->EnumDisks(&disks));
    DWORD numbers[4] = {}, fetched = 0;
    EXPECT_TRUE(disks->Next(4, numbers, &fetched));
    ASSERT_EQ(2u, fetched);
    EXPECT_EQ(1u, numbers[0]);
    EXPECT_EQ(2u, numbers[1]);
    disks->Release();
    IQxVHD* vhd = nullptr;
    ASSERT_TRUE(reader->OpenVHD(L"C:\\elsewhere\\DISK0000000002.vhd", &vhd, 0));
    std::vector<uint8_t> disk(s.inc2.size());
    DWORD done = 0;
    EXPECT_TRUE(vhd->Read(disk.data(), static_cast<DWORD>(disk.size()), &done));
    EXPECT_EQ(disk.size(), done);
    EXPECT_EQ(Sha256(s.inc2), Sha256(disk));
    vhd->Release();
    EXPECT_TRUE(reader->Release());
}

TEST_F(SessionWrite, VhdDisksAreTheirSourceUnderQemuImg) {
    const char kQemuImg[] = "/usr/bin/qemu-img";
    if (access(kQemuImg, X_OK) != 0) GTEST_SKIP() << "qemu-img is not installed (Debian package qemu-utils)";
    const Scenario s = MakeScenario();
    FullAndIncremental(s, kDiskFormatVhd, 0, 2 * kMiB);
    // qemu reads dynamic disks; differencing ones it cannot open, so the
    // incremental session's disks are checked by our own reader above.
    const struct {
        DWORD disk;
        const std::vector<uint8_t>* source;
    } disks[] = {{1, &s.full1}, {2, &s.full2}};
    for (const auto& d : disks) {
        const std::string raw = host_ + "/source" + std::to_string(d.disk) + ".raw";
        WriteHostFile(raw, *d.source);
        const std::string cmd =
            std::string(kQemuImg) + " compare --image-opts driver=vpc,force_size_calc=current_size,file.filename=" +
            Host(DiskPath(1, d.disk, kDiskFormatVhd)) + " driver=raw,file.filename=" + raw + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, p);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        const int status = ::pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << "\n" << out;
    }
}

// The image object follows the compression and the encryption the job asked
// for, not the disk format: the format names the files, and a compressed or
// encrypted disk of a VHD-format session is a native image under a .VHD name.
TEST_F(SessionWrite, CompressionOrEncryptionWritesNativeImagesWhateverTheFormat) {
    const Scenario s = MakeScenario(kMiB, 512 * 1024);
    const struct {
        DWORD format, level;
        bool encrypted, native;
    } cases[] = {{kDiskFormatVhd, 0, false, false},
                 {kDiskFormatVhd, 1, false, true},
                 {kDiskFormatVhd, 0, true, true},
                 {kDiskFormatNative, 0, false, false},
                 {kDiskFormatNative, 2, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "format " << c.format << " level " << c.level << " encrypted " << c.encrypted);
        EmptyDestination();
        ENC_INFO enc{};
        if (c.encrypted) {
            enc.usEncType = 1;
            enc.ucEncAlg = 3;
            std::memcpy(enc.wszPassword, u"secret", 12);
        }
        IQxSession* session = nullptr;
        ASSERT_EQ(0u, NewSession(root_.c_str(), &session, c.encrypted ? reinterpret_cast<const BYTE*>(&enc) : nullptr,
                                 c.format));
        EXPECT_EQ(0u, Feed(session, MakeStream({{1, &s.full1, {}}}, 0, c.level), 1 << 20));
        ASSERT_TRUE(session->Release());
        const auto head = ReadHostFile(Host(DiskPath(1, 1, c.format)));
        ASSERT_GE(head.size(), 8u);
        EXPECT_EQ(c.native, std::memcmp(head.data(), "ZQ.VDISK", 8) == 0);
        // Read back through the session, which opens the disk by its magic.
        IQxSession* reader = nullptr;
        ASSERT_EQ(0u,
                  OpenSession(root_.c_str(), 1, &reader, c.encrypted ? reinterpret_cast<const BYTE*>(&enc) : nullptr));
        IQxVHD* vhd = nullptr;
        ASSERT_TRUE(reader->OpenVHD(1, &vhd, 0));
        std::vector<uint8_t> disk(s.full1.size());
        DWORD done = 0;
        EXPECT_TRUE(vhd->Read(disk.data(), static_cast<DWORD>(disk.size()), &done));
        EXPECT_EQ(disk.size(), done);
        EXPECT_EQ(Sha256(s.full1), Sha256(disk));
        vhd->Release();
        EXPECT_TRUE(reader->Release());
    }
}

// ---- Destination chains ---------------------------------------------------------------------

// A destination continued in a second folder: the two are one chain only
// through the links in their signatures. Session numbers go on across the
// folders, an incremental session in the second finds its parent disk in the
// first, and both folders see the whole chain.
TEST_F(SessionWrite, TwoFoldersLinkedOnlyByTheirSignaturesAreOneChain) {
    const Scenario s = MakeScenario(kMiB, 512 * 1024);
    const std::wstring first = root_;
    const std::wstring second = plat::FromUtf8(host_ + "/second");
    NET_CONN_INFO current{}, former{};
    SetNetConnField(current.szDestPath, second);
    SetNetConnField(former.szDestPath, first);
    ASSERT_EQ(0u, QxUpdateBackupDevSig(&current, &former, 0));

    const Outcome full = BackupTo(first, MakeStream({{1, &s.full1, {}}}, 0, 1), kDiskFormatNative, 1 << 20);
    ASSERT_EQ(1u, full.session);
    ASSERT_TRUE(full.released);
    EXPECT_EQ(2u, GetNewSessionNumber(second.c_str()));
    EXPECT_EQ(1u, FindSessNumOfParentDisk(second.c_str(), 1));
    wchar_t name[600] = {};
    ASSERT_EQ(0u, GetVDiskName(second.c_str(), 1, 1, name, 600));
    EXPECT_EQ(DiskPath(1, 1, kDiskFormatNative), std::wstring(name));

    const Outcome inc = BackupTo(second, MakeStream({{1, &s.inc1, s.changed1}}, 1, 1), kDiskFormatNative, 1 << 20);
    EXPECT_EQ(2u, inc.session);
    EXPECT_EQ(0u, inc.write);
    ASSERT_TRUE(inc.released);
    EXPECT_TRUE(plat::PathExists(second + L"\\Index\\S0000000002.idx"));
    CVHDMetaFile link;
    ASSERT_TRUE(link.Open(second, 2, 1));
    EXPECT_EQ(1u, link.Record().parentSession);
    for (const std::wstring& root : {first, second}) EXPECT_EQ(3u, GetNewSessionNumber(root.c_str()));

    // Session 2 reads back through its parent in the other folder.
    IQxSession* reader = nullptr;
    ASSERT_EQ(0u, OpenSession(first.c_str(), 2, &reader, nullptr));
    IQxVHD* vhd = nullptr;
    ASSERT_TRUE(reader->OpenVHD(1, &vhd, 0));
    std::vector<uint8_t> disk(s.inc1.size());
    DWORD done = 0;
    EXPECT_TRUE(vhd->Read(disk.data(), static_cast<DWORD>(disk.size()), &done));
    EXPECT_EQ(Sha256(s.inc1), Sha256(disk));
    vhd->Release();
    EXPECT_TRUE(reader->Release());

    // A folder that is no destination has no chain: no number, no session.
    const std::wstring plain = plat::FromUtf8(host_ + "/plain");
    std::filesystem::create_directories(host_ + "/plain");
    EXPECT_EQ(0xFFFFFFFFu, GetNewSessionNumber(plain.c_str()));
    IQxSession* none = nullptr;
    EXPECT_EQ(3u, NewSession(plain.c_str(), &none, nullptr, kDiskFormatNative));
    EXPECT_EQ(nullptr, none);
}

// ---- Faults mended -------------------------------------------------------------------------

TEST_F(SessionWrite, ANewSessionNeverContinuesAStaleImageInAReusedFolder) {
    const Scenario s = MakeScenario();
    for (const FormatCase& f : kFormats) {
        SCOPED_TRACE(f.name);
        EmptyDestination();
        // An earlier session 1 whose index file was lost: its folder, image and map stay.
        ASSERT_TRUE(Backup(MakeStream({{1, &s.full1, {}}}, 0, f.level), f.format, 1 << 20).released);
        std::filesystem::remove(Host(root_ + L"\\Index\\S0000000001.idx"));
        // The new session 1 writes other data, leaving zero where the old one had some.
        const std::vector<uint8_t> other = SourceDisk(4 * kMiB, 5);
        const Outcome again = Backup(MakeStream({{1, &other, {}}}, 0, f.level), f.format, 1 << 20);
        EXPECT_EQ(1u, again.session);
        EXPECT_TRUE(again.released);
        EXPECT_EQ(Sha256(other), Sha256(ReadDisk(DiskPath(1, 1, f.format), other.size())));
    }
}

}  // namespace
