// The disk service layer: service, software providers, packs, disks and
// volumes with their property records, as the online disk and volume
// listings use them. On this host the service is the block device layer
// (BlockDevices.h: sysfs, libblkid, the mount table):
//   - the basic provider holds one pack per partitioned disk (or disk with a
//     file system of its own), its volumes the disk's partitions;
//   - the dynamic provider holds one pack with the disks that carry software
//     RAID members, its volumes the RAID arrays (spanned, striped, mirrored,
//     parity);
//   - disks without partition table and volume are unallocated.
// The layer only reads: a raw disk is not given a layout and no disk is taken
// into another pack when the service starts, and MigrateDisks, CreatePack and
// the disk initialisation refuse.
//
// Each operation writes its entry line ("Enter %s") to the module log.
// Lists of wrappers are handed over as owning pointers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BlockDevices.h"
#include "WinTypes.h"

constexpr DWORD VDS_PF_DYNAMIC = 0x1;
constexpr DWORD VDS_PKF_FOREIGN = 0x1;
constexpr DWORD VDS_PS_ONLINE = 1;
constexpr DWORD VDS_DS_ONLINE = 1;
constexpr DWORD VDS_VS_ONLINE = 1;
constexpr DWORD VDS_H_HEALTHY = 1;
constexpr DWORD kVdsDeviceTypeDisk = 7;  // FILE_DEVICE_DISK
constexpr DWORD VDS_MT_REMOVABLEMEDIA = 11;
constexpr DWORD VDS_MT_FIXEDMEDIA = 12;
constexpr DWORD VDS_PST_UNKNOWN = 0;
constexpr DWORD VDS_PST_MBR = 1;
constexpr DWORD VDS_PST_GPT = 2;
constexpr DWORD VDS_VT_SIMPLE = 10;
constexpr DWORD VDS_VT_SPAN = 11;
constexpr DWORD VDS_VT_STRIPE = 12;
constexpr DWORD VDS_VT_MIRROR = 13;
constexpr DWORD VDS_VT_PARITY = 14;
constexpr DWORD VDS_DET_DATA = 1;
// VDS_FILE_SYSTEM_TYPE
constexpr DWORD VDS_FST_UNKNOWN = 0;
constexpr DWORD VDS_FST_RAW = 1;
constexpr DWORD VDS_FST_FAT = 2;
constexpr DWORD VDS_FST_FAT32 = 3;
constexpr DWORD VDS_FST_NTFS = 4;
constexpr DWORD VDS_FST_CDFS = 5;
constexpr DWORD VDS_FST_UDF = 6;
constexpr DWORD VDS_FST_EXFAT = 7;
constexpr DWORD VDS_FST_REFS = 9;

struct _PROP_DISK {
    GUID id{};
    DWORD diskNumber = 0;
    DWORD dynamic = 0;  // 0 unknown, 1 basic, 2 dynamic
    DWORD status = 0;
    DWORD health = 0;
    DWORD deviceType = kVdsDeviceTypeDisk;
    DWORD mediaType = 0;
    uint64_t size = 0;
    DWORD bytesPerSector = 0;
    DWORD sectorsPerTrack = 0;
    DWORD tracksPerCylinder = 0;
    DWORD flags = 0;
    DWORD busType = 0;
    DWORD partitionStyle = VDS_PST_UNKNOWN;
    DWORD signature = 0;
    uint8_t diskGuid[16] = {};
    std::wstring diskAddress, name, friendlyName, adaptorName, devicePath;
    DWORD foreign = 0;
    DWORD bytesPerLogicalSector = 0;
    DWORD bytesPerPhysicalSector = 0;
    DWORD sectorAlignmentOffset = 0;
};

struct _PROP_VOLUME {
    GUID id{};
    DWORD type = 0;
    DWORD status = 0;
    DWORD health = 0;
    DWORD transitionState = 0;
    uint64_t size = 0;
    DWORD flags = 0;
    DWORD fileSystemType = VDS_FST_UNKNOWN;
    wchar_t driveLetter = 0;
    std::wstring name;            // "\\?\GLOBALROOT\Device\<name>"
    std::wstring rootPath;        // "X:\" or empty
    std::wstring volumeGuidPath;  // "\\?\Volume{...}\" or empty
    std::wstring label;
    DWORD dynamic = 0;
    DWORD allocationUnitSize = 512;
};

struct PropProvider {
    GUID id{};
    std::wstring name, version;
    DWORD flags = 0;
};
struct PropPack {
    GUID id{};
    std::wstring name;
    DWORD status = 0;
    DWORD flags = 0;
};
struct PropFileSystem {
    DWORD type = VDS_FST_UNKNOWN;
    DWORD allocationUnitSize = 0;
    std::wstring label;
};
struct PropDriveLetter {
    wchar_t letter = 0;
    GUID volumeId{};
    BOOL used = FALSE;
};
struct VdsDiskExtent {
    GUID diskId{};
    DWORD type = VDS_DET_DATA;
    uint64_t offset = 0;
    uint64_t length = 0;
    GUID volumeId{};
};

class CVdsService;
class CVdsPack;
class CVdsDisk;
class CVdsVolume;
class CSWProvider;
using VdsPacks = std::vector<std::unique_ptr<CVdsPack>>;
using VdsDisks = std::vector<std::unique_ptr<CVdsDisk>>;
using VdsVolumes = std::vector<std::unique_ptr<CVdsVolume>>;
using VdsProviders = std::vector<std::unique_ptr<CSWProvider>>;

void SetVdsLogModule(const std::wstring& name);
std::wstring GetVdsLogModule();
HRESULT GetLastVdsError();

class CSWProvider {
public:
    CSWProvider(const CVdsService* service, bool dynamic) : service_(service), dynamic_(dynamic) {}
    void GetPacks(VdsPacks& packs) const;
    std::unique_ptr<PropProvider> GetProperties() const;
    // Refused: a query never makes a disk group.
    std::unique_ptr<CVdsPack> CreatePack() const;

private:
    const CVdsService* service_;
    bool dynamic_;
};

class CVdsPack {
public:
    CVdsPack(const CVdsService* service, bool dynamic, std::vector<DWORD> diskNumbers,
             std::vector<std::string> volumeDevices)
        : service_(service), dynamic_(dynamic), disks_(std::move(diskNumbers)), volumes_(std::move(volumeDevices)) {}
    void GetVolumes(VdsVolumes& volumes) const;
    void GetDisks(VdsDisks& disks) const;
    std::unique_ptr<PropPack> GetProperties() const;
    std::unique_ptr<CSWProvider> GetSWProvider() const;
    // Refused: a query never moves a disk into another pack.
    BOOL MigrateDisks(const GUID& diskId, const GUID& targetPack, BOOL* restartNeeded) const;

private:
    const CVdsService* service_;
    bool dynamic_;
    std::vector<DWORD> disks_;
    std::vector<std::string> volumes_;
};
bool IsDynamicPack(const CVdsPack& pack);

class CVdsDisk {
public:
    CVdsDisk(const CVdsService* service, plat::BlockDisk disk) : service_(service), disk_(std::move(disk)) {}
    std::unique_ptr<_PROP_DISK> GetProperties() const;
    void GetDiskExtents(std::vector<VdsDiskExtent>& extents) const;
    std::unique_ptr<CVdsPack> GetVdsPack() const;
    // Refused: listing never writes a layout to a raw disk.
    BOOL Initialize() const;
    BOOL IsForeignDisk() const;
    // Refused: no disk is taken into the local disk group by a query.
    BOOL ImportDisk() const;

private:
    const CVdsService* service_;
    plat::BlockDisk disk_;
};

class CVdsVolume {
public:
    CVdsVolume(const CVdsService* service, plat::BlockVolume volume, bool dynamic)
        : service_(service), volume_(std::move(volume)), dynamic_(dynamic) {}
    std::unique_ptr<_PROP_VOLUME> GetProperties() const;
    std::unique_ptr<PropFileSystem> GetFileSystemProperties() const;
    std::unique_ptr<CVdsPack> GetVdsPack() const;

private:
    const CVdsService* service_;
    plat::BlockVolume volume_;
    bool dynamic_;
};

class CVdsService {
public:
    CVdsService() = default;
    ~CVdsService() = default;
    CVdsService(const CVdsService&) = delete;
    CVdsService& operator=(const CVdsService&) = delete;

    BOOL Initialize();
    BOOL Initialize2();
    BOOL Reenumerate();
    void Uninitialize();
    void GetSWProviders(VdsProviders& providers) const;
    void GetUnallocatedDisks(VdsDisks& disks) const;
    void GetAllPacks(VdsPacks& packs) const;
    void GetAllDisks(VdsDisks& disks) const;
    void GetAllDriveLetter(std::vector<PropDriveLetter>& letters) const;

    // What the layer read from the host at its last (re)enumeration.
    const std::vector<plat::BlockDisk>& Disks() const { return disks_; }
    const std::vector<plat::BlockVolume>& Volumes() const { return volumes_; }
    // The pack a disk or volume belongs to: whether it is the dynamic one, and its members.
    bool IsDynamicDisk(DWORD diskNumber) const;
    bool IsDynamicVolume(const std::string& device) const;
    bool IsUnallocated(const plat::BlockDisk& disk) const;
    std::unique_ptr<CVdsPack> PackOfDisk(DWORD diskNumber) const;
    std::unique_ptr<CVdsPack> PackOfVolume(const std::string& device) const;
    const plat::BlockVolume* VolumeOfDevice(const std::string& device) const;

private:
    DWORD Enumerate();
    bool initialized_ = false;
    std::vector<plat::BlockDisk> disks_;
    std::vector<plat::BlockVolume> volumes_;
};

// A stable id of a disk: its GPT disk id, else one derived from its name and signature.
GUID DiskIdOf(const plat::BlockDisk& disk);
// The GUID a volume's "{...}" text names.
GUID VolumeIdOf(const plat::BlockVolume& volume);
// The disk number at the end of a disk name; 0 without digits.
DWORD DiskNumberOfName(const std::wstring& name);
