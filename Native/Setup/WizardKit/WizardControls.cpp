/*
 * Gives widgets the numbers by which they are looked up, prepares the Qt application and loads
 * pictures and texts from the program's resources. A number is stored on the widget twice, as a
 * property for reading it back and as an object name for searching. Before a QApplication is made,
 * the environment and the installed platform plugins are checked, so that a missing display comes
 * back as a message.
 */
#include "WizardControls.h"

#include <sys/stat.h>

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QLibraryInfo>
#include <cstdlib>
#include <memory>

#include "ResourceModule.h"
#include "Text.h"

namespace wizard {

void SetControlId(QWidget* control, int id) {
    control->setProperty("controlId", id);
    control->setObjectName(QStringLiteral("id%1").arg(id));
}

int ControlId(const QWidget* control) {
    const QVariant v = control->property("controlId");
    // A widget without a number answers 0, so a search for 0 matches an unnumbered root.
    return v.isValid() ? v.toInt() : 0;
}

QWidget* FindControl(const QWidget* root, int id) {
    if (!root) return nullptr;
    if (ControlId(root) == id) return const_cast<QWidget*>(root);
    // Searches the whole tree below root by the name SetControlId gave; a widget renamed
    // afterwards is no longer found.
    return root->findChild<QWidget*>(QStringLiteral("id%1").arg(id));
}

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool PlatformInstalled(const std::string& name) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
    const QString file = folder + QStringLiteral("/libq") + QString::fromStdString(name) + QStringLiteral(".so");
    struct stat st {};
    return ::stat(file.toLocal8Bit().constData(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool CanOpenDisplay(std::wstring* why) {
    std::string platform = Env("QT_QPA_PLATFORM");
    // "name:options" and "a;b" lists: the first one decides.
    platform = platform.substr(0, platform.find_first_of(";:"));
    if (!platform.empty()) {
        if (!PlatformInstalled(platform)) {
            if (why) *why = L"the GUI platform \"" + plat::FromUtf8(platform) + L"\" is not installed";
            return false;
        }
        if (platform == "xcb" && Env("DISPLAY").empty()) {
            if (why) *why = L"no X display is named (DISPLAY)";
            return false;
        }
        // A test for the beginning, so names such as "wayland-egl" need the display as well.
        if (platform.rfind("wayland", 0) == 0 && Env("WAYLAND_DISPLAY").empty()) {
            if (why) *why = L"no Wayland display is named (WAYLAND_DISPLAY)";
            return false;
        }
        // Other platforms, such as "offscreen", need only their plugin.
        return true;
    }
    if (!Env("WAYLAND_DISPLAY").empty() && PlatformInstalled("wayland")) return true;
    if (!Env("DISPLAY").empty() && PlatformInstalled("xcb")) return true;
    if (why) *why = L"no display is named (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)";
    return false;
}

bool EnsureApplication(std::wstring* why) {
    if (QApplication::instance()) return true;
    // Has to come before the constructor, because QApplication ends the process when it cannot
    // load a platform plugin.
    if (!CanOpenDisplay(why)) return false;
    // QApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "Setup";
    static char* argv[] = {name, nullptr};
    // Kept to the end of the process: the toolkit's own clean-up at exit
    // runs after widgets of static objects are gone.
    static QApplication* const app = new QApplication(argc, argv);
    (void)app;
    return true;
}

namespace {

// A picture of the current resource module, as read (a bitmap or an icon);
// a null picture when there is no module or no such resource.
QPixmap LoadPicture(UINT id, bool (plat::ResourceModule::*read)(UINT, std::string*) const) {
    // Stays null if the data cannot be decoded, too.
    QPixmap picture;
    std::string bytes;
    if (const plat::ResourceModule* module = plat::CurrentResourceModule(); module && (module->*read)(id, &bytes))
        picture.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<uint>(bytes.size()));
    return picture;
}

}  // namespace

QPixmap LoadBitmap(UINT id) { return LoadPicture(id, &plat::ResourceModule::Bitmap); }

QPixmap LoadIconPicture(UINT id) { return LoadPicture(id, &plat::ResourceModule::Icon); }

QString LoadText(UINT id, const QString& fallback) {
    const std::wstring text = plat::LoadResourceString(id);
    // An empty string counts as a missing one and gives the fallback.
    return text.empty() ? fallback : ToQ(text);
}

}  // namespace wizard
