/*
 * Shows a caption and text in a Qt message box, or writes them to standard error. ShowUsageBox
 * asks DisplayAvailable before it constructs a QApplication, because Qt aborts the process when it
 * can open no platform. MakeUsageBox creates no application object itself, so its caller must
 * already hold one.
 */
#include "UsageBox.h"

#include <sys/stat.h>

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>

#include "Text.h"

namespace {

QString ToQString(const std::wstring& s) { return QString::fromStdWString(s); }

}  // namespace

bool DisplayAvailable() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) return true;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) return true;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    if (display[0] != ':') return true;  // a remote display: Qt finds out
    // ":N" or ":N.S": the local server's socket.
    std::string number(display + 1);
    // ":0.1" gives "0"; without a dot, find returns npos and substr keeps everything, so ":10"
    // gives "10".
    number = number.substr(0, number.find('.'));
    struct stat st {};
    return ::stat(("/tmp/.X11-unix/X" + number).c_str(), &st) == 0;
}

std::unique_ptr<QMessageBox> MakeUsageBox(const std::wstring& caption, const std::wstring& text) {
    return std::make_unique<QMessageBox>(QMessageBox::Information, ToQString(caption), ToQString(text),
                                         QMessageBox::Ok);
}

void ShowUsageBox(const std::wstring& caption, const std::wstring& text) {
    if (!DisplayAvailable()) {
        const std::string out = plat::ToUtf8(caption + L"\n\n" + text);
        (void)std::fwrite(out.data(), 1, out.size(), stderr);
        return;
    }
    // QApplication keeps references to argc and argv, so they are declared before app and outlive
    // it.
    int argc = 1;
    char name[] = "FirewallSetup";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    MakeUsageBox(caption, text)->exec();
}
