// The installer's message boxes (the administrator and second-instance
// warnings): Qt widgets, opened only by a run that is not silent. Tests answer
// through a hook instead of a window.
#pragma once

#include <functional>
#include <string>

#include "WinTypes.h"

constexpr UINT kBoxYesNo = 0x4;            // MB_YESNO
constexpr UINT kBoxIconQuestion = 0x20;    // MB_ICONQUESTION
constexpr UINT kBoxIconWarning = 0x30;     // MB_ICONWARNING
constexpr UINT kBoxDefaultSecond = 0x100;  // MB_DEFBUTTON2
constexpr int kBoxOk = 1;                  // IDOK
constexpr int kBoxYes = 6;                 // IDYES
constexpr int kBoxNo = 7;                  // IDNO

// Shows text under caption and waits for the answer (kBoxOk, or kBoxYes and
// kBoxNo with kBoxYesNo). Without a display the box is logged instead and
// answered 0.
int InstallerMessageBox(const std::wstring& text, const std::wstring& caption, UINT type);

using MessageBoxHook = std::function<int(const std::wstring& text, const std::wstring& caption, UINT type)>;
// Tests: every box goes to the hook (empty: the widgets again).
void SetMessageBoxHookForTests(MessageBoxHook hook);
