// The standby functions' offline edits of a converted machine
// (libStandbyFuncs.so): values written into the guest's SYSTEM and SOFTWARE
// hive files while the guest is not running, and service and driver
// injection. systemFolder is the guest's Windows folder as the host sees it
// (the folder that holds "system32"). Each call loads the hive under a name of
// its own and writes it back whole when it ends; values written before a
// failing step stay written. Results: 0; 10 when the hive file is missing;
// the privilege's code; 1009 for a file that is not a valid hive (it is left
// as it was); 87 for a name or key path that would leave its key.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

#pragma GCC visibility push(default)

extern "C" {

// "HostName" and "NV Hostname" = newName in the current control set's
// Services\Tcpip\Parameters; "ComputerName" = its first 15 characters in
// Control\ComputerName\ComputerName and ...\ActiveComputerName.
DWORD ChangeProductionHostName(const std::wstring& systemFolder, const std::wstring& newName);
// SOFTWARE Policies\Microsoft\Windows NT\Reliability "ShutdownReasonOn" = 0.
DWORD DisableShutDownEventTracker(const std::wstring& systemFolder);
// Below SOFTWARE keyPath (given with a leading backslash): "FailoverJobScript"
// = script, "FailoverVMRebootFlag" = "1".
DWORD InjectScript(const std::wstring& systemFolder, const std::wstring& keyPath, const std::wstring& script);
// The current control set's Services\<serviceName> "Start" = 2 (automatic).
DWORD SetNoxServiceStart(const std::wstring& systemFolder, const std::wstring& serviceName);
// SOFTWARE ZQ\ZQ Lumeno Nox "FailoverVMType" = vmType.
DWORD PrepareNoxForFailover(const std::wstring& systemFolder, const std::wstring& vmType);
// Gives the Hyper-V virtual CD drive on IDE controller.location a drive letter
// in the guest's MountedDevices table: nothing when it has one; else the
// letter of the first IDE CD drive, or the first unused letter from D (Z when
// all are used). 0x80070057 for an empty folder or a negative number.
DWORD AdjustVirtualCDDriveLetter_HyperV(const std::wstring& systemFolder, int32_t ideController, int32_t ideLocation);

// Writes the service entry Services\<serviceName> (ImagePath expandable,
// DependOnService, WOW64, DisplayName, ErrorControl, ObjectName, Start, Type)
// and copies the content of each folder, in order, into the guest's
// "ZQBootManager" folder. The result is that of the service entry.
DWORD RPYX_InjectServiceToHive(const std::vector<std::wstring>& folders, const std::wstring& systemFolder,
                               const wchar_t* imagePath, const std::vector<std::wstring>& dependencies,
                               const wchar_t* serviceName, DWORD wow64, const wchar_t* displayName, DWORD errorControl,
                               const wchar_t* accountName, DWORD startType, DWORD serviceType);
// Boot-start entries of the SCSI drivers (symmpi, LSI_SCSI) whose files the guest has.
DWORD InjectSCSIDriver(const std::wstring& systemFolder);
// The critical-device entries of IDE controllers and the boot-start entries
// of atapi, IntelIde (its file taken from the guest's own driver store or
// cabinets when missing), PCIIde and the SCSI drivers.
DWORD InjectIDEDriver(const std::wstring& systemFolder);

}  // extern "C"

#pragma GCC visibility pop
