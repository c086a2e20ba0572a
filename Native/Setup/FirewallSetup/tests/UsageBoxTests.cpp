// The usage box of /? on Qt's offscreen platform: its caption, icon and
// text, a modal run closed by its button, and a picture that is not blank.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>

#include "FirewallSetupApp.h"
#include "TestSupport.h"
#include "UsageBox.h"

namespace {

TEST(UsageBox, UsageTextHasItsLinesInOrder) {
    CFirewallSetupApp app;
    const QStringList lines = QString::fromStdWString(app.UsageText()).split(QLatin1Char('\n'));
    // Splitting keeps the empty piece after the final newline: lines[26] is the empty 27th line,
    // lines[27] that leftover piece.
    ASSERT_EQ(lines.size(), 28);  // 27 lines, the last one empty, each ended
    EXPECT_EQ(lines[0], "ZQ Lumeno Firewall configuration utility.");
    EXPECT_EQ(lines[2], "Usage:");
    EXPECT_EQ(lines[5], "    FirewallSetup /a /f <application file> [/d <display name>] [/t <firewall profile type>]");
    EXPECT_EQ(lines[10], "      3    PUBLIC network");
    EXPECT_EQ(lines[19], "      FirewallSetup /a /f \"C:\\ZQ\\LumenoMgr.exe\" /d \"Lumeno Manager\" /t 1");
    EXPECT_EQ(lines[25], "      FirewallSetup /r /f \"C:\\ZQ\\LumenoMgr.exe\"");
    EXPECT_TRUE(lines[26].isEmpty());
}

// DisplayAvailable takes the first variable that is set and not empty, so all three are cleared
// before each branch is tried alone.
TEST(UsageBox, DisplayIsNeededForTheBox) {
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DISPLAY");
    EXPECT_FALSE(DisplayAvailable());
    ::setenv("DISPLAY", ":93571", 1);  // no such local server
    // The leading colon leads to the socket check, here for /tmp/.X11-unix/X93571. With a host
    // name before the colon the answer would be true without a check.
    EXPECT_FALSE(DisplayAvailable());
    ::unsetenv("DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EXPECT_TRUE(DisplayAvailable());
}

TEST(UsageBox, OffscreenBoxShowsTheUsageAndClosesWithOk) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "UsageBoxTests";
    char* argv[] = {name, nullptr};
    // Qt picks its platform while this object is constructed, so QT_QPA_PLATFORM has to be set
    // earlier, and the box can only be made afterwards.
    QApplication qapp(argc, argv);
    CFirewallSetupApp app;
    auto box = MakeUsageBox(CFirewallSetupApp::Caption(), app.UsageText());
    EXPECT_EQ(box->windowTitle(), "ZQ Lumeno Firewall configuration utility");
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_EQ(box->text(), QString::fromStdWString(app.UsageText()));
    EXPECT_EQ(box->parent(), nullptr);

    box->show();
    QApplication::processEvents();
    const QImage image = box->grab().toImage();
    ASSERT_FALSE(image.isNull());
    const QString png = QString::fromStdString(nox_test::MakeTempFolder("usage") + "/UsageBox.png");
    EXPECT_TRUE(image.save(png, "PNG"));
    std::set<QRgb> colours;
    // Every third pixel in both directions is enough of a sample. Plain background plus one other
    // colour gives a set of two and still counts as blank.
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 2u) << "the picture is blank";
    box->hide();

    // The modal run ends when its one button is pressed.
    QTimer::singleShot(0, [&] { box->button(QMessageBox::Ok)->click(); });
    // exec blocks in its own event loop, so the click is queued beforehand; the zero timer fires
    // once that loop runs. The return value is the standard button pressed.
    EXPECT_EQ(box->exec(), QMessageBox::Ok);
}

}  // namespace
