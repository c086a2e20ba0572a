// The machine's firmware (SMBIOS/DMI) facts, as the management
// instrumentation reports them on Windows: the manufacturer of the computer
// system ("sys_vendor") and of the base board ("board_vendor"), read from
// /sys/class/dmi/id. A virtual machine's hypervisor names itself there.
#pragma once

#include <string>

#include "WinTypes.h"

namespace plat {

// 0 and the text of a DMI field (without the trailing line break; at most 4 KiB
// are read); ERROR_FILE_NOT_FOUND when the machine does not report it,
// ERROR_INVALID_PARAMETER for a name that is not a plain field name.
DWORD ReadDmiText(const std::string& field, std::string* text);
// Tests: reads the fields from another folder (empty restores /sys/class/dmi/id).
void SetDmiRootForTesting(const std::string& folder);

}  // namespace plat
