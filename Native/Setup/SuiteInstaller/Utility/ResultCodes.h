// The installer's own result codes (0xE101xxxx), grouped by their third byte:
// 01 start-up, 02 patch description, 03 operations, 04 path macros, 05 prechecks.
#pragma once

#include "WinTypes.h"

constexpr DWORD SI_E_RUNNING_FLAG = 0xE1010103u;       // the running flag cannot be created
constexpr DWORD SI_E_LOG = 0xE1010104u;                // the log folder or file cannot be made
constexpr DWORD SI_E_ANOTHER_INSTANCE = 0xE1010105u;   // another installer runs
constexpr DWORD SI_E_RESOURCE_MISSING = 0xE1010107u;   // no resource library found
constexpr DWORD SI_E_INF_MISSING = 0xE1010108u;        // SuiteInstaller.inf missing
constexpr DWORD SI_E_XML_MISSING = 0xE1010109u;        // SuiteInstaller.XML missing
constexpr DWORD SI_E_WINDOWS_FOLDER = 0xE101010Au;     // the Windows folder cannot be had
constexpr DWORD SI_E_RESOURCE_LOAD = 0xE101010Bu;      // the resource library does not load
constexpr DWORD SI_E_NOT_ADMIN = 0xE101010Du;          // the user is not an administrator
constexpr DWORD SI_E_XML_INVALID = 0xE101020Au;        // SuiteInstaller.XML is not well-formed
constexpr DWORD SI_E_SWITCHES = 0xE101010Cu;           // an argument that is no known switch
constexpr DWORD SI_E_LOCALIZATION_LOAD = 0xE1010207u;  // localization.xml does not load
constexpr DWORD SI_E_REGISTRY_NODE = 0xE101020Bu;      // a RegKey or RegKeyValue element that does not read
constexpr DWORD SI_E_MACROS_INIT = 0xE1010402u;        // the built-in path macros cannot be filled
constexpr DWORD SI_E_MACRO_UNKNOWN = 0xE1010403u;      // no macro of that name
constexpr DWORD SI_E_MACRO_NAME = 0xE1010404u;         // an empty macro name
constexpr DWORD SI_E_BLOCKER_UNKNOWN = 0xE1010201u;    // a blocker element of no known kind
constexpr DWORD SI_E_COMPARE_NAME = 0xE1010203u;       // a value object's name cannot be read
constexpr DWORD SI_E_FILE_PATH_MISSING = 0xE1010204u;  // a File blocker without its Path
constexpr DWORD SI_E_FILE_PATH_EMPTY = 0xE1010205u;    // a File blocker's path empty after expansion
constexpr DWORD SI_E_COMPARE_OBJECT = 0xE1010208u;     // no value object of that name
constexpr DWORD SI_E_VALUE_ELEMENT = 0xE1010209u;      // no element handed to a value object
constexpr DWORD SI_E_PRECHECK = 0xE1010500u;           // a precheck condition does not hold (its default code)
constexpr DWORD SI_E_OPERATION_FAMILY = 0xE1010202u;   // an operation of no known family
constexpr DWORD SI_E_NO_COMMON_INFO = 0xE1010203u;     // an update-history operation without its patch
constexpr DWORD SI_E_OPERATION_FORMAT = 0xE1010206u;   // an operation element that breaks the format
constexpr DWORD SI_E_COMMAND_START = 0xE1010328u;      // a command line that did not start
constexpr DWORD SI_E_COMMAND_FAILED = 0xE1010329u;     // a command whose exit code is no success
constexpr DWORD SI_E_FILE_SOURCE = 0xE1010314u;        // the source file is missing
constexpr DWORD SI_E_FILE_COPY = 0xE1010316u;
constexpr DWORD SI_E_FILE_DELETE = 0xE1010317u;
constexpr DWORD SI_E_FILE_RENAME = 0xE1010318u;
constexpr DWORD SI_E_FILE_MOVE = 0xE1010319u;
constexpr DWORD SI_E_FILES_COPY = 0xE101031Au;
constexpr DWORD SI_E_FILES_DELETE = 0xE101031Bu;
constexpr DWORD SI_E_FOLDER_SOURCE = 0xE101031Cu;  // the source folder is missing
constexpr DWORD SI_E_FOLDER_PATH = 0xE101031Du;    // a folder operation without a path it needs
constexpr DWORD SI_E_FOLDER_RENAME = 0xE101031Eu;
constexpr DWORD SI_E_FOLDER_DELETE = 0xE101031Fu;
constexpr DWORD SI_E_FOLDER_COPY = 0xE1010320u;
constexpr DWORD SI_E_SERVICE_FORMAT = 0xE1010203u;   // a service operation without its name or action
constexpr DWORD SI_E_PROCESS_KILL = 0xE1010303u;     // processes still running after every retry
constexpr DWORD SI_E_PROCESS_DETECT = 0xE1010304u;   // no matching process runs
constexpr DWORD SI_E_SERVICE_MISSING = 0xE101030Au;  // no such service
constexpr DWORD SI_E_SERVICE_START = 0xE101030Bu;
constexpr DWORD SI_E_SERVICE_STOP = 0xE101030Cu;  // stop or restart
constexpr DWORD SI_E_PATCH_CODE = 0xE1010339u;    // the patch code of a package cannot be read
constexpr DWORD SI_E_HISTORY_FILE = 0xE101033Au;  // the update history file has the wrong form or did not save
constexpr DWORD SI_E_REGISTRY_CREATE = 0xE1010332u;
constexpr DWORD SI_E_REGISTRY_BACKUP = 0xE1010333u;
constexpr DWORD SI_E_REGISTRY_DELETE = 0xE1010334u;
constexpr DWORD SI_E_REGISTRY_RENAME = 0xE1010335u;
constexpr DWORD SI_E_REGISTRY_COPY = 0xE1010336u;
constexpr DWORD SI_E_REGISTRY_MOVE = 0xE1010337u;
constexpr DWORD SI_E_REGISTRY_STORE = 0xE1010338u;
