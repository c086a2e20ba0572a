// What every part of the wizard kit shares: the numbers by which the sheet's
// and the pages' controls are found, the GUI start-up (which a run without a
// display must not reach), and the pictures and texts of the current
// resource module.
#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>
#include <string>

#include "WinTypes.h"

namespace wizard {

// Buttons and dividers of the sheet.
inline constexpr int kIdCancel = 2;
inline constexpr int kIdBack = 12323;
inline constexpr int kIdNext = 12324;
inline constexpr int kIdFinish = 12325;
inline constexpr int kIdBottomDivider = 12326;
inline constexpr int kIdTopDivider = 12327;
inline constexpr int kIdMessageButton = 26521;

// PSM_SETWIZBUTTONS flags and PSM_PRESSBUTTON buttons.
inline constexpr DWORD PSWIZB_BACK = 0x1;
inline constexpr DWORD PSWIZB_NEXT = 0x2;
inline constexpr DWORD PSWIZB_FINISH = 0x4;
inline constexpr DWORD PSWIZB_DISABLEDFINISH = 0x8;
inline constexpr int PSBTN_BACK = 0;
inline constexpr int PSBTN_NEXT = 1;
inline constexpr int PSBTN_FINISH = 2;
inline constexpr int PSBTN_CANCEL = 5;

// Page flags.
inline constexpr DWORD PSP_HASHELP = 0x20;
inline constexpr DWORD PSP_HIDEHEADER = 0x800;

// Static control styles.
inline constexpr DWORD SS_LEFT = 0x0;
inline constexpr DWORD SS_CENTER = 0x1;
inline constexpr DWORD SS_RIGHT = 0x2;
inline constexpr DWORD SS_BITMAP = 0xE;
inline constexpr DWORD SS_NOPREFIX = 0x80;

// The answers of a modal run.
inline constexpr int ID_WIZFINISH = 12325;
inline constexpr int IDCANCEL = 2;

// A control's number, kept as a property (and as the object name "id<n>").
void SetControlId(QWidget* control, int id);
int ControlId(const QWidget* control);
// The first widget under root (root included) with that number; null when none.
QWidget* FindControl(const QWidget* root, int id);

// True when a GUI can be opened: the platform that QT_QPA_PLATFORM names is
// installed, or (without it) a display server is named. why says what is
// missing. Without this check the toolkit ends the process itself.
bool CanOpenDisplay(std::wstring* why);
// Makes the application object unless one exists; false (why set) when no
// display can be opened.
bool EnsureApplication(std::wstring* why);

// A bitmap, an icon or a string of the current resource module.
QPixmap LoadBitmap(UINT id);
QPixmap LoadIconPicture(UINT id);
// The string, or fallback when it is missing or empty.
QString LoadText(UINT id, const QString& fallback = QString());

inline QString ToQ(const std::wstring& text) { return QString::fromStdWString(text); }

}  // namespace wizard
