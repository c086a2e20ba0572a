// A disk image served through a FUSE file, attached read-only as a loop
// device, its partitions added and its ext4 volume mounted read-only; then
// everything taken down again. Needs root, /dev/fuse, loop devices and the
// tools (skips with the reason otherwise).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Errors.h"
#include "FsMounts.h"
#include "FuseDiskFile.h"
#include "LoopDevices.h"
#include "LoopDisks.h"
#include "Partitions.h"
#include "TestSupport.h"
#include "UniqueFd.h"

namespace {

using nox_test::DigestOfDevice;
using nox_test::FindTool;
using nox_test::RunTool;

// Returns the first reason the disk tests cannot run here, or an empty string when they can. The
// order goes from loop devices through FUSE to the tools.
std::string WhyNot() {
    if (std::string why = nox_test::LoopDisksUsable(); !why.empty()) return why;
    if (std::string why = plat::FuseDiskFile::Unusable(); !why.empty()) return why;
    for (const char* tool : {"mkfs.ext4", "mkfs.vfat", "partx"})
        if (FindTool(tool).empty()) return std::string(tool) + " is not installed";
    return {};
}

// A file that cannot be opened reads as empty, so callers compare with non-empty content.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Everything the test brings up, taken down in reverse order also when an
// assertion ends the test early.
struct Stack {
    // The bottom layer: the loop device reads through this served file, so it must be stopped
    // last.
    plat::FuseDiskFile fuse;
    // An empty string means that layer is not up and the destructor skips it. Paths are entered as
    // layers are prepared and cleared once the test has taken them down itself.
    std::string loop, mountPoint;
    ~Stack() {
        // The mount holds the partition, the partition belongs to the loop device and the device
        // holds the served file, so each layer is released before the one it rests on. Results are
        // ignored, as nothing can be done about them here.
        if (!mountPoint.empty()) plat::UnmountFileSystem(mountPoint);
        if (!loop.empty()) {
            plat::DeletePartitions(loop);
            plat::DetachLoopDevice(loop);
        }
        fuse.Stop();
    }
};

TEST(VirtualDisks, ServedImageMountsReadOnlyAndTearsDownClean) {
    if (std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    const std::string dir = nox_test::MakeTempFolder("vdisk");
    const std::string content = dir + "/content";
    ASSERT_EQ(0, ::mkdir(content.c_str(), 0700));
    nox_test::WriteHostFile(content + "/hello.txt", "hello from the volume\n");
    ASSERT_EQ(0, ::mkdir((content + "/sub").c_str(), 0700));
    std::string big(300000, '\0');
    // Since 4096 * 7 is a multiple of 256, i * 7 alone would make each 4 KiB page identical.
    // Adding the page number makes the pages differ, so one delivered from the wrong offset
    // changes the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    nox_test::WriteHostFile(content + "/sub/big.bin", big);

    // A dos disk with an ext4 volume (filled from the folder) and a FAT volume.
    nox_test::LoopDisk source;
    std::string error;
    // A 24 MiB disk: the first partition takes 10 MiB and the second the space that is left.
    ASSERT_TRUE(source.Attach(24, "label: dos\n,10MiB,L\n,,c\n", &error)) << error;
    std::string out;
    ASSERT_EQ(0, RunTool({"mkfs.ext4", "-q", "-F", "-d", content, source.Partition(1)}, &out)) << out;
    ASSERT_EQ(0, RunTool({"mkfs.vfat", source.Partition(2)}, &out)) << out;
    // The FAT volume gets files where mtools can put them there.
    const bool fatFilled =
        ::access("/usr/bin/mcopy", X_OK) == 0 &&
        RunTool({"/usr/bin/mcopy", "-i", source.Partition(2), content + "/hello.txt", "::/hello.txt"}, &out) == 0 &&
        RunTool({"/usr/bin/mcopy", "-i", source.Partition(2), content + "/sub/big.bin", "::/big.bin"}, &out) == 0;
    // Taken after the last write to the volumes, as the reference for what the served file and the
    // loop device must deliver.
    const std::string imageDigest = DigestOfDevice(source.Image());

    // Declared after the source disk, so it is destroyed first, while the image beneath still
    // exists.
    Stack s;
    const std::string fuseDir = dir + "/served";
    s.mountPoint = dir + "/mnt";
    ASSERT_EQ(0, ::mkdir(fuseDir.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(s.mountPoint.c_str(), 0700));
    const int fd = ::open(source.Image().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(0, ::fstat(fd, &st));
    // Counts the callback's runs, to show that the bytes really came through it.
    int reads = 0;
    // The size is fixed at the start from the image's own length; the reader is then asked for
    // ranges within it.
    ASSERT_EQ(0u, s.fuse.Start(fuseDir, "disk.img", static_cast<uint64_t>(st.st_size),
                               [fd, &reads](uint64_t off, void* buf, uint32_t n) -> DWORD {
                                   ++reads;
                                   // A short read counts as a failure, so a partly filled buffer
                                   // is never passed on as good data.
                                   return ::pread(fd, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n) ? 0u
                                                                                                                  : 5u;
                               }));
    EXPECT_EQ(fuseDir + "/disk.img", s.fuse.FilePath());
    // Reading the whole file through FUSE must give the image's bytes exactly; the same digest is
    // checked again through the loop device.
    EXPECT_EQ(imageDigest, DigestOfDevice(s.fuse.FilePath()));
    EXPECT_GT(reads, 0);

    ASSERT_EQ(0u, plat::AttachLoopDevice(s.fuse.FilePath(), true, &s.loop));
    EXPECT_EQ(s.fuse.FilePath(), plat::LoopBackingFile(s.loop));
    EXPECT_EQ(imageDigest, DigestOfDevice(s.loop));
    ASSERT_EQ(0u, plat::AddPartitions(s.loop));
    // The kernel names partitions of a loop device with a p and the number, such as p1, and the
    // list comes in that order.
    const auto parts = plat::PartitionDevicesOf(s.loop);
    ASSERT_EQ(2u, parts.size());
    EXPECT_EQ(s.loop + "p1", parts[0]);

    std::string type;
    ASSERT_EQ(0u, plat::MountFileSystem(parts[0], s.mountPoint, true, &type));
    EXPECT_EQ("ext4", type);
    EXPECT_TRUE(plat::IsMountPoint(s.mountPoint));
    EXPECT_EQ(parts[0], plat::MountSourceOf(s.mountPoint));
    EXPECT_EQ("hello from the volume\n", ReadAll(s.mountPoint + "/hello.txt"));
    EXPECT_EQ(big, ReadAll(s.mountPoint + "/sub/big.bin"));
    // The test runs as root, which file modes would not stop, so the refusal has to come from the
    // read-only mount. errno is checked right after, before another call can change it.
    EXPECT_LT(::open((s.mountPoint + "/new.txt").c_str(), O_CREAT | O_WRONLY, 0600), 0);
    EXPECT_EQ(EROFS, errno);

    // The FAT volume: by the kernel or fusefat where either reads it.
    const std::string fatPoint = dir + "/fat";
    ASSERT_EQ(0, ::mkdir(fatPoint.c_str(), 0700));
    // The type is reported even when the mount fails, so it is checked before the result.
    const DWORD fat = plat::MountFileSystem(parts[1], fatPoint, true, &type);
    EXPECT_EQ("vfat", type);
    if (::access("/usr/bin/fusefat", X_OK) == 0) {
        EXPECT_EQ(0u, fat);  // the FUSE driver reads it
    }
    if (fat == 0) {
        if (fatFilled) {
            EXPECT_EQ("hello from the volume\n", ReadAll(fatPoint + "/hello.txt"));
            EXPECT_EQ(big, ReadAll(fatPoint + "/big.bin"));
        }
        EXPECT_EQ(0u, plat::UnmountFileSystem(fatPoint));
    } else {
        // Where neither the kernel nor a FUSE driver can read FAT, this is the one failure
        // accepted.
        EXPECT_EQ(ERROR_NOT_SUPPORTED, fat);
    }

    // In use: nothing below may be taken away.
    {
        // An open file keeps the volume busy, and the loop device in turn keeps the served file
        // busy, so both calls must refuse and leave their layer working, as the successful
        // teardown afterwards shows.
        const int held = ::open((s.mountPoint + "/hello.txt").c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        EXPECT_EQ(ERROR_BUSY, plat::UnmountFileSystem(s.mountPoint));
        EXPECT_EQ(ERROR_BUSY, s.fuse.Stop());
        ::close(held);
    }
    // From here each layer is removed from the top down, and each step is followed by a check that
    // nothing of it remains.
    EXPECT_EQ(0u, plat::UnmountFileSystem(s.mountPoint));
    EXPECT_FALSE(plat::IsMountPoint(s.mountPoint));
    EXPECT_EQ(0u, plat::DeletePartitions(s.loop));
    EXPECT_TRUE(plat::PartitionDevicesOf(s.loop).empty());
    EXPECT_EQ(0u, plat::DetachLoopDevice(s.loop));
    EXPECT_TRUE(plat::LoopBackingFile(s.loop).empty());
    EXPECT_TRUE(plat::LoopDevicesOfFilesUnder(fuseDir).empty());
    EXPECT_EQ(0u, s.fuse.Stop());
    EXPECT_FALSE(s.fuse.Serving());
    EXPECT_FALSE(plat::IsMountPoint(fuseDir));
    // These layers are already down, so the destructor must not unmount or detach them again: the
    // loop device's name could by then belong to someone else.
    s.loop.clear();
    s.mountPoint.clear();
    ::close(fd);
}

TEST(VirtualDisks, DestroyingAHeldServedFileDoesNotWait) {
    if (std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    const std::string dir = nox_test::MakeTempFolder("held");
    const std::string served = dir + "/served";
    ASSERT_EQ(0, ::mkdir(served.c_str(), 0700));
    // Held by pointer so the test can choose the moment of destruction.
    auto fuse = std::make_unique<plat::FuseDiskFile>();
    // Serves 1 MiB (1 << 20 bytes) of a constant byte; the contents do not matter, only that reads
    // succeed.
    ASSERT_EQ(0u, fuse->Start(served, "disk", 1 << 20, [](uint64_t, void* buf, uint32_t n) -> DWORD {
        std::memset(buf, 0x5A, n);
        return 0;
    }));
    std::string loop;
    ASSERT_EQ(0u, plat::AttachLoopDevice(fuse->FilePath(), true, &loop));
    // Stop reports ERROR_BUSY in this state, but a destructor has no way to refuse, so it must let
    // go of the mount even so.
    fuse.reset();  // returns although the loop device still holds the file
    EXPECT_FALSE(plat::IsMountPoint(served));
    // The device can still be detached although nothing serves its file any more.
    EXPECT_EQ(0u, plat::DetachLoopDevice(loop));
    EXPECT_TRUE(plat::LoopBackingFile(loop).empty());
}

// The kernel keeps the partition devices of a loop device that was let go
// without removing them (a process killed between the two, another program);
// the next image attached to that device must get its own table's partitions,
// not the old offsets.
TEST(VirtualDisks, ReusedLoopDeviceGetsTheNewTablesPartitions) {
    if (std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    const std::string dir = nox_test::MakeTempFolder("reuse");
    // Makes a sparse 24 MiB file and has sfdisk write the table into it. The checks are EXPECT
    // because ASSERT cannot be used in a lambda that returns a value.
    auto image = [&](const std::string& name, const std::string& script) {
        const std::string path = dir + "/" + name;
        nox_test::WriteHostFile(path, "");
        EXPECT_EQ(0, ::truncate(path.c_str(), 24 << 20));
        std::string out;
        EXPECT_EQ(0, RunTool({"sfdisk", "-q", path}, &out, script)) << out;
        return path;
    };
    const std::string two = image("two.img", "label: dos\n,8MiB,L\n,8MiB,L\n");
    const std::string one = image("one.img", "label: dos\n,16MiB,L\n");
    // Drops the 5 characters of "/dev/" to get the name under /sys. The size there is in 512-byte
    // sectors, and 0 means it could not be read.
    auto sectors = [](const std::string& partition) {
        std::ifstream in("/sys/class/block/" + partition.substr(5) + "/size");
        uint64_t n = 0;
        in >> n;
        return n;
    };

    std::string first;
    // The two-partition image comes first, so a leftover second partition would show up in the
    // count for the one-partition image.
    ASSERT_EQ(0u, plat::AttachLoopDevice(two, true, &first));
    ASSERT_EQ(0u, plat::AddPartitions(first));
    ASSERT_EQ(2u, plat::PartitionDevicesOf(first).size());
    ASSERT_EQ(0u, plat::DetachLoopDevice(first));  // the partitions stay behind
    // Not asserted, since it depends on the kernel whether partitions outlive the detach.
    const bool leftBehind = !plat::PartitionDevicesOf(first).empty();

    std::string second;
    ASSERT_EQ(0u, plat::AttachLoopDevice(one, true, &second));
    // Results are only collected here and judged after the cleanup, so a failed assertion leaves
    // no device attached.
    const DWORD added = plat::AddPartitions(second);
    const auto parts = plat::PartitionDevicesOf(second);
    const uint64_t size = parts.empty() ? 0 : sectors(parts[0]);
    EXPECT_EQ(0u, plat::DeletePartitions(second));
    EXPECT_EQ(0u, plat::DetachLoopDevice(second));
    // If the second attach got another device, the first one's leftovers are still there and need
    // removing separately.
    if (second != first) (void)plat::DeletePartitions(first);
    EXPECT_TRUE(plat::PartitionDevicesOf(first).empty());
    EXPECT_EQ(0u, added);
    ASSERT_EQ(1u, parts.size());
    EXPECT_EQ(second + "p1", parts[0]);
    // One MiB is 2048 sectors of 512 bytes, so 16 MiB is 32768. The old table's first partition of
    // 8 MiB would give 16384.
    EXPECT_EQ(16u * 2048, size);
    // The test still passes in this case, but the note tells that the reuse itself was not
    // exercised.
    if (!leftBehind || second != first) std::printf("  (the kernel left no partitions behind to reuse here)\n");
}

// A free loop device whose left partitions some process holds open cannot
// lose them: the attach passes over it, and the image gets a device of its
// own with its own table's partitions (through the platform and through the
// tests' loop disk fixture alike).
TEST(VirtualDisks, AFreeDeviceWhoseLeftPartitionsAreHeldIsPassedOver) {
    if (std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    const std::string dir = nox_test::MakeTempFolder("held");
    const std::string two = dir + "/two.img", one = dir + "/one.img";
    // The first image has two partitions and the second has one, so the count tells whose table a
    // device shows.
    for (const auto& [path, script] :
         {std::pair{two, "label: dos\n,8MiB,L\n,8MiB,L\n"}, std::pair{one, "label: dos\n,16MiB,L\n"}}) {
        nox_test::WriteHostFile(path, "");
        ASSERT_EQ(0, ::truncate(path.c_str(), 24 << 20));
        std::string out;
        ASSERT_EQ(0, RunTool({"sfdisk", "-q", path}, &out, script)) << out;
    }
    std::string stale;
    ASSERT_EQ(0u, plat::AttachLoopDevice(two, true, &stale));
    ASSERT_EQ(0u, plat::AddPartitions(stale));
    ASSERT_EQ(0u, plat::DetachLoopDevice(stale));
    // Without leftovers there is nothing to hold open, so the situation under test cannot arise.
    if (plat::PartitionDevicesOf(stale).empty()) GTEST_SKIP() << "this kernel drops a loop device's partitions";
    // Held as a probe of another program would hold it, while the device is free.
    plat::UniqueFd holder(::open((stale + "p1").c_str(), O_RDONLY | O_CLOEXEC));
    // If the open failed, nothing would pin the partition and the checks below would prove
    // nothing.
    ASSERT_TRUE(holder);

    std::string second;
    ASSERT_EQ(0u, plat::AttachLoopDevice(one, true, &second));
    // The stale device is free by its state, yet taking it would mix the old partitions with the
    // new image's.
    EXPECT_NE(stale, second);
    EXPECT_EQ(0u, plat::AddPartitions(second));
    EXPECT_EQ(std::vector<std::string>{second + "p1"}, plat::PartitionDevicesOf(second));
    EXPECT_EQ(2u, plat::PartitionDevicesOf(stale).size()) << "the held device keeps what it had";
    {
        // Three partitions here, against two on the stale device, so old entries cannot be taken
        // for new ones. The block ends the disk's life before the cleanup below.
        nox_test::LoopDisk disk;
        std::string error;
        ASSERT_TRUE(disk.Attach(24,
                                "label: dos\nstart=2048, size=8192, type=83\nstart=12288, size=8192, "
                                "type=83\nstart=22528, size=8192, type=83\n",
                                &error))
            << error;
        EXPECT_NE(stale, disk.Device());
        EXPECT_EQ(3u, plat::PartitionDevicesOf(disk.Device()).size());
    }
    EXPECT_EQ(0u, plat::DeletePartitions(second));
    EXPECT_EQ(0u, plat::DetachLoopDevice(second));
    // Must come before the deletion: a partition that is held open cannot be removed.
    holder.Reset();
    EXPECT_EQ(0u, plat::DeletePartitions(stale));
}

TEST(VirtualDisks, RefusesBadArguments) {
    plat::FuseDiskFile fuse;
    auto read = [](uint64_t, void*, uint32_t) -> DWORD { return 0; };
    // The name has to be a single entry inside the folder, so one with a slash and the parent
    // reference are both refused.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, fuse.Start("/tmp", "a/b", 512, read));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, fuse.Start("/tmp", "..", 512, read));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, fuse.Start("/tmp", "disk", 512, nullptr));
    // Stopping something that never started succeeds, so cleanup code may call it without asking
    // first.
    EXPECT_EQ(0u, fuse.Stop());
    // Only loop devices are accepted; the name is refused before any other kind of disk could be
    // affected.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, plat::DetachLoopDevice("/dev/sda"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, plat::MountFileSystem("disk.img", "/tmp", true, nullptr));
    // The queries report a path that is no loop device, or does not exist, as an empty or false
    // answer and not as an error.
    EXPECT_TRUE(plat::LoopBackingFile("/dev/null").empty());
    EXPECT_FALSE(plat::IsMountPoint("/no/such/folder"));
}

}  // namespace
