#include "App/MessageBox.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <mutex>

#include "Utility/SetupLog.h"
#include "WizardControls.h"

namespace {

std::mutex g_lock;
MessageBoxHook g_hook;

}  // namespace

int InstallerMessageBox(const std::wstring& text, const std::wstring& caption, UINT type) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_hook) return g_hook(text, caption, type);
    }
    // The GUI opens with the first box, never in a silent run.
    if (wizard::EnsureApplication(nullptr)) {
        const UINT icon = type & 0xF0;
        QMessageBox box(icon == kBoxIconWarning    ? QMessageBox::Warning
                        : icon == kBoxIconQuestion ? QMessageBox::Question
                        : icon == 0x10             ? QMessageBox::Critical
                                                   : QMessageBox::Information,
                        QString::fromStdWString(caption), QString::fromStdWString(text), QMessageBox::NoButton);
        box.setWindowFlags(box.windowFlags() & ~Qt::WindowCloseButtonHint);
        if ((type & 0xF) == kBoxYesNo) {
            QPushButton* yes = box.addButton(QMessageBox::Yes);
            QPushButton* no = box.addButton(QMessageBox::No);
            box.setDefaultButton((type & kBoxDefaultSecond) ? no : yes);
            box.exec();
            return box.clickedButton() == yes ? kBoxYes : kBoxNo;
        }
        box.addButton(QMessageBox::Ok);
        box.exec();
        return kBoxOk;
    }
    LogMessage(kSetupLogWarning, L"No display to show the message: %s", text.c_str());
    return 0;
}

void SetMessageBoxHookForTests(MessageBoxHook hook) {
    std::lock_guard<std::mutex> g(g_lock);
    g_hook = std::move(hook);
}
