// SetupShell's wizard page on Qt's offscreen platform, with its resource
// library: the list, the location check, skip, and the choice that Finish
// hands to the adds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <functional>
#include <set>

#include "FirewallTable.h"
#include "ProcessStart.h"
#include "Registry.h"
#include "ResourceModule.h"
#include "SetupShellWizard.h"
#include "SignedImages.h"
#include "TestSupport.h"
#include "Text.h"
#include "ToolLog.h"

namespace {

using namespace wizard;

// Pixels darker than mid-grey in a picture: drawn text on the page's light ground.
int DarkPixels(const QImage& image) {
    int dark = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) dark += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
    return dark;
}

// The page as a picture is not blank, and a label's text is really drawn:
// the label shows dark pixels with its text and none once it is emptied.
void ExpectDrawn(QWidget* sheet, QLabel* label) {
    const QImage page = sheet->grab().toImage();
    ASSERT_FALSE(page.isNull());
    std::set<QRgb> colours;
    for (int y = 0; y < page.height(); y += 3)
        for (int x = 0; x < page.width(); x += 3) colours.insert(page.pixel(x, y));
    EXPECT_GT(colours.size(), 8u) << "the picture is blank";
    ASSERT_FALSE(label->text().isEmpty());
    const QString text = label->text();
    const int drawn = DarkPixels(label->grab().toImage());
    label->setText(QString());
    const int empty = DarkPixels(label->grab().toImage());
    label->setText(text);
    EXPECT_GT(drawn, 50) << label->text().toStdString();
    EXPECT_EQ(empty, 0);
}

class SetupShellWizard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::wstring why;
        ASSERT_TRUE(EnsureApplication(&why)) << plat::ToUtf8(why);
    }
    void SetUp() override {
        logs_ = nox_test::MakeTempFolder("sslog");
        ::setenv("TMP", logs_.c_str(), 1);
        SetToolLogPrefix(L"Zw_SetupShell");
        work_ = nox_test::MakeTempFolder("work");
        std::filesystem::create_directories(work_ + "/1033");
        std::filesystem::copy_file(nox_test::ProgramFolder() + "/1033/libInstallerStrings.so",
                                   work_ + "/1033/libInstallerStrings.so");
        app_.m_workPath = plat::FromUtf8(work_ + "/");
        app_.m_installPath = L"C:\\Program Files\\ZQ\\";
        app_.m_installList = {{L"Agent", L"C:\\a\\agent.exe", 0}, {L"Viewer", L"C:\\a\\viewer.exe", 1}};
    }
    // Runs the wizard with drive working from inside its modal loop.
    bool Run(const std::function<void(CSetupShellSheet*)>& drive) {
        bool driven = false;
        QTimer::singleShot(0, [&] {
            auto* sheet = qobject_cast<CSetupShellSheet*>(QApplication::activeModalWidget());
            EXPECT_NE(nullptr, sheet);
            if (sheet) drive(sheet);
            driven = true;
        });
        const bool accepted = RunSetupShellWizard(app_);
        EXPECT_TRUE(driven);
        return accepted;
    }
    std::string Log() const {
        std::string all;
        for (const auto& [name, bytes] : nox_test::HostTreeOf(logs_))
            if (bytes.size() > 2) all += plat::ToUtf8(plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2));
        return all;
    }
    template <class T>
    static T* Control(QWidget* root, int id) {
        return qobject_cast<T*>(FindControl(root, id));
    }

    CSetupShellApp app_{SetupServiceCalls{}};
    std::string logs_, work_;
};

TEST_F(SetupShellWizard, TheListAndTheLocationsChoose) {
    app_.m_advancedFirewall = true;
    app_.m_profileTypes = 1 | 4;
    const bool accepted = Run([&](CSetupShellSheet* sheet) {
        EXPECT_EQ(497 + 210, sheet->width());
        EXPECT_EQ(224, sheet->GetPageRect().x());
        auto* list = Control<QTreeWidget>(&sheet->m_page, 3971);
        ASSERT_EQ(2, list->topLevelItemCount());
        EXPECT_EQ(QStringLiteral("will be added to the firewall exceptions."), list->topLevelItem(0)->text(1));
        EXPECT_EQ(QStringLiteral("is already a firewall exception."), list->topLevelItem(1)->text(1));
        EXPECT_EQ(QStringLiteral("C:\\a\\agent.exe"), list->topLevelItem(0)->text(2));
        EXPECT_TRUE(Control<QCheckBox>(&sheet->m_page, 4311)->isChecked());
        EXPECT_FALSE(Control<QCheckBox>(&sheet->m_page, 4313)->isChecked());
        EXPECT_TRUE(Control<QCheckBox>(&sheet->m_page, 4314)->isChecked());
        QPushButton* finish = sheet->Button(kIdFinish);
        EXPECT_EQ(QStringLiteral("OK"), finish->text());
        const std::string pictures = nox_test::TestDataRoot() + "/pictures";
        std::filesystem::create_directories(pictures);
        EXPECT_TRUE(sheet->grab().save(QString::fromStdString(pictures + "/setupshell-page.png")));
        ExpectDrawn(sheet, Control<QLabel>(&sheet->m_page, 1023));
        EXPECT_FALSE(sheet->Button(kIdBack)->isVisible());
        EXPECT_FALSE(Control<QLineEdit>(&sheet->m_page, 114)->isVisible());
        // No location: the warning shows and Finish is off; one again clears it.
        QTest::mouseClick(Control<QCheckBox>(&sheet->m_page, 4311), Qt::LeftButton, {}, QPoint(6, 10));
        QTest::mouseClick(Control<QCheckBox>(&sheet->m_page, 4314), Qt::LeftButton, {}, QPoint(6, 10));
        EXPECT_FALSE(finish->isEnabled());
        EXPECT_TRUE(sheet->MessagePanelShown());
        ASSERT_EQ(1u, sheet->MessagePanel()->Button()->Items().size());
        EXPECT_EQ(QStringLiteral("Choose at least one network location type."),
                  sheet->MessagePanel()->Button()->Items()[0].strText);
        QTest::mouseClick(Control<QCheckBox>(&sheet->m_page, 4314), Qt::LeftButton, {}, QPoint(6, 10));
        EXPECT_TRUE(finish->isEnabled());
        EXPECT_FALSE(sheet->MessagePanelShown());
        QTest::mouseClick(finish, Qt::LeftButton);
    });
    EXPECT_TRUE(accepted);
    EXPECT_FALSE(app_.m_skip);
    EXPECT_EQ(4, app_.m_profileTypes);
}

TEST_F(SetupShellWizard, SkipShowsTheCommandAndCancelChangesNothing) {
    app_.m_advancedFirewall = false;
    bool accepted = Run([&](CSetupShellSheet* sheet) {
        EXPECT_FALSE(Control<QCheckBox>(&sheet->m_page, 4311)->isVisible());
        EXPECT_EQ(Control<QWidget>(&sheet->m_page, 4312)->y(), Control<QRadioButton>(&sheet->m_page, 3979)->y());
        QTest::mouseClick(Control<QRadioButton>(&sheet->m_page, 3979), Qt::LeftButton, {}, QPoint(6, 10));
        auto* command = Control<QLineEdit>(&sheet->m_page, 114);
        EXPECT_TRUE(command->isVisible());
        EXPECT_EQ(QStringLiteral("\"C:\\Program Files\\ZQ\\SetupShell.exe\" /INSTALL"), command->text());
        QTest::mouseClick(sheet->Button(kIdFinish), Qt::LeftButton);
    });
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(app_.m_skip);
    app_.m_skip = false;
    accepted = Run([&](CSetupShellSheet* sheet) {
        // SetupShell cancels without asking.
        QTest::mouseClick(sheet->Button(kIdCancel), Qt::LeftButton);
    });
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(app_.m_skip);
}

// The Japanese library: every text of the page from it, drawn in Japanese
// glyphs (two different texts of the same length give different pictures,
// which boxes for missing glyphs would not).
TEST_F(SetupShellWizard, TheJapaneseLibraryGivesAJapanesePage) {
    bool japanese = false;
    for (const QString& family : QFontDatabase::families(QFontDatabase::Japanese))
        japanese = japanese || QFontDatabase::writingSystems(family).contains(QFontDatabase::Japanese);
    if (!japanese) GTEST_SKIP() << "no font with Japanese glyphs (package fonts-ipafont-gothic)";
    std::filesystem::create_directories(work_ + "/1041");
    std::filesystem::copy_file(nox_test::ProgramFolder() + "/1041/libInstallerStrings.so",
                               work_ + "/1041/libInstallerStrings.so");
    app_.m_languageId = L"1041";
    app_.m_advancedFirewall = true;
    app_.m_profileTypes = 5;
    const bool accepted = Run([&](CSetupShellSheet* sheet) {
        auto* list = Control<QTreeWidget>(&sheet->m_page, 3971);
        EXPECT_EQ(QStringLiteral("サービスおよびプログラム"), list->headerItem()->text(0));
        EXPECT_EQ(QStringLiteral("ステータス"), list->headerItem()->text(1));
        EXPECT_EQ(QStringLiteral("パス"), list->headerItem()->text(2));
        EXPECT_EQ(QStringLiteral("はファイアウォールの例外に追加されます。"), list->topLevelItem(0)->text(1));
        EXPECT_EQ(QStringLiteral("はファイアウォールの例外にすでに含まれています。"), list->topLevelItem(1)->text(1));
        auto* warning = Control<QLabel>(&sheet->m_page, 1023);
        EXPECT_EQ(QStringLiteral(
                      "注意: この手順をスキップすると、ZQ Lumeno Corvane の通信が正常に行われない場合があります。"),
                  warning->text());
        EXPECT_EQ(QStringLiteral("Windows ファイアウォールに ZQ Lumeno Corvane サービス/プログラムを登録するコマンド:"),
                  Control<QLabel>(&sheet->m_page, 1024)->text());
        EXPECT_EQ(QStringLiteral("ドメイン"), Control<QCheckBox>(&sheet->m_page, 4311)->text());
        EXPECT_EQ(QStringLiteral("キャンセル"), sheet->Button(kIdCancel)->text());
        EXPECT_EQ(QStringLiteral("OK"), sheet->Button(kIdFinish)->text());
        const std::string pictures = nox_test::TestDataRoot() + "/pictures";
        std::filesystem::create_directories(pictures);
        EXPECT_TRUE(sheet->grab().save(QString::fromStdString(pictures + "/setupshell-page-1041.png")));
        ExpectDrawn(sheet, warning);
        const QString text = warning->text();
        const QImage shown = warning->grab().toImage();
        warning->setText(QString(text.size(), QChar(0x30A2)));
        EXPECT_NE(shown, warning->grab().toImage()) << "the Japanese text is drawn as boxes";
        warning->setText(text);
        // The location warning in Japanese too.
        QTest::mouseClick(Control<QCheckBox>(&sheet->m_page, 4311), Qt::LeftButton, {}, QPoint(6, 10));
        QTest::mouseClick(Control<QCheckBox>(&sheet->m_page, 4314), Qt::LeftButton, {}, QPoint(6, 10));
        ASSERT_EQ(1u, sheet->MessagePanel()->Button()->Items().size());
        EXPECT_EQ(QStringLiteral("ネットワーク ロケーションの種類を選択してください。"),
                  sheet->MessagePanel()->Button()->Items()[0].strText);
        QTest::mouseClick(sheet->Button(kIdCancel), Qt::LeftButton);
    });
    EXPECT_FALSE(accepted);
}

// Without a library for the language (or beside the program) no page is
// shown: the run ends as after Cancel.
TEST_F(SetupShellWizard, WithoutItsLibraryTheWizardEndsAsCancel) {
    for (const std::wstring& language : {std::wstring(L"1041"), std::wstring(L"2052")}) {
        SCOPED_TRACE(plat::ToUtf8(language));
        app_.m_languageId = language;
        bool shown = false;
        QTimer::singleShot(0, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                shown = true;
                modal->close();
            }
        });
        EXPECT_FALSE(RunSetupShellWizard(app_));
        QApplication::processEvents();
        EXPECT_FALSE(shown);
        EXPECT_NE(Log().find("|ERROR  | CSetupShellApp::InitInstance(): cannot load the RC dll " + work_ + "/" +
                             plat::ToUtf8(language) + "\\libInstallerStrings.so"),
                  std::string::npos)
            << Log();
    }
}

TEST_F(SetupShellWizard, LinksOnlyWithTheLinksFlag) {
    // The panel shows its links only where a web browser is installed.
    plat::RegKey browser;
    ASSERT_EQ(ERROR_SUCCESS, browser.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Internet Explorer"));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(browser.get(), L"Version", L"9.11.19041.0"));
    app_.m_links = true;
    nox_test::WriteHostFile(logs_ + "/Link.ini", "[LinkValue]\r\nWebSiteLink=https://example.invalid/site\r\n");
    Run([&](CSetupShellSheet* sheet) {
        EXPECT_EQ(L"https://example.invalid/site", sheet->Navigation()->FirstLink()->Target());
        EXPECT_EQ(L"..\\readme_ENU.html", sheet->Navigation()->SecondLink()->Target());
        EXPECT_EQ(QStringLiteral("&Next >"), sheet->Button(kIdFinish)->text());
        EXPECT_TRUE(sheet->Navigation()->FirstLink()->isVisible());
        sheet->Button(kIdFinish)->click();
    });
    app_.m_links = false;
    Run([&](CSetupShellSheet* sheet) {
        EXPECT_FALSE(sheet->Navigation()->FirstLink()->isVisible());
        EXPECT_FALSE(sheet->Navigation()->SecondLink()->isVisible());
        sheet->Button(kIdFinish)->click();
    });
}

// Asked for its usage, the program prints it and shows no window (whatever
// the firewall and the folders hold).
TEST(SetupShellProgram, AskedForItsUsageItPrintsItAndEnds) {
    for (const char* help : {"--help", "/?"}) {
        std::string out;
        EXPECT_EQ(0, nox_test::RunProgram({nox_test::ProgramFolder() + "/SetupShell", help}, &out));
        EXPECT_EQ(0u, out.find("usage: SetupShell [/Q] [/M] [/REMOVE [/F]]")) << out;
    }
}

// The program itself, copied beside SetupService: a silent run adds and
// records, a removal with F takes the exceptions out again.
TEST(SetupShellProgram, ASilentRunAndARemoval) {
    const std::string why = nox_test::FirewallTableUnusable();
    if (!why.empty()) GTEST_SKIP() << why;
    nox_test::ClearFirewallRecords();
    const std::string logs = nox_test::MakeTempFolder("sslog");
    ::setenv("TMP", logs.c_str(), 1);
    const std::string work = nox_test::MakeTempFolder("program");
    const std::string install = nox_test::MakeTempFolder("install");
    std::filesystem::create_directories(install + "/Setup");
    for (const char* file : {"SetupShell", "libSetupService.so"})
        std::filesystem::copy_file(nox_test::ProgramFolder() + "/" + file, work + "/" + file);
    plat::RegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane"), ERROR_SUCCESS);
    ASSERT_EQ(plat::RegSetString(k.get(), L"Path", plat::FromUtf8(install)), ERROR_SUCCESS);
    const std::string app = work + "/agent.bin";
    nox_test::WriteHostFile(app, "program");
    nox_test::WriteHostFile(work + "/SetupShell.inf", "[Application]\nAppName0=" + app + "\n");
    auto run = [&](std::vector<std::wstring> args) {
        plat::ProcessStart start;
        start.program = plat::FromUtf8(work + "/SetupShell");
        start.args = std::move(args);
        DWORD pid = 0, code = 99;
        EXPECT_EQ(0u, plat::StartProcess(start, &pid));
        EXPECT_EQ(0u, plat::WaitProcess(pid, &code));
        return code;
    };
    const auto ruleset = [] {
        std::string text;
        EXPECT_EQ(0, nox_test::RunNft({L"-a", L"list", L"ruleset"}, &text));
        return text;
    };
    // An installation run that finds no resource library beside it shows no
    // page and ends as after Cancel: nothing added, nothing recorded, the
    // ruleset as it was.
    const std::string empty = ruleset();
    EXPECT_EQ(0u, run({L"--no-such-switch"}));
    EXPECT_EQ(0u, run({L"/LANGUAGEID=2052"}));
    EXPECT_EQ(empty, ruleset());
    EXPECT_FALSE(std::filesystem::exists(install + "/Setup/SetupShellRemove.inf"));

    EXPECT_EQ(0u, run({L"/Q"}));
    const std::string recorded = nox_test::ReadHostFile(install + "/Setup/SetupShellRemove.inf");
    // The next runs, of any command line, find everything in place and
    // change nothing.
    const std::string configured = ruleset();
    EXPECT_NE(configured, empty);
    for (const std::vector<std::wstring>& args :
         std::vector<std::vector<std::wstring>>{{L"--no-such-switch"}, {L"/Q"}, {}, {L"/INSTALL"}}) {
        EXPECT_EQ(0u, run(args));
        EXPECT_EQ(configured, ruleset());
    }
    EXPECT_EQ(recorded, nox_test::ReadHostFile(install + "/Setup/SetupShellRemove.inf"));
    EXPECT_NE(recorded.find("ServiceFile0=" + app), std::string::npos) << recorded;
    std::vector<std::string> comments;
    bool exists = false;
    comments = nox_test::TableComments(&exists);
    EXPECT_FALSE(comments.empty());
    // F without REMOVE neither adds nor removes: the usage says so.
    std::string out;
    EXPECT_EQ(0, nox_test::RunProgram({work + "/SetupShell", "/F"}, &out));
    EXPECT_EQ(0u, out.find("SetupShell: /F alone neither adds nor removes exceptions\nusage: SetupShell ")) << out;
    EXPECT_EQ(comments, nox_test::TableComments(&exists));
    EXPECT_EQ(0u, run({L"/REMOVE", L"/F"}));
    EXPECT_TRUE(nox_test::TableComments(&exists).size() < comments.size());
    EXPECT_EQ(recorded, nox_test::ReadHostFile(install + "/Setup/SetupShellRemove.inf"));
}

}  // namespace
