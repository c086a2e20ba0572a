// VmdkStream: writes the VMDK disks of standby virtual machines on a host.
//
// Loaded at run time by absolute path (libVmdkStream.so beside the engine's
// libraries); its callers bind the exports below by name with the signatures
// of the PFN_ types and check every one before use.
//
// Results are 64-bit values whose low 16 bits are the error code (kVmdk*
// below); 0 is success. Strings going in are narrow (UTF-8); texts coming out
// are wide, allocated by the library and given back with
// RAVEVe_FreeErrorStringW.
//
// Hosts and datastores. A disk URL names a datastore and a path in it:
// "[datastore1] vm01/vm01.vmdk". The settings file VmdkStream.ini in the data
// root maps each host's datastores to host folders, one section per host:
//     [esx01]
//     datastore1 = /srv/esx01/datastore1
// and names the NBD server program in its [VmdkStream] section
// (QemuNbd = /usr/bin/qemu-nbd, the default). A path inside a datastore is
// made of plain components (no "..", no empty component) and stays inside the
// datastore's folder.
//
// Disks. A thin disk is one hosted sparse extent (a monolithic sparse VMDK:
// header, embedded descriptor, grain directory and tables, 64 KiB grains
// allocated on first write; a write of zeros into a grain not yet allocated
// allocates nothing). A thick disk is a descriptor file with one flat extent
// ("<name>-flat.vmdk", all of its bytes allocated when it is made).
//
// Transport. A connection made without a snapshot id writes over NBD: the
// open disk is served by the NBD server program on a private local socket
// and written through the NBD client library ("nbd"). A connection made with
// a snapshot id writes the extent files directly ("hotadd").
//
// Thread safety: every export may be called from any thread; one open disk is
// written by one thread at a time.
#pragma once

#include <cstdarg>
#include <cstdint>

extern "C" {

// The library's message sink: a narrow printf format and its arguments.
typedef void (*VmdkStreamLogSink)(const char* format, va_list args);

// Error codes (the low 16 bits of a result).
enum : uint32_t {
    kVmdkOk = 0,
    kVmdkFail = 1,  // a failed operation (an I/O error of the disk or the transport)
    kVmdkNoMemory = 2,
    kVmdkInvalidArg = 3,      // a null or malformed argument, an unknown handle or connection
    kVmdkNotFound = 4,        // the host, datastore or disk does not exist
    kVmdkNotInitialized = 5,  // RAVEVeLib_Init was not called
    kVmdkNotSupported = 6,    // a disk kind the library does not write (compressed, split, ...)
    kVmdkOutOfRange = 7,      // sectors beyond the disk's capacity
    kVmdkAlreadyExists = 8,   // a disk to be made is there already
    kVmdkCorrupt = 9,         // the disk's metadata is damaged
    kVmdkFileAccess = 13,     // the disk cannot be opened for writing (run again over NBD)
};

// Kinds of a disk made by RAVEVe_CreateVMDKFileA.
enum : uint32_t { kVmdkThin = 0, kVmdkThick = 1 };

// First call of a job. The sink (may be null) receives the library's messages.
uint64_t RAVEVeLib_Init(VmdkStreamLogSink sink);
// Last call of a job; the argument is 1. Open disks and connections stay usable.
uint64_t RAVEVeLib_Exit(uint32_t flags);

// Connects to a host of the settings file: kVmdkNotFound when it has no section.
// snapshotId null or empty: NBD transport; else the direct ("hotadd") transport.
// *connection is the new connection (null on failure).
uint64_t RAVEVe_Connect(const char* vmMoref, const char* host, const char* user, const char* password, int32_t port,
                        const char* snapshotId, uint32_t flags, void** connection);
uint64_t RAVEVe_DisConnect(void* connection);
// Undoes what the library keeps for the machine after a disconnect (nothing here).
uint64_t RAVEVe_Cleanup(const char* vmMoref, const char* host, const char* user, const char* password, int32_t port);

// Makes a new disk of capacitySectors 512-byte sectors (kVmdkThin or kVmdkThick)
// at the disk URL. kVmdkAlreadyExists when a file of that name is there.
uint64_t RAVEVe_CreateVMDKFileA(void* connection, const char* diskUrl, uint64_t capacitySectors, uint32_t kind);
// Opens an existing disk for writing; *handle is the disk (all ones when none).
uint64_t OpenVMDKFileA(void* connection, const char* diskUrl, uint64_t* handle);
// The transport of an open disk ("nbd" or "hotadd"), given back with RAVEVe_FreeErrorStringW.
uint64_t RAVEVe_GetTransportUsedforDisk(uint64_t handle, wchar_t** transport);
// Writes count sectors from data at startSector.
uint64_t WriteVMDKSectors(uint64_t handle, uint64_t startSector, uint64_t count, const void* data);
// Flushes and closes the disk.
uint64_t CloseVMDKFile(uint64_t handle);

// The text of a result (never null), given back with RAVEVe_FreeErrorStringW.
wchar_t* RAVEVe_GetErrorStringW(uint64_t error);
void RAVEVe_FreeErrorStringW(wchar_t* text);

}  // extern "C"

using PFN_RAVEVeLib_Init = decltype(&RAVEVeLib_Init);
using PFN_RAVEVeLib_Exit = decltype(&RAVEVeLib_Exit);
using PFN_RAVEVe_Connect = decltype(&RAVEVe_Connect);
using PFN_RAVEVe_DisConnect = decltype(&RAVEVe_DisConnect);
using PFN_RAVEVe_Cleanup = decltype(&RAVEVe_Cleanup);
using PFN_RAVEVe_CreateVMDKFileA = decltype(&RAVEVe_CreateVMDKFileA);
using PFN_OpenVMDKFileA = decltype(&OpenVMDKFileA);
using PFN_RAVEVe_GetTransportUsedforDisk = decltype(&RAVEVe_GetTransportUsedforDisk);
using PFN_WriteVMDKSectors = decltype(&WriteVMDKSectors);
using PFN_CloseVMDKFile = decltype(&CloseVMDKFile);
using PFN_RAVEVe_GetErrorStringW = decltype(&RAVEVe_GetErrorStringW);
using PFN_RAVEVe_FreeErrorStringW = decltype(&RAVEVe_FreeErrorStringW);

// The handle value of no disk.
constexpr uint64_t kVmdkNoHandle = ~uint64_t{0};
