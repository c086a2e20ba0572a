// One session disk converted into a new thin VMDK through the conversion
// export, timed from the call to its return.
//
//   VmdkConversionBench make <raw disk> <session disk .../S0000000001/disk0000000001.Nox>
//   VmdkConversionBench <session disk> <datastore folder> [nbd]
//
// "make" writes the raw disk into a new native image (LZ compression, as a
// backup writes it) with an unencrypted BackupInfo.XML beside it when the
// folder holds none, not timed. A conversion round reads the session as it
// is and never writes its BackupInfo.XML.
// The datastore folder becomes "datastore1" of host "esx01" in VmdkStream.ini
// of the data root (NOX_DATA_ROOT); the target disk "[datastore1] bench/disk.vmdk"
// is made first (not timed); without "nbd" the disk is written in place
// (advanced transport), with it through the NBD server. Prints one JSON
// object: seconds, result. run_vmdk_bench.py runs it beside qemu-img convert.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Coding.h"
#include "DataRoot.h"
#include "Image/DynamicVHD2.h"
#include "KernelObjects.h"
#include "Module.h"
#include "RecoveryCore.h"
#include "Text.h"
#include "VmdkConversionExports.h"
#include "VmdkStream.h"

namespace {

int Fail(const char* what, unsigned long long code) {
    std::fprintf(stderr, "VmdkConversionBench: %s failed, code %llu\n", what, code);
    return 1;
}

// The raw disk into a new native image.
int Make(const std::string& raw, const std::string& image) {
    std::ifstream in(raw, std::ios::binary | std::ios::ate);
    if (!in) return Fail("opening the raw disk", 0);
    const ULONGLONG size = static_cast<ULONGLONG>(in.tellg()) / 512 * 512;
    in.seekg(0);
    CDynamicVHD2 disk;
    VHD2_CREATE_PARAMS params{};
    params.DiskSize = size;
    params.Geometry.BytesPerSector = 512;
    params.dwCompressLevel = 1;
    if (const DWORD rc = disk.Create(plat::FromUtf8(image).c_str(), VHD2_MODE_CREATE, &params, nullptr)) {
        disk.Close();
        return Fail("Create", rc);
    }
    std::vector<char> piece(2u << 20);
    for (ULONGLONG done = 0; done < size;) {
        const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(piece.size(), size - done));
        DWORD written = 0;
        if (!in.read(piece.data(), n) || disk.Write(piece.data(), n, &written) != 0 || written != n) {
            disk.Close();
            return Fail("writing the image", 0);
        }
        done += n;
    }
    if (const DWORD rc = disk.Close()) return Fail("Close", rc);
    const std::string info = image.substr(0, image.find_last_of('/') + 1) + "BackupInfo.XML";
    if (::access(info.c_str(), F_OK) != 0) {
        BackupInfoRecord record;
        record.BackupDetail.EncryptType = L"0";
        if (const DWORD rc = WriteBackupInfoXml(&record, plat::FromUtf8(info).c_str()))
            return Fail("writing BackupInfo.XML", rc);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "make") == 0) return Make(argv[2], argv[3]);
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s <session disk> <datastore folder> [nbd]\n", argv[0]);
        return 2;
    }
    const std::string disk = argv[1];
    const std::string datastore = argv[2];
    const bool nbd = argc == 4 && std::strcmp(argv[3], "nbd") == 0;
    {
        std::ofstream ini(plat::DataRoot() + "/VmdkStream.ini");
        ini << "[esx01]\ndatastore1 = " << datastore << "\n";
    }
    const std::string folder = disk.substr(0, disk.find_last_of('/') + 1);
    if (::access((folder + "BackupInfo.XML").c_str(), R_OK) != 0)
        return Fail("finding the session's BackupInfo.XML", 2);
    std::ifstream in(disk, std::ios::binary);
    if (!in) return Fail("opening the session disk", 0);

    // The target disk, as the standby machine's creation makes it: the size
    // comes from the image's header (its disk size, a u64 at byte 40).
    plat::Library lib;
    if (const DWORD rc =
            lib.Load(plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&Fail)) + L"/libVmdkStream.so"))
        return Fail("loading libVmdkStream.so", rc);
    auto init = reinterpret_cast<PFN_RAVEVeLib_Init>(lib.GetProc("RAVEVeLib_Init"));
    auto connect = reinterpret_cast<PFN_RAVEVe_Connect>(lib.GetProc("RAVEVe_Connect"));
    auto create = reinterpret_cast<PFN_RAVEVe_CreateVMDKFileA>(lib.GetProc("RAVEVe_CreateVMDKFileA"));
    auto disconnect = reinterpret_cast<PFN_RAVEVe_DisConnect>(lib.GetProc("RAVEVe_DisConnect"));
    auto exitLib = reinterpret_cast<PFN_RAVEVeLib_Exit>(lib.GetProc("RAVEVeLib_Exit"));
    if (!init || !connect || !create || !disconnect || !exitLib) return Fail("binding libVmdkStream.so", 0);
    const char* sizeText = std::getenv("NOX_BENCH_DISK_BYTES");
    const unsigned long long bytes = sizeText ? std::strtoull(sizeText, nullptr, 10) : 0;
    if (bytes == 0) return Fail("reading NOX_BENCH_DISK_BYTES", 0);
    init(nullptr);
    void* conn = nullptr;
    if (const uint64_t rc = connect("vm-b", "esx01", "u", "p", 902, "s", 0, &conn)) return Fail("connecting", rc);
    if (const uint64_t rc = create(conn, "[datastore1] bench/disk.vmdk", bytes / 512, kVmdkThin))
        return Fail("creating the target disk", rc);
    disconnect(conn);
    exitLib(1);

    // The job's status record, as the job process makes it (tag and size).
    HANDLE status = nullptr;
    if (const DWORD rc = plat::CreateFileMappingHandle(L"VmdkBench" + std::to_wstring(::getpid()), 18278, &status))
        return Fail("making the status record", rc);
    {
        plat::MappedView v;
        if (const DWORD rc = plat::FileMappingOfHandle(status)->Map(0, 18278, &v))
            return Fail("mapping the status record", rc);
        plat::StoreLe<uint32_t>(static_cast<unsigned char*>(v.data()), 8001);
        plat::StoreLe<uint32_t>(static_cast<unsigned char*>(v.data()) + 4, 18232);
    }
    // A heartbeat of an earlier round would make this one a resume.
    std::remove((folder + "vm-b_disk0000000001_HartFile.txt").c_str());

    const auto start = std::chrono::steady_clock::now();
    const DWORD rc = Nox2VmdkConversion(plat::FromUtf8(disk).c_str(), L"moref=vm-b", L"esx01", L"root", L"secret",
                                        L"[datastore1] bench/disk.vmdk", 902, 0, nbd ? L"" : L"snap-b", L"1", L"uid-b",
                                        1 << 20, status);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CloseHandle(status);
    std::printf("{\"seconds\": %.3f, \"result\": %lu}\n", secs, static_cast<unsigned long>(rc));
    return rc == 0 || rc == 3 ? 0 : 1;
}
