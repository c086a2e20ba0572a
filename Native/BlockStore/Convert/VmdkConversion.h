// The VMDK conversion of one session disk (WIP).
#pragma once

#include <cstdint>
#include <string>

#include "KernelObjects.h"
#include "WinTypes.h"

DWORD Nox2VmdkConversion(const std::wstring& vhdFileName, const std::wstring& vmMoref, const std::wstring& hostName,
                         const std::wstring& userName, const std::wstring& password, const std::wstring& diskUrl,
                         int32_t vddkport, int32_t diskType, const std::wstring& snapshotId, const std::wstring& jobId,
                         const std::wstring& vmUniqueId, uint32_t vmdkBlockSize, plat::FileMapping* hSharedMemory);
