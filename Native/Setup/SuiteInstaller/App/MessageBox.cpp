#include "App/MessageBox.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "Utility/SetupLog.h"

#ifdef SUITEINSTALLER_WIDGETS
#include <QApplication>
#include <QMessageBox>
#include <QString>
#endif

namespace {

std::mutex g_lock;
MessageBoxHook g_hook;

#ifdef SUITEINSTALLER_WIDGETS
bool HaveDisplay() {
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}
#endif

}  // namespace

int InstallerMessageBox(const std::wstring& text, const std::wstring& caption, UINT type) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_hook) return g_hook(text, caption, type);
    }
#ifdef SUITEINSTALLER_WIDGETS
    if (HaveDisplay()) {
        // The GUI platform opens with the first box, never in a silent run.
        static int argc = 1;
        static char name[] = "SuiteInstaller";
        static char* argv[] = {name, nullptr};
        static std::unique_ptr<QApplication> app;
        if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
        QMessageBox box((type & kBoxIconWarning) ? QMessageBox::Warning : QMessageBox::Information,
                        QString::fromStdWString(caption), QString::fromStdWString(text), QMessageBox::Ok);
        box.exec();
        return kBoxOk;
    }
#endif
    LogMessage(kSetupLogWarning, L"No display to show the message: %s", text.c_str());
    return 0;
}

void SetMessageBoxHookForTests(MessageBoxHook hook) {
    std::lock_guard<std::mutex> g(g_lock);
    g_hook = std::move(hook);
}
