// The installer's message boxes (the administrator and second-instance
// warnings): Qt widgets, opened only by a run that is not silent. Tests answer
// through a hook instead of a window.
#pragma once

#include <functional>
#include <string>

#include "WinTypes.h"

constexpr UINT kBoxIconWarning = 0x30;  // MB_ICONWARNING
constexpr int kBoxOk = 1;               // IDOK

// Shows text under caption and waits for the answer (kBoxOk). Without a
// display the box is logged instead and answered 0.
int InstallerMessageBox(const std::wstring& text, const std::wstring& caption, UINT type);

using MessageBoxHook = std::function<int(const std::wstring& text, const std::wstring& caption, UINT type)>;
// Tests: every box goes to the hook (empty: the widgets again).
void SetMessageBoxHookForTests(MessageBoxHook hook);
