// The installer's wizard run in this process on Qt's offscreen platform: the
// real start-up, a real patch of file copies, and the pages driven by control
// number from inside the wizard's modal loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "App/MessageBox.h"
#include "App/PatchInstApp.h"
#include "DataRoot.h"
#include "InstallerTest.h"
#include "Pages/WizardPages.h"
#include "Power.h"
#include "ResourceModule.h"
#include "SetupFolder.h"
#include "ShellOpen.h"
#include "Utility/InstallerPaths.h"

namespace {

namespace fs = std::filesystem;
using namespace wizard;
using installer_test::Description;
using installer_test::MakeSetupFolder;
using installer_test::SetupFolder;

bool Has(const std::wstring& log, const std::wstring& text) { return log.find(text) != std::wstring::npos; }

struct Box {
    std::wstring text;
    UINT type;
};

class Wizard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::wstring why;
        ASSERT_TRUE(EnsureApplication(&why)) << plat::ToUtf8(why);
    }
    void SetUp() override {
        if (!IsUserAdministrator())
            GTEST_SKIP() << "the installer runs only for an administrator (run the tests as root)";
        folder_ = nox_test::MakeTempFolder("wizard");
        nox_test::WriteHostFile(Power(), "");
        nox_test::WriteHostFile(Shell(), "");
        fs::create_directories(folder_ + "/payload");
        nox_test::WriteHostFile(folder_ + "/payload/a.bin", "first payload");
        nox_test::WriteHostFile(folder_ + "/payload/b.bin", "second payload");
        fs::create_directories(folder_ + "/installed");
    }
    void TearDown() override {
        SetMessageBoxHookForTests(nullptr);
        SetInstallerExecutablePathForTests(L"");
        fs::remove(Shell());
        fs::remove(Power());
    }
    static std::string Power() { return plat::DataRoot() + "/" + plat::kPowerRecorderFile; }
    static std::string Shell() { return plat::DataRoot() + "/" + plat::kShellRecorderFile; }
    std::string Copies() const {
        std::string ops;
        int sequence = 10;
        for (const char* file : {"/a.bin", "/b.bin"}) {
            ops += "<Operation family=\"File\" sequence=\"" + std::to_string(sequence) +
                   "\"><Action>Copy</Action><SrcPath>" + folder_ + "/payload" + file + "</SrcPath><DestPath>" +
                   folder_ + "/installed" + file + "</DestPath></Operation>";
            sequence += 10;
        }
        return ops;
    }
    // Runs the program's start-up with the wizard, which drive works from its
    // modal loop; the boxes are answered from answers in turn (No when out).
    DWORD Run(const std::string& xml, const std::function<void(CSetupSheet*)>& drive,
              const std::string& licence = "The terms.\n") {
        const SetupFolder setup = MakeSetupFolder(folder_, xml);
        if (!licence.empty()) nox_test::WriteHostFile(setup.dir + "/1033/license.txt", licence);
        SetInstallerExecutablePathForTests(plat::FromUtf8(setup.Program()));
        SetMessageBoxHookForTests([this](const std::wstring& text, const std::wstring&, UINT type) {
            boxes_.push_back({text, type});
            if (answers_.empty()) return kBoxNo;
            const int answer = answers_.front();
            answers_.erase(answers_.begin());
            return answer;
        });
        bool driven = false;
        QTimer::singleShot(0, [&] {
            auto* sheet = qobject_cast<CSetupSheet*>(QApplication::activeModalWidget());
            EXPECT_NE(nullptr, sheet);
            if (sheet) drive(sheet);
            driven = true;
        });
        CloseSetupLog();
        CPatchInstApp app;
        EXPECT_FALSE(app.InitInstance({}));
        log_ = installer_test::LogText();
        const DWORD code = app.ExitInstance();
        EXPECT_TRUE(driven) << plat::ToUtf8(log_);
        return code;
    }
    bool Installed() const { return fs::exists(folder_ + "/installed/a.bin"); }
    static QPushButton* Button(CSetupSheet* sheet, int id) { return sheet->Button(id); }
    template <class T>
    static T* Control(QWidget* page, int id) {
        return qobject_cast<T*>(FindControl(page, id));
    }
    static void Save(QWidget* widget, const std::string& name) {
        const QImage image = widget->grab().toImage();
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 4u) << name;
        const std::string folder = nox_test::TestDataRoot() + "/pictures";
        fs::create_directories(folder);
        image.save(QString::fromStdString(folder + "/" + name + ".png"));
    }
    // Reads the licence to its end and accepts it.
    static void Accept(CSetupSheet* sheet) {
        auto* text = Control<CLicenseRichEditCtrl>(&sheet->m_pageLicense, 1124);
        QTest::keyClick(text, Qt::Key_End);
        QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, QPoint(3, 3));
        QTest::mouseClick(Control<QRadioButton>(&sheet->m_pageLicense, 1123), Qt::LeftButton);
    }

    std::string folder_;
    std::vector<Box> boxes_;
    std::vector<int> answers_;
    std::wstring log_;
};

std::string LongLicence() {
    std::string text;
    for (int i = 0; i < 150; ++i) text += "Clause " + std::to_string(i) + " of the agreement.\n";
    return text;
}

TEST_F(Wizard, TheWholeRoadInstallsAndReports) {
    std::vector<std::string> statuses;
    int fullBarMs = -1;
    const DWORD code = Run(
        Description("", Copies()),
        [&](CSetupSheet* sheet) {
            CPageLicense& licence = sheet->m_pageLicense;
            auto* accept = Control<QRadioButton>(&licence, 1123);
            auto* decline = Control<QRadioButton>(&licence, 1133);
            auto* text = Control<CLicenseRichEditCtrl>(&licence, 1124);
            EXPECT_TRUE(decline->isChecked());
            EXPECT_FALSE(accept->isEnabled());
            EXPECT_FALSE(Button(sheet, kIdNext)->isEnabled());
            EXPECT_FALSE(Button(sheet, kIdBack)->isEnabled());
            EXPECT_EQ(QStringLiteral("&Next >"), Button(sheet, kIdNext)->text());
            EXPECT_TRUE(text->toPlainText().startsWith(QStringLiteral("Clause 0")));
            QTest::keyClick(text, Qt::Key_PageDown);
            EXPECT_FALSE(accept->isEnabled());
            QTest::keyClick(text, Qt::Key_End);
            EXPECT_TRUE(accept->isEnabled());
            Save(sheet, "page-licence");
            QTest::mouseClick(accept, Qt::LeftButton);
            EXPECT_TRUE(Button(sheet, kIdNext)->isEnabled());
            EXPECT_TRUE(Button(sheet, kIdNext)->isDefault());
            QTest::mouseClick(Button(sheet, kIdNext), Qt::LeftButton);

            CPageInstall& install = sheet->m_pageInstall;
            ASSERT_EQ(1, sheet->GetActiveIndex());
            EXPECT_EQ(QStringLiteral("&Install"), Button(sheet, kIdNext)->text());
            EXPECT_TRUE(Button(sheet, kIdBack)->isEnabled());
            EXPECT_FALSE(install.Progress()->isVisible());
            Save(sheet, "page-install");
            auto* status = Control<QLabel>(&install, 1128);
            QTest::mouseClick(Button(sheet, kIdNext), Qt::LeftButton);
            for (int id : {kIdNext, kIdBack, kIdCancel}) EXPECT_FALSE(Button(sheet, id)->isEnabled()) << id;
            EXPECT_TRUE(install.Progress()->isVisible());
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    if (statuses.empty() || statuses.back() != status->text().toStdString())
                        statuses.push_back(status->text().toStdString());
                    return install.Finished();
                },
                20000));
            const auto finished = std::chrono::steady_clock::now();
            EXPECT_EQ(100, install.Progress()->value());
            EXPECT_TRUE(QTest::qWaitFor([&] { return sheet->GetActiveIndex() == 2; }, 5000));
            EXPECT_EQ(100, install.Progress()->value());
            fullBarMs = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - finished)
                    .count());
            EXPECT_EQ(QStringLiteral("The update has finished."), status->text());

            CPageReport& report = sheet->m_pageReport;
            EXPECT_FALSE(Button(sheet, kIdBack)->isVisible());
            EXPECT_FALSE(Button(sheet, kIdCancel)->isVisible());
            EXPECT_TRUE(Button(sheet, kIdFinish)->isVisible());
            EXPECT_TRUE(Button(sheet, kIdFinish)->isDefault());
            EXPECT_EQ(Button(sheet, kIdCancel)->geometry(), Button(sheet, kIdFinish)->geometry());
            EXPECT_EQ(LoadBitmap(215).toImage(), Control<QLabel>(&report, 1132)->pixmap().toImage());
            EXPECT_FALSE(Control<QLabel>(&report, 1130)->isVisible());
            // The three texts around the link share one line.
            auto* link = Control<CStaticLink>(&report, 1125);
            const int y = Control<QLabel>(&report, 1129)->y();
            EXPECT_EQ(y, link->y());
            EXPECT_EQ(y, Control<QLabel>(&report, 1131)->y());
            EXPECT_EQ(Control<QLabel>(&report, 1129)->geometry().right() + 1, link->x());
            // The step panel: two steps done, the report current.
            QTreeWidget* tree = sheet->Navigation()->Tree();
            EXPECT_EQ(kStepCompleted, tree->topLevelItem(1)->data(0, Qt::UserRole + 1).toInt());
            EXPECT_TRUE(tree->topLevelItem(2)->font(0).bold());
            Save(sheet, "page-report");
            QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(2, 2));
            EXPECT_EQ("open " + plat::ToUtf8(GetSetupLogPath()) + "\n", nox_test::ReadHostFile(Shell()));
            QTest::mouseClick(Button(sheet, kIdFinish), Qt::LeftButton);
        },
        LongLicence());
    EXPECT_EQ(0u, code) << plat::ToUtf8(log_);
    EXPECT_EQ("first payload", nox_test::ReadHostFile(folder_ + "/installed/a.bin"));
    EXPECT_EQ("second payload", nox_test::ReadHostFile(folder_ + "/installed/b.bin"));
    EXPECT_GE(fullBarMs, 900);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ("", nox_test::ReadHostFile(Power()));
    // The thread's statuses in order, the last one kept.
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ("The update has finished.", statuses.back());
}

TEST_F(Wizard, CancelBeforeTheStartAsksAndInstallsNothing) {
    answers_ = {kBoxNo, kBoxYes};
    const DWORD code = Run(Description("", Copies()), [&](CSetupSheet* sheet) {
        QTest::mouseClick(Button(sheet, kIdCancel), Qt::LeftButton);
        EXPECT_TRUE(sheet->isVisible());  // No: the wizard stays
        EXPECT_EQ(0, sheet->GetActiveIndex());
        Accept(sheet);
        QTest::mouseClick(Button(sheet, kIdNext), Qt::LeftButton);
        QTest::mouseClick(Button(sheet, kIdCancel), Qt::LeftButton);
    });
    EXPECT_EQ(0u, code);
    EXPECT_FALSE(Installed());
    ASSERT_EQ(2u, boxes_.size());
    EXPECT_EQ(L"Do you want to cancel the installation of the update?", boxes_[0].text);
    EXPECT_EQ(kBoxIconWarning, boxes_[0].type & 0xF0);
    EXPECT_EQ(kBoxYesNo, boxes_[0].type & 0xF);
    EXPECT_EQ(kBoxDefaultSecond, boxes_[0].type & kBoxDefaultSecond);
}

TEST_F(Wizard, DeclineDisablesNextAndEnterCancels) {
    answers_ = {kBoxYes};
    const DWORD code = Run(Description("", Copies()), [&](CSetupSheet* sheet) {
        Accept(sheet);
        QTest::mouseClick(Control<QRadioButton>(&sheet->m_pageLicense, 1133), Qt::LeftButton);
        EXPECT_FALSE(Button(sheet, kIdNext)->isEnabled());
        EXPECT_FALSE(Control<QRadioButton>(&sheet->m_pageLicense, 1123)->isChecked());
        QTest::keyClick(sheet, Qt::Key_Return);
    });
    EXPECT_EQ(0u, code);
    EXPECT_EQ(1u, boxes_.size());
    EXPECT_FALSE(Installed());
}

TEST_F(Wizard, AMissingLicenceIsLoggedAndTheWizardGoesOn) {
    answers_ = {kBoxYes};
    const DWORD code = Run(
        Description("", Copies()),
        [&](CSetupSheet* sheet) {
            auto* text = Control<CLicenseRichEditCtrl>(&sheet->m_pageLicense, 1124);
            EXPECT_TRUE(text->toPlainText().isEmpty());
            // An empty text is read at the first click.
            QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, QPoint(3, 3));
            EXPECT_TRUE(Control<QRadioButton>(&sheet->m_pageLicense, 1123)->isEnabled());
            QTest::keyClick(sheet, Qt::Key_Escape);
        },
        "");
    EXPECT_EQ(0u, code);
    EXPECT_TRUE(Has(log_, L"Error: Cannot read the licence file(")) << plat::ToUtf8(log_);
}

// Drives a run from the licence to the report page.
void ToReport(CSetupSheet* sheet, const std::function<void(CSetupSheet*)>& onReport) {
    auto* text = qobject_cast<CLicenseRichEditCtrl*>(FindControl(&sheet->m_pageLicense, 1124));
    QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, QPoint(3, 3));
    QTest::mouseClick(qobject_cast<QRadioButton*>(FindControl(&sheet->m_pageLicense, 1123)), Qt::LeftButton);
    sheet->Button(kIdNext)->click();
    sheet->m_pageInstall.m_nEndPause = 10;
    sheet->Button(kIdNext)->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet->GetActiveIndex() == 2; }, 20000));
    onReport(sheet);
    sheet->Button(kIdFinish)->click();
}

TEST_F(Wizard, AFailedPrecheckShowsTheFailureAndItsReason) {
    const std::string check = "<Condition errcode=\"1001\" reason=\"9\"><File type=\"Exist\"><Path>" + folder_ +
                              "/absent</Path></File></Condition>";
    const DWORD code = Run(Description(check, Copies()), [&](CSetupSheet* s) {
        ToReport(s, [&](CSetupSheet* sheet) {
            CPageReport& report = sheet->m_pageReport;
            EXPECT_EQ(LoadBitmap(217).toImage(), Control<QLabel>(&report, 1132)->pixmap().toImage());
            EXPECT_EQ(QStringLiteral("The update could not be installed."), Control<QLabel>(&report, 1126)->text());
            EXPECT_TRUE(Control<QLabel>(&report, 1130)->isVisible());
            EXPECT_EQ(QStringLiteral("The precheck failed in 1033."), Control<QLabel>(&report, 1130)->text());
            Save(sheet, "page-report-failure");
        });
    });
    EXPECT_EQ(1001u, code);
    EXPECT_FALSE(Installed());
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(Wizard, ARestartAskedAndAgreedIsRecordedAtExit) {
    const std::string reboot =
        "<Operation family=\"Command\" sequence=\"10\" successreturncode=\"0,7\" rebootreturncode=\"7\">"
        "<CommandLine>/bin/sh -c \"exit 7\"</CommandLine></Operation>";
    for (int answer : {kBoxNo, kBoxYes}) {
        SCOPED_TRACE(answer);
        boxes_.clear();
        answers_ = {answer};
        nox_test::WriteHostFile(Power(), "");
        fs::remove_all(folder_ + "/setup");
        const DWORD code = Run(Description("", reboot), [&](CSetupSheet* s) {
            ToReport(s, [&](CSetupSheet* sheet) {
                EXPECT_EQ(LoadBitmap(215).toImage(), Control<QLabel>(&sheet->m_pageReport, 1132)->pixmap().toImage());
            });
        });
        EXPECT_EQ(3010u, code);
        ASSERT_EQ(1u, boxes_.size());
        EXPECT_EQ(L"The computer must be restarted to complete the update. Restart now?", boxes_[0].text);
        EXPECT_EQ(kBoxYesNo | kBoxIconQuestion, boxes_[0].type);
        EXPECT_EQ(answer == kBoxYes ? "reboot\n" : "", nox_test::ReadHostFile(Power()));
    }
}

}  // namespace
