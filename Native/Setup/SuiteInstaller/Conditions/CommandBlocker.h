// The CommandCondition blocker: a command line run at every check, whose exit
// code decides. The command starts by argument vector, never through a
// shell.
#pragma once

#include <string>
#include <vector>

#include "Conditions/Blocker.h"

class CCommandBlocker : public CBlocker {
public:
    DWORD Read(xmlNode* element) override;
    int Check() override;
    int IsExitCodeAccepted(int code) const;

    std::vector<int> successCodes;
    std::vector<int> errorCodes;
    std::wstring commandLine;
    std::wstring workDir;
    bool consoleMode = false;
};

// A text of the patch description with its path macros and, when it holds a
// '%', its environment variables expanded. False (and an Error line) when the
// expansion does not fit capacity characters with its terminator: it is never
// taken in part.
// Starts a command line as the installer does: the working folder, when
// empty, becomes the folder of the program the line names (and stays so); the
// start is logged. 0 and the child's id, or the start's error (logged).
DWORD LaunchCommandLine(const std::wstring& commandLine, std::wstring* workDir, DWORD* pid);

bool ExpandCommandText(const std::wstring& text, size_t capacity, std::wstring* out);
