/*
 * Collects the volumes and host facts and writes them to one binary file beside the program.
 * RunVolumeProbe first lets CheckProgramPlatform compare the program's file name with the bitness
 * of the host; the result is to collect here, start the 64-bit program instead, or stop. Collect
 * gathers everything it needs about volumes before it opens the file, then writes the volume
 * count, the volumes and the host facts in that order. All output passes through one
 * DetailsWriter, whose first failure blocks later writes.
 */
#include "ProgramRun.h"

#include <memory>

#include "Coding.h"
#include "Files.h"
#include "HostProbes.h"
#include "OffhostDetails.h"
#include "ProcessStart.h"
#include "R2VDLog.h"
#include "SystemInfo.h"
#include "Text.h"
#include "VolumeCollection.h"

namespace {

constexpr const wchar_t* kLogFileName = L"offhost-details.bin.log";
constexpr const wchar_t* kProgram64 = L"VolumeProbe";
constexpr const wchar_t* kProgram32 = L"VolumeProbe32";
constexpr DWORD kMaxLayoutDisks = 256;

// Writes the items of the file one after another; the first failure ends the writing.
class DetailsWriter {
public:
    explicit DetailsWriter(std::unique_ptr<plat::IFile> file) : file_(std::move(file)) {}

    // The step number only identifies the item in the log. The offset advances after a complete
    // write alone, so it marks the end of the last whole item.
    bool Put(const void* data, size_t length, int step) {
        if (failed_) return false;
        size_t done = 0;
        DWORD rc = file_->WriteAt(offset_, data, length, &done);
        // A write that reports success but stores fewer bytes than asked is treated as a full
        // disk.
        if (rc == ERROR_SUCCESS && done != length) rc = ERROR_HANDLE_DISK_FULL;
        if (rc != ERROR_SUCCESS) {
            ProbeLog().Write(L"Failed to write to file. [%d, %d]", rc, step);
            // What a short write left of the item goes: the file ends after
            // the last whole item.
            if (done) (void)file_->SetSize(offset_);
            failed_ = true;
            return false;
        }
        offset_ += length;
        return true;
    }
    bool PutU32(uint32_t value, int step) {
        uint8_t bytes[4];
        plat::StoreLe<uint32_t>(bytes, value);
        return Put(bytes, sizeof bytes, step);
    }
    // Writes a field of fixed size, cut or padded with zeros, that always ends in a zero unit.
    // With units 4, "abcdef" is stored as a, b, c and 0 in 8 bytes. units must be at least 1,
    // since units - 1 would wrap around at 0.
    bool PutText(const std::wstring& text, size_t units, int step) {
        std::u16string field(units, u'\0');
        const std::u16string u = plat::ToU16(text.substr(0, units - 1));
        // The length is limited again after the conversion, because one wide character can become
        // two UTF-16 units where wchar_t is 32 bits wide.
        std::copy(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(std::min(u.size(), units - 1)), field.begin());
        std::string bytes(units * 2, '\0');
        for (size_t i = 0; i < units; ++i) plat::StoreLe<uint16_t>(&bytes[2 * i], field[i]);
        return Put(bytes.data(), bytes.size(), step);
    }
    bool Failed() const { return failed_; }

private:
    std::unique_ptr<plat::IFile> file_;
    uint64_t offset_ = 0;
    bool failed_ = false;
};

// Separators at the end are dropped first, so "/opt/probe/" gives "probe". A path without any
// other separator comes back whole, with hadSeparator false.
std::wstring FileNameOf(const std::wstring& path, bool* hadSeparator) {
    std::wstring p = path;
    while (!p.empty() && (p.back() == L'/' || p.back() == L'\\')) p.pop_back();
    const size_t cut = p.find_last_of(L"/\\");
    *hadSeparator = cut != std::wstring::npos;
    return *hadSeparator ? p.substr(cut + 1) : p;
}

// Returns an empty string both for a bare name and for a file directly under "/"; Collect refuses
// to write in either case.
std::wstring FolderOf(const std::wstring& path) {
    const size_t cut = path.find_last_of(L"/\\");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

enum class Decision { Collect, HandedOver, HandOverFailed, Stop };

// The file name decides what the program counts as; the binary itself is not examined. The 32-bit
// name on a 64-bit host hands over to the 64-bit program, while the 64-bit name on a 32-bit host
// has nothing to hand over to and stops.
Decision CheckProgramPlatform(const std::wstring& modulePath) {
    const int type = GetProgramType(modulePath);
    const bool is64 = Is64BitWindows();
    if (type == 1 && !is64) return Decision::Collect;
    if (type == 2 && is64) return Decision::Collect;
    if (type == 1) {
        ProbeLog().Write(L"[%d], 32 bit program is executed on 64 bit platform, New 64 bit process will be executed.",
                         2581);
        plat::ProcessStart start;
        // The 64-bit program is expected in the same folder as this one.
        start.program = FolderOf(modulePath) + L"/" + kProgram64;
        DWORD pid = 0;
        // Success means that the process was started; how its own collecting ends does not reach
        // this exit code.
        const bool started = plat::StartProcess(start, &pid) == ERROR_SUCCESS;
        ProbeLog().Write(
            started ? L"[%d], succeed creating 64 bit process." : L"[%d], Failed to create 64 bit process.",
            started ? 2522 : 2515);
        return started ? Decision::HandedOver : Decision::HandOverFailed;
    }
    if (type == 2) {
        ProbeLog().Write(L"[%d], 64 bit program is not executed on 64 bit platform, process will exit.", 2591);
        return Decision::Stop;
    }
    ProbeLog().Write(L"[%d], Unknown program type.", 2602);
    return Decision::Stop;
}

// The items after the volumes; false when a write failed.
bool WriteHostFacts(DetailsWriter& out, const std::wstring& computer, const std::wstring& cpu, const std::wstring& os,
                    bool dynamicVolume) {
    CR2VDLog& log = ProbeLog();
    if (!out.PutText(computer, kOffhostNameUnits, 2776) || !out.PutText(os, kOffhostPathUnits, 2789) ||
        !out.PutText(cpu, kOffhostPathUnits, 2802))
        return false;
    const uint32_t is64 = Is64BitWindows() ? 1 : 0;
    if (is64) log.Write(L"Guest Os is 64bit Windows");
    if (!out.PutU32(is64, 2818)) return false;

    static const wchar_t* const prefix = L"Microsoft SQL Server VSS Writer";
    static const wchar_t* const part = L"Microsoft VSS Writer for SQL Server";
    // A 64-bit host is searched in its 64-bit view first and then in the 32-bit one, since a
    // 32-bit program registers there. A 32-bit host is searched once.
    uint32_t sql = FindInstalledProgram(prefix, part, is64 == 1);
    if (!sql && is64) {
        log.Write(L"64 bit machine, searching in 32 bit view\n");
        sql = FindInstalledProgram(prefix, part, false);
    }
    if (sql) {
        log.Write(L"Microsoft SQL Server VSS Writer is installed\n");
        log.Write(L"Found SQL server is installed");
    }
    if (!out.PutU32(sql ? 1 : 0, 2850)) return false;

    // The number is written in either case, so a host without Exchange still fills its place in
    // the file.
    uint32_t exchange = kExchangeNone;
    if (IsExchangeInstalled()) {
        exchange = GetExchangeVersionCode();
        log.Write(L"Found Exchange server is installed, Version is %d.", exchange);
    }
    if (!out.PutU32(exchange, 2883)) return false;

    uint32_t dynamic = dynamicVolume ? 1 : 0;
    // A dynamic volume found earlier makes the scan unnecessary. Otherwise disk numbers 0 to 255
    // are tried until one is dynamic; a number that gives no layout does not end the loop, so gaps
    // in the numbering do no harm.
    for (DWORD disk = 0; !dynamic && disk < kMaxLayoutDisks; ++disk) {
        const DiskLayoutKind kind = GetDiskLayoutKind(disk);
        if (kind == DISK_LAYOUT_MBR_DYNAMIC || kind == DISK_LAYOUT_GPT_DYNAMIC) {
            log.Write(L"Found a dynamic disk [%u]", disk);
            dynamic = 1;
        }
    }
    return out.PutU32(dynamic, 2908);
}

int Collect(const std::wstring& modulePath) {
    CR2VDLog& log = ProbeLog();
    VolumeCollection collection;
    CollectVolumes(&collection);
    if (collection.enumerationError) return kProbeExitFailed;

    // One unit is kept back for the closing zero of the field.
    const std::wstring computer = plat::GetComputerName(true).substr(0, kOffhostNameUnits - 1);
    const std::wstring cpu = GetCpuArchitecture(), os = GetOsName();
    log.Write(L"[NodeName, CPU, OS] = [%s, %s, %s]", computer.c_str(), cpu.c_str(), os.c_str());
    // Checked before the file is opened, because CreateAlways would empty the file of an earlier
    // run.
    if (collection.records.empty()) {
        log.Write(L"No volume was described; %s is not written", kOffhostDetailsFileName);
        return kProbeExitFailed;
    }
    const std::wstring folder = FolderOf(modulePath);
    if (folder.empty()) return kProbeExitFailed;
    const std::wstring path = folder + L"/" + kOffhostDetailsFileName;
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
    // ReadWrite is only the starting point; with read cleared the file is opened for writing
    // alone.
    mode.read = false;
    mode.share = FILE_SHARE_READ;
    mode.permissions = 0644;
    if (const DWORD rc = plat::Fs().Open(path, mode, &file)) {
        log.Write(L"Failed to write to file. [%s, %d, %d]", path.c_str(), rc, 2679);
        return kProbeExitFailed;
    }
    DetailsWriter out(std::move(file));
    bool dynamicVolume = false;
    // The count comes first because the volumes vary in length: each record is followed by its
    // mount points and then its extents.
    bool ok = out.PutU32(static_cast<uint32_t>(collection.records.size()), 2693);
    for (size_t i = 0; ok && i < collection.records.size(); ++i) {
        const VolumeDiskExtentsRecord& r = *collection.records[i];
        // Zeroed first, because the record is written to the file as it lies in memory.
        OffhostVolumeRecord v{};
        plat::ToU16Field(r.volumeName, v.volumeName, kOffhostNameUnits);
        plat::ToU16Field(r.firstPath, v.firstPath, kOffhostPathUnits);
        v.flags = r.flags;
        v.volumeType = r.volumeType;
        v.SetLength(r.length);
        v.clusterSize = r.clusterSize;
        v.extentCount = r.extentCount;
        v.mountPointCount = static_cast<uint32_t>(r.mountPoints.size());
        v.systemVolume = r.systemVolume;
        v.bootVolume = r.bootVolume;
        v.SetUsedBytes(r.usedBytes);
        // Relies on the order of the volume type values: everything from mirror to RAID 5 counts
        // as dynamic. The flag later spares WriteHostFacts the scan of the disks.
        if (r.volumeType >= VOLUME_TYPE_MIRROR && r.volumeType <= VOLUME_TYPE_RAID5) {
            log.Write(L"Found a volume on dynamic disk [%s, %s]", r.volumeName, r.firstPath);
            dynamicVolume = true;
        }
        ok = out.Put(&v, sizeof v, 2731);
        for (size_t m = 0; ok && m < r.mountPoints.size(); ++m)
            ok = out.PutText(r.mountPoints[m], kOffhostPathUnits, 2747);
        for (size_t x = 0; ok && x < r.extents.size(); ++x)
            ok = out.Put(&r.extents[x], sizeof(OffhostDiskExtent), 2762);
    }
    if (ok) ok = WriteHostFacts(out, computer, cpu, os, dynamicVolume);
    // Incomplete covers two cases: a write that failed, and a file written to its end while some
    // volumes could not be described.
    return ok && collection.failures.empty() ? kProbeExitSuccess : kProbeExitIncomplete;
}

}  // namespace

int GetProgramType(const std::wstring& modulePath) {
    if (modulePath.empty()) {
        ProbeLog().Write(L"[%d], Cannot get module file name.", 2544);
        return 0;
    }
    bool hadSeparator = false;
    const std::wstring name = FileNameOf(modulePath, &hadSeparator);
    // A missing separator is only logged. A bare "VolumeProbe" still returns 2, but Collect then
    // fails for want of a folder.
    if (!hadSeparator) ProbeLog().Write(L"[%d], Cannot get program name.", 2552);
    // The comparison is exact, including case and extension, so "VolumeProbe.exe" gives 0 and the
    // run stops.
    if (name == kProgram32) return 1;
    if (name == kProgram64) return 2;
    return 0;
}

int RunVolumeProbe(const std::wstring& modulePath) {
    CR2VDLog& log = ProbeLog();
    log.SetLogFile(kLogFileName);
    log.Write(L"Start collecting storage information");
    // Starts as failed, so the outcomes that collect nothing and hand nothing over only need to
    // break.
    int exitCode = kProbeExitFailed;
    switch (CheckProgramPlatform(modulePath)) {
        case Decision::Collect:
            exitCode = Collect(modulePath);
            break;
        case Decision::HandedOver:
            exitCode = kProbeExitSuccess;
            break;
        case Decision::HandOverFailed:
        case Decision::Stop:
            break;
    }
    log.Write(L"End collecting storage information");
    return exitCode;
}
