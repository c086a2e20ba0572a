// libDbSetup.so: the setup programs' door to the Java setup classes of the
// central management application (com/zq/lumeno/vantor/setup/DbSetup and
// CentralManagerVerifier). Each export calls one static Java method in the
// process's Java VM and returns its integer result; -1 stands for every
// failure on the native side (no VM, a missing class or method, a Java
// exception left by the call).
//
// The library is linked against libjvm.so: a caller loads the Java runtime's
// <jre>/lib/server/libjvm.so by absolute path (RTLD_GLOBAL) before it loads
// this library, also by absolute path; without it this library does not load.
// The VM is created on the first call with the class path below (resolved
// against this library's folder, names looked up without case) and kept for
// the process: the runtime cannot create a second one. Calls from several
// threads are serialised.
//
// Strings are UTF-16 texts (std::wstring's wchar_t); a null pointer passes an
// empty string.
#pragma once

#include "WinTypes.h"

#pragma GCC visibility push(default)

extern "C" {

// Central database: server "host:port" or "host\instance", user name, password.
int checkConnection(const wchar_t* server, const wchar_t* user, const wchar_t* password);
int createDB(const wchar_t* server, const wchar_t* user, const wchar_t* password);
int createDBWithOverWrite(const wchar_t* server, const wchar_t* user, const wchar_t* password);
// Calls createDBUpgradeWithSaveConfig.
int createDBWithoutOverWrite(const wchar_t* server, const wchar_t* user, const wchar_t* password);
int createDBOnlySaveConfig(const wchar_t* server, const wchar_t* user, const wchar_t* password);
int createDBOnlyUpgrade();
// The embedded databases of the standby (PYX) and vSphere applications.
int createJavaDB_PYX_WithOverWrite();
// Calls createJavaDB_PYX(false).
int createJavaDB_PYX_WithOutOverWrite();
int createJavaDB_VSPHERE_WithOverWrite();
int createJavaDB_VSPHERE_WithOutOverWrite();
// CentralManagerVerifier.validateCentralManager with "http" for protocol flag
// 1 and "https" for any other.
int getCentralManagerDbTool(const wchar_t* host, int port, int protocolFlag, const wchar_t* user,
                            const wchar_t* password);

}  // extern "C"

#pragma GCC visibility pop

using PFN_checkConnection = decltype(&checkConnection);
using PFN_createDB = decltype(&createDB);
using PFN_createDBWithOverWrite = decltype(&createDBWithOverWrite);
using PFN_createDBWithoutOverWrite = decltype(&createDBWithoutOverWrite);
using PFN_createDBOnlySaveConfig = decltype(&createDBOnlySaveConfig);
using PFN_createDBOnlyUpgrade = decltype(&createDBOnlyUpgrade);
using PFN_createJavaDB_PYX_WithOverWrite = decltype(&createJavaDB_PYX_WithOverWrite);
using PFN_createJavaDB_PYX_WithOutOverWrite = decltype(&createJavaDB_PYX_WithOutOverWrite);
using PFN_createJavaDB_VSPHERE_WithOverWrite = decltype(&createJavaDB_VSPHERE_WithOverWrite);
using PFN_createJavaDB_VSPHERE_WithOutOverWrite = decltype(&createJavaDB_VSPHERE_WithOutOverWrite);
using PFN_getCentralManagerDbTool = decltype(&getCentralManagerDbTool);
