// The usage box of /?: a message box with the information icon and no owner
// when a display can be opened, else the caption and text on standard error.
#pragma once

#include <memory>
#include <string>

class QMessageBox;

// True when a GUI platform is named (QT_QPA_PLATFORM) or a display is there
// to be opened (WAYLAND_DISPLAY, or DISPLAY with its local X socket).
bool DisplayAvailable();
// The box, for a running application object (tests grab it).
std::unique_ptr<QMessageBox> MakeUsageBox(const std::wstring& caption, const std::wstring& text);
// Shows the box modally, or prints the text when no display can be opened.
void ShowUsageBox(const std::wstring& caption, const std::wstring& text);
