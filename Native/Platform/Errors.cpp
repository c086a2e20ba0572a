#include "Errors.h"

#include <cerrno>

#include "ErrorResults.h"

#pragma GCC visibility pop

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

BOOL plat::FailWith(DWORD code) {
    SetLastError(code);
    return FALSE;
}

BOOL plat::TrueUnless(DWORD code) { return code == ERROR_SUCCESS ? TRUE : FailWith(code); }

DWORD Win32FromErrno(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EDQUOT:
            return ERROR_DISK_QUOTA_EXCEEDED;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case EBUSY:
            return ERROR_BUSY;
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case EWOULDBLOCK:
            return ERROR_LOCK_VIOLATION;
        case EIO:
            return ERROR_GEN_FAILURE;
        case EFBIG:
            return ERROR_FILE_TOO_LARGE;
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case ECONNREFUSED:
            return ERROR_CONNECTION_REFUSED;
        case ENXIO:
        case ENODEV:
            return ERROR_DEV_NOT_EXIST;
        case ELOOP:
            return ERROR_CANT_RESOLVE_LOOP;
        case ESPIPE:
            return ERROR_SEEK;
        case EINTR:
            return ERROR_OPERATION_ABORTED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

DWORD LastHostError() { return Win32FromErrno(errno); }

std::wstring GetErrorText(DWORD code) {
    switch (code) {
        case ERROR_SUCCESS:
            return L"The operation completed successfully.";
        case ERROR_INVALID_FUNCTION:
            return L"Incorrect function.";
        case ERROR_FILE_NOT_FOUND:
            return L"The system cannot find the file specified.";
        case ERROR_PATH_NOT_FOUND:
            return L"The system cannot find the path specified.";
        case ERROR_TOO_MANY_OPEN_FILES:
            return L"The system cannot open the file.";
        case ERROR_ACCESS_DENIED:
            return L"Access is denied.";
        case ERROR_INVALID_HANDLE:
            return L"The handle is invalid.";
        case ERROR_NOT_ENOUGH_MEMORY:
            return L"Not enough memory resources are available to process this command.";
        case ERROR_BAD_FORMAT:
            return L"An attempt was made to load a program with an incorrect format.";
        case ERROR_INVALID_DATA:
            return L"The data is invalid.";
        case ERROR_OUTOFMEMORY:
            return L"Not enough memory resources are available to complete this operation.";
        case ERROR_INVALID_DRIVE:
            return L"The system cannot find the drive specified.";
        case ERROR_NOT_SAME_DEVICE:
            return L"The system cannot move the file to a different disk drive.";
        case ERROR_NO_MORE_FILES:
            return L"There are no more files.";
        case ERROR_WRITE_PROTECT:
            return L"The media is write protected.";
        case ERROR_NOT_READY:
            return L"The device is not ready.";
        case ERROR_CRC:
            return L"Data error (cyclic redundancy check).";
        case ERROR_BAD_LENGTH:
            return L"The program issued a command but the command length is incorrect.";
        case ERROR_SEEK:
            return L"The drive cannot locate a specific area or track on the disk.";
        case ERROR_WRITE_FAULT:
            return L"The system cannot write to the specified device.";
        case ERROR_READ_FAULT:
            return L"The system cannot read from the specified device.";
        case ERROR_GEN_FAILURE:
            return L"A device attached to the system is not functioning.";
        case ERROR_SHARING_VIOLATION:
            return L"The process cannot access the file because it is being used by another process.";
        case ERROR_LOCK_VIOLATION:
            return L"The process cannot access the file because another process has locked a portion of the file.";
        case ERROR_HANDLE_EOF:
            return L"Reached the end of the file.";
        case ERROR_HANDLE_DISK_FULL:
            return L"The disk is full.";
        case ERROR_NOT_SUPPORTED:
            return L"The request is not supported.";
        case ERROR_BAD_NETPATH:
            return L"The network path was not found.";
        case ERROR_NETNAME_DELETED:
            return L"The specified network name is no longer available.";
        case ERROR_NETWORK_ACCESS_DENIED:
            return L"Network access is denied.";
        case ERROR_BAD_NET_NAME:
            return L"The network name cannot be found.";
        case ERROR_DEV_NOT_EXIST:
            return L"The specified network resource or device is no longer available.";
        case ERROR_FILE_EXISTS:
            return L"The file exists.";
        case ERROR_CANNOT_MAKE:
            return L"The directory or file cannot be created.";
        case ERROR_INVALID_PASSWORD:
            return L"The specified network password is not correct.";
        case ERROR_INVALID_PARAMETER:
            return L"The parameter is incorrect.";
        case ERROR_BROKEN_PIPE:
            return L"The pipe has been ended.";
        case ERROR_OPEN_FAILED:
            return L"The system cannot open the device or file specified.";
        case ERROR_BUFFER_OVERFLOW:
            return L"The file name is too long.";
        case ERROR_DISK_FULL:
            return L"There is not enough space on the disk.";
        case ERROR_CALL_NOT_IMPLEMENTED:
            return L"This function is not supported on this system.";
        case ERROR_INSUFFICIENT_BUFFER:
            return L"The data area passed to a system call is too small.";
        case ERROR_INVALID_NAME:
            return L"The filename, directory name, or volume label syntax is incorrect.";
        case ERROR_MOD_NOT_FOUND:
            return L"The specified module could not be found.";
        case ERROR_PROC_NOT_FOUND:
            return L"The specified procedure could not be found.";
        case ERROR_DIR_NOT_EMPTY:
            return L"The directory is not empty.";
        case ERROR_BAD_PATHNAME:
            return L"The specified path is invalid.";
        case ERROR_BUSY:
            return L"The requested resource is in use.";
        case ERROR_ALREADY_EXISTS:
            return L"Cannot create a file when that file already exists.";
        case ERROR_BAD_EXE_FORMAT:
            return L"The file is not a valid application.";
        case ERROR_ENVVAR_NOT_FOUND:
            return L"The system could not find the environment option that was entered.";
        case ERROR_FILENAME_EXCED_RANGE:
            return L"The filename or extension is too long.";
        case ERROR_FILE_TOO_LARGE:
            return L"The file size exceeds the limit allowed and cannot be saved.";
        case ERROR_NO_DATA:
            return L"The pipe is being closed.";
        case ERROR_PIPE_NOT_CONNECTED:
            return L"No process is on the other end of the pipe.";
        case ERROR_MORE_DATA:
            return L"More data is available.";
        case ERROR_WAIT_TIMEOUT:
            return L"The wait operation timed out.";
        case ERROR_NO_MORE_ITEMS:
            return L"No more data is available.";
        case ERROR_DIRECTORY:
            return L"The directory name is invalid.";
        case ERROR_CANT_ACCESS_FILE:
            return L"The file cannot be accessed by the system.";
        case ERROR_NOT_OWNER:
            return L"Attempt to release mutex not owned by caller.";
        case ERROR_TOO_MANY_POSTS:
            return L"Too many posts were made to a semaphore.";
        case ERROR_PARTIAL_COPY:
            return L"Only part of a ReadProcessMemory or WriteProcessMemory request was completed.";
        case ERROR_ABANDONED_WAIT_0:
            return L"The wait completed because a mutex was abandoned.";
        case ERROR_OPERATION_ABORTED:
            return L"The I/O operation has been aborted because of either a thread exit or an application request.";
        case ERROR_IO_INCOMPLETE:
            return L"Overlapped I/O event is not in a signaled state.";
        case ERROR_IO_PENDING:
            return L"Overlapped I/O operation is in progress.";
        case ERROR_NOACCESS:
            return L"Invalid access to memory location.";
        case ERROR_CANTOPEN:
            return L"The configuration registry key could not be opened.";
        case ERROR_CANTREAD:
            return L"The configuration registry key could not be read.";
        case ERROR_CANTWRITE:
            return L"The configuration registry key could not be written.";
        case ERROR_REGISTRY_CORRUPT:
            return L"The registry is corrupted.";
        case ERROR_REGISTRY_IO_FAILED:
            return L"An I/O operation initiated by the registry failed unrecoverably.";
        case ERROR_KEY_DELETED:
            return L"Illegal operation attempted on a registry key that has been marked for deletion.";
        case ERROR_SERVICE_DOES_NOT_EXIST:
            return L"The specified service does not exist as an installed service.";
        case ERROR_DEVICE_NOT_CONNECTED:
            return L"The device is not connected.";
        case ERROR_NOT_FOUND:
            return L"Element not found.";
        case ERROR_SESSION_CREDENTIAL_CONFLICT:
            return L"Multiple connections to a server or shared resource by the same user, using more than one user "
                   L"name, are not allowed.";
        case ERROR_CANCELLED:
            return L"The operation was canceled by the user.";
        case ERROR_CONNECTION_REFUSED:
            return L"The remote computer refused the network connection.";
        case ERROR_DISK_QUOTA_EXCEEDED:
            return L"The requested operation cannot be completed due to a file system limitation.";
        case ERROR_NO_SUCH_PRIVILEGE:
            return L"A specified privilege does not exist.";
        case ERROR_PRIVILEGE_NOT_HELD:
            return L"A required privilege is not held by the client.";
        case ERROR_LOGON_FAILURE:
            return L"The user name or password is incorrect.";
        case ERROR_INVALID_SID:
            return L"The security ID structure is invalid.";
        case ERROR_FILE_CORRUPT:
            return L"The file or directory is corrupted and unreadable.";
        case ERROR_DISK_CORRUPT:
            return L"The disk structure is corrupted and unreadable.";
        case ERROR_TIMEOUT:
            return L"This operation returned because the timeout period expired.";
        case ERROR_INVALID_USER_BUFFER:
            return L"The supplied user buffer is not valid for the requested operation.";
        case ERROR_NOT_A_REPARSE_POINT:
            return L"The file or directory is not a reparse point.";
        case ERROR_UNSUPPORTED_TYPE:
            return L"Data of this type is not supported.";
        case ERROR_TRANSACTION_NOT_ACTIVE:
            return L"The transaction handle associated with this operation is not valid.";
        case ERROR_INVALID_STATE:
            return L"The group or resource is not in the correct state to perform the requested operation.";
        case ERROR_NOT_LOCKED:
            return L"The segment is already unlocked.";
        case ERROR_LOCK_FAILED:
            return L"Unable to lock a region of a file.";
        default:
            return std::wstring();
    }
}
