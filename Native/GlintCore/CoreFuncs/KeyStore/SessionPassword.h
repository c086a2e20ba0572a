// Session password checks: a password against the hash an encrypted session
// keeps in its "BackupInfo.XML", and the stored password of a session named by
// destination and session number.
#pragma once

#include <string>

#include "CoreFuncsKeyStore.h"
#include "WinTypes.h"
