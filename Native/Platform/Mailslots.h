// Mailslots: "\\.\mailslot\<name>" is an AF_UNIX datagram socket named
// <name> (lower case, since Windows compares mailslot names without case) in
// the owner-only folder "mailslots" of the data root (reached through the
// folder's descriptor when the data root is too long for a socket address,
// LocalSockets.h). A reader creates the
// mailslot by binding the socket and removes it when it goes; a writer opens
// an existing mailslot only (CreateFile with OPEN_EXISTING), so a mailslot
// nobody has created gives ERROR_FILE_NOT_FOUND, as on Windows. One write is
// one message: a reader never sees part of one or two run together.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "UniqueFd.h"
#include "WinTypes.h"

namespace plat {

// The host socket path of a mailslot name ("\\.\mailslot\<name>", either
// separator); ERROR_INVALID_NAME for another form, an empty name or one that
// is not a single component, ERROR_FILENAME_EXCED_RANGE when the name is
// too long for a socket in any folder (LocalSocketNameFits).
DWORD MailslotHostPath(const std::wstring& mailslot, std::string* host);

// The writing end of an existing mailslot.
class MailslotWriter {
public:
    MailslotWriter() = default;
    MailslotWriter(const MailslotWriter&) = delete;
    MailslotWriter& operator=(const MailslotWriter&) = delete;

    // Opens the mailslot: ERROR_FILE_NOT_FOUND when no reader has created it
    // (or its reader has gone), or an error of MailslotHostPath.
    DWORD Open(const std::wstring& mailslot);
    // Sends one message of length bytes, whole or not at all: 0, or
    // ERROR_INVALID_HANDLE when not open, ERROR_FILE_NOT_FOUND when the reader
    // has gone, ERROR_BAD_LENGTH when the host cannot carry it as one message.
    // A full mailslot (its reader's queue holds ten messages) is given a
    // second to make room, then the write gives ERROR_BUSY: a reader that
    // does not read never holds a writer up for longer.
    DWORD Write(const void* data, size_t length);
    void Close() { fd_.Reset(); }

private:
    UniqueFd fd_;
};

// The reading end: creates the mailslot (ERROR_ALREADY_EXISTS when a live
// reader holds it; a socket left by a dead reader is taken over) and removes
// it when destroyed.
class MailslotReader {
public:
    MailslotReader() = default;
    ~MailslotReader();
    MailslotReader(const MailslotReader&) = delete;
    MailslotReader& operator=(const MailslotReader&) = delete;

    DWORD Create(const std::wstring& mailslot);
    // Waits up to timeoutMs (INFINITE: for ever) for the next message and puts
    // at most maxLength bytes of it into *message (a longer one is cut);
    // ERROR_TIMEOUT when none came.
    DWORD Read(std::string* message, size_t maxLength, DWORD timeoutMs);

private:
    UniqueFd fd_;
    std::string path_;
};

}  // namespace plat
