// The host's own classes of "root\cimv2".
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "BlockDevices.h"
#include "Dmi.h"
#include "Files.h"
#include "HostHardware.h"
#include "ShareConnections.h"
#include "SystemInfo.h"
#include "Text.h"
#include "WmiLayer.h"

namespace WmiLayer {

namespace {

constexpr const wchar_t* kCimv2 = L"root\\cimv2";
constexpr int64_t kAvailabilityRunning = 3;  // running, full power: a medium is in

std::wstring Dmi(const char* field) {
    std::string text;
    return plat::ReadDmiText(field, &text) == ERROR_SUCCESS ? plat::FromUtf8(text) : std::wstring();
}

std::vector<WbemClassObject> ComputerSystems() {
    plat::HostHardware hw;
    (void)plat::GetHostHardware(&hw);
    WbemClassObject o;
    o.className = L"Win32_ComputerSystem";
    const std::wstring name = plat::GetComputerName(true);
    o.path = L"Win32_ComputerSystem.Name=\"" + name + L"\"";
    o.properties[L"Name"] = WmiValue::Text(name);
    o.properties[L"Manufacturer"] = WmiValue::Text(Dmi("sys_vendor"));
    // An unsigned 64-bit number travels as text, as the instrumentation gives it.
    o.properties[L"TotalPhysicalMemory"] = WmiValue::Text(std::to_wstring(hw.totalPhysicalMemory));
    o.properties[L"NumberOfProcessors"] = WmiValue::Number(hw.processorPackages);
    o.properties[L"NumberOfLogicalProcessors"] = WmiValue::Number(hw.logicalProcessors);
    return {o};
}

std::vector<WbemClassObject> BaseBoards() {
    WbemClassObject o;
    o.className = L"Win32_BaseBoard";
    o.path = L"Win32_BaseBoard.Tag=\"Base Board\"";
    o.properties[L"Manufacturer"] = WmiValue::Text(Dmi("board_vendor"));
    o.properties[L"Product"] = WmiValue::Text(Dmi("board_name"));
    return {o};
}

// The drive text of an optical volume: the drive letter whose folder is its
// mount point ("D:"), else its host mount point; empty when it is not mounted.
std::wstring DriveOf(const plat::BlockVolume& v) {
    if (v.mountPoints.empty()) return {};
    const DWORD present = plat::LogicalDriveMask();
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        if (!(present & (1u << (letter - L'A'))) || !plat::PathMap::HasDrive(letter)) continue;
        char buf[PATH_MAX];
        const std::string folder = plat::PathMap::GetDrive(letter);
        const std::string resolved = ::realpath(folder.c_str(), buf) ? std::string(buf) : folder;
        if (std::find(v.mountPoints.begin(), v.mountPoints.end(), resolved) != v.mountPoints.end())
            return std::wstring{letter, L':'};
    }
    return plat::FromUtf8(v.mountPoints.back());
}

std::vector<WbemClassObject> CdromDrives() {
    std::vector<WbemClassObject> out;
    std::vector<plat::BlockVolume> volumes;
    if (plat::ListBlockVolumes(&volumes) != ERROR_SUCCESS) return out;
    for (const plat::BlockVolume& v : volumes) {
        if (!v.optical) continue;
        WbemClassObject o;
        o.className = L"Win32_CDROMDrive";
        const std::wstring id = plat::FromUtf8(v.device);
        o.path = L"Win32_CDROMDrive.DeviceID=\"" + id + L"\"";
        o.properties[L"DeviceID"] = WmiValue::Text(id);
        o.properties[L"Drive"] = WmiValue::Text(DriveOf(v));
        o.properties[L"Availability"] = WmiValue::Number(kAvailabilityRunning);
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace

void RegisterNetworkClasses();  // NetworkClasses.cpp

void RegisterHostClasses() {
    RegisterNetworkClasses();
    RegisterClassProvider(kCimv2, L"Win32_ComputerSystem", ComputerSystems);
    RegisterClassProvider(kCimv2, L"Win32_BaseBoard", BaseBoards);
    RegisterClassProvider(kCimv2, L"Win32_CDROMDrive", CdromDrives);
    // No server roles and no Windows services exist on this host.
    RegisterClassProvider(kCimv2, L"Win32_ServerFeature", [] { return std::vector<WbemClassObject>(); });
    RegisterClassProvider(kCimv2, L"Win32_Service", [] { return std::vector<WbemClassObject>(); });
}

}  // namespace WmiLayer
