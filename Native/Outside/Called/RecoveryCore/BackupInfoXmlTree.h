// Inside RecoveryCore: the <BackupInfo> element of a session information file
// (the form of RecoveryCore.h), which the information files hold as their root
// and the backup-information cache files hold inside each ADD record.
#pragma once

#include "BackupInfoRecord.h"
#include "Xml.h"

namespace recovery_core {

// Names of the file form; other readers of the system rely on them.
constexpr const char* kBackupInfoElement = "BackupInfo";
constexpr const char* kBackupDetailElement = "BackupDetail";

// Writes the record's attributes and children into element (a fresh
// <BackupInfo> element). Throws std::bad_alloc when libxml2 cannot allocate.
void FillBackupInfoElement(xmlNode* element, const BackupInfoRecord& record);

}  // namespace recovery_core
