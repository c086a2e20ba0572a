// The settings and progress dialogs on Qt's offscreen platform with the
// resource library: the enable rules, the checks and their texts, what the
// Update action saves, continuous mode, the progress messages of every kind,
// and a picture of every dialog and message box checked not blank.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "HomeFixture.h"
#include "Ini.h"
#include "Power.h"
#include "ResourceModule.h"
#include "ScriptedServices.h"
#include "ToolOptions.h"
#include "ToolStartup.h"
#include "UtilityDialogs.h"
#include "WizardControls.h"

namespace {

using namespace patchsetup;

class RecordingPower : public plat::IPowerControl {
public:
    DWORD ExitWindows(UINT flags, DWORD) override {
        requests.push_back(flags);
        return 0;
    }
    std::vector<UINT> requests;
};

struct Box {
    QString caption, text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
};

class Dialogs : public patchsetup_test::Home {
protected:
    static void SetUpTestSuite() {
        std::wstring why;
        ASSERT_TRUE(wizard::EnsureApplication(&why)) << plat::ToUtf8(why);
        // NOX_SCREENSHOTS names a folder that keeps the pictures (the README's).
        const char* keep = std::getenv("NOX_SCREENSHOTS");
        pictures_ = keep && *keep ? keep : nox_test::MakeTempFolder("pictures");
    }
    void SetUp() override {
        Home::SetUp();
        ASSERT_EQ(0u, plat::ResourceModule::Load(plat::FromUtf8(nox_test::ProgramFolder() + "/libPatchSetupStrings.so"),
                                                 &module_));
        plat::SetCurrentResourceModule(module_.get());
        SetOptions(ToolOptions{});
        nox_test::WriteHostFile(SettingsHost(), "[DEBUG]\r\nDebugLevel=3\r\n");
        SetMessageBoxHookForTests([this](QMessageBox& box) {
            boxes_.push_back({box.windowTitle(), box.text(), box.icon(), box.standardButtons()});
            Shot(&box, "box" + std::to_string(++shots_));
            return answer_;
        });
    }
    void TearDown() override {
        SetMessageBoxHookForTests(nullptr);
        plat::SetCurrentResourceModule(nullptr);
        Home::TearDown();
    }
    // The window's picture: saved, and more than a couple of colours in it.
    static void Shot(QWidget* window, const std::string& name) {
        window->show();
        QApplication::processEvents();
        const QImage image = window->grab().toImage();
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(QString::fromStdString(pictures_ + "/" + name + ".png"), "PNG"));
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 3u) << name << " is blank";
    }
    template <class T>
    static T* Control(QWidget* root, int id) {
        T* c = qobject_cast<T*>(wizard::FindControl(root, id));
        EXPECT_NE(nullptr, c) << id;
        return c;
    }
    static void SetText(QWidget* root, int id, const QString& text) { Control<QLineEdit>(root, id)->setText(text); }
    QString Text(UINT id) const { return QString::fromStdWString(plat::LoadResourceString(id)); }
    std::wstring Saved(const wchar_t* section, const wchar_t* key) const {
        return plat::GetPrivateProfileString(section, key, L"<none>", plat::FromUtf8(SettingsHost()));
    }
    std::unique_ptr<plat::ResourceModule> module_;
    std::vector<Box> boxes_;
    QMessageBox::StandardButton answer_ = QMessageBox::Ok;
    int shots_ = 0;
    static std::string pictures_;
};
std::string Dialogs::pictures_;

TEST_F(Dialogs, TheSettingsDialogShowsTheFileAndItsEnableRules) {
    nox_test::WriteHostFile(SettingsHost(), "[DownloadServer]\r\nServerType=1\r\nServerCount=0\r\n");
    CKROSettingDlg dialog;
    EXPECT_EQ(QStringLiteral("Mettre à jour le paramètre"), dialog.windowTitle());
    EXPECT_FALSE(dialog.windowIcon().isNull());
    EXPECT_TRUE(Control<QRadioButton>(&dialog, kIdStagingServer)->isChecked());
    EXPECT_EQ(QStringLiteral(""), Control<QLineEdit>(&dialog, kIdStagingName)->text());
    EXPECT_EQ(QStringLiteral("8015"), Control<QLineEdit>(&dialog, kIdStagingPort)->text());
    EXPECT_EQ(QLineEdit::Password, Control<QLineEdit>(&dialog, kIdProxyPassword)->echoMode());
    Shot(&dialog, "settings");

    const struct {
        bool maker, proxy, auth;
    } rows[] = {
        {true, false, false}, {true, true, false}, {true, true, true}, {false, true, true}, {false, false, false}};
    for (const auto& row : rows) {
        const std::string trace = std::to_string(row.maker) + std::to_string(row.proxy) + std::to_string(row.auth);
        QRadioButton* radio = Control<QRadioButton>(&dialog, row.maker ? kIdMakerServer : kIdStagingServer);
        QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(6, radio->height() / 2));
        EXPECT_TRUE(radio->isChecked()) << trace;
        // A click on a check box toggles it only while it is enabled: set through the model.
        Control<QCheckBox>(&dialog, kIdUseProxy)->setChecked(row.proxy);
        Control<QCheckBox>(&dialog, kIdProxyAuth)->setChecked(row.auth);
        dialog.ApplyEnableRules();
        auto enabled = [&](int id) { return wizard::FindControl(&dialog, id)->isEnabled(); };
        EXPECT_EQ(row.maker, enabled(kIdUseProxy)) << trace;
        for (int id : {kIdProxyServer, kIdProxyPort, kIdProxyAuth, kIdProxyServerLabel, kIdProxyPortLabel})
            EXPECT_EQ(row.maker && row.proxy, enabled(id)) << trace << " " << id;
        for (int id : {kIdProxyUser, kIdProxyPassword, kIdProxyUserLabel, kIdProxyPasswordLabel})
            EXPECT_EQ(row.maker && row.proxy && row.auth, enabled(id)) << trace << " " << id;
        for (int id : {kIdStagingName, kIdStagingPort, kIdStagingNameLabel, kIdStagingPortLabel})
            EXPECT_EQ(!row.maker, enabled(id)) << trace << " " << id;
        // A disabled check box keeps its mark.
        EXPECT_EQ(row.proxy, Control<QCheckBox>(&dialog, kIdUseProxy)->isChecked());
    }
}

TEST_F(Dialogs, TheChecksAndTheirTexts) {
    const struct {
        bool staging;
        const char* name;
        const char* port;
        bool proxy, auth;
        const char* user;
        UINT text;  // 0: valid
    } rows[] = {
        {true, "stage-1.example.com", "65534", false, false, "", 0},
        {true, "s", "8015", false, false, "", 0},
        {true, "s", "65535", false, false, "", 136},
        {true, "s", "0", false, false, "", 136},
        {true, "s", "080a", false, false, "", 136},
        {true, "s", "", false, false, "", 136},
        {true, "s", " 80", false, false, "", 136},
        {true, "s", "99999999999", false, false, "", 136},
        {true, "a/b", "80", false, false, "", 135},
        {true, "a:b", "80", false, false, "", 135},
        {true, "a%b", "80", false, false, "", 135},
        {true, "", "80", false, false, "", 135},
        {false, "proxy.example", "3128", true, false, "", 0},
        {false, "pro xy_1", "3128", true, true, "u", 0},
        {false, "p^x", "3128", true, false, "", 132},
        {false, "p", "65535", true, false, "", 133},
        {false, "p", "3128", true, true, "", 134},
        {false, "a/b", "x", false, false, "", 0},  // the proxy off: nothing is checked
    };
    CKROSettingDlg dialog;
    for (const auto& row : rows) {
        const std::string trace = std::string(row.name) + " " + row.port;
        boxes_.clear();
        Control<QRadioButton>(&dialog, row.staging ? kIdStagingServer : kIdMakerServer)->setChecked(true);
        Control<QCheckBox>(&dialog, kIdUseProxy)->setChecked(row.proxy);
        Control<QCheckBox>(&dialog, kIdProxyAuth)->setChecked(row.auth);
        SetText(&dialog, row.staging ? kIdStagingName : kIdProxyServer, QString::fromUtf8(row.name));
        SetText(&dialog, row.staging ? kIdStagingPort : kIdProxyPort, QString::fromUtf8(row.port));
        SetText(&dialog, kIdProxyUser, QString::fromUtf8(row.user));
        EXPECT_EQ(row.text == 0, dialog.ValidateSettings()) << trace;
        ASSERT_EQ(row.text == 0 ? 0u : 1u, boxes_.size()) << trace;
        if (row.text) {
            EXPECT_EQ(Text(row.text), boxes_[0].text) << trace;
            EXPECT_EQ(Text(153), boxes_[0].caption);
            EXPECT_EQ(QMessageBox::Critical, boxes_[0].icon);
        }
    }
}

TEST_F(Dialogs, UpdateSavesTheShownValues) {
    // The download server with the proxy off: a staging name with forbidden
    // characters is saved as it stands; the agent's file only with DOV.
    nox_test::WriteHostFile(AgentSettingsHost(), "[DownloadServer]\r\nServerType=0\r\n");
    plat::testing::ScopedServices services;
    services.backend.Add(L"ZQQorAppSvc");
    for (bool dov : {false, true}) {
        SCOPED_TRACE(dov);
        plat::RegKey key;
        if (dov) key = Install(updt::kProductDov);
        auto* dialog = new CKROSettingDlg;
        dialog->show();
        SetText(dialog, kIdStagingName, QStringLiteral("bad/name"));
        SetText(dialog, kIdStagingPort, QStringLiteral("70000"));
        // No update manager in this home: the road stops at its start (159).
        dialog->OnUpdate();
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(L"0", Saved(L"DownloadServer", L"ServerType"));
        EXPECT_EQ(L"1", Saved(L"DownloadServer", L"ServerCount"));
        EXPECT_EQ(L"bad/name", Saved(L"StagingServer#1", L"ServerName"));
        EXPECT_EQ(L"4464", Saved(L"StagingServer#1", L"ServerPort"));
        EXPECT_EQ(dov ? L"bad/name" : L"<none>",
                  plat::GetPrivateProfileString(L"StagingServer#1", L"ServerName", L"<none>",
                                                plat::FromUtf8(AgentSettingsHost())));
        UpdateWorker::Get().Join();
        for (int i = 0; i < 50 && !dialog->isVisible(); ++i) QTest::qWait(20);
        EXPECT_TRUE(dialog->isVisible()) << "the failed road shows the settings again";
        ASSERT_FALSE(boxes_.empty());
        EXPECT_EQ(Text(159), boxes_.back().text);
        delete dialog;
        if (dov) {
            std::wstring path;
            updt::GetProductKeyPath(updt::kProductDov, &path);
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
        }
    }
}

TEST_F(Dialogs, InContinuousModeAFailedCheckShowsTheDialogAgain) {
    nox_test::WriteHostFile(SettingsHost(),
                            "[DownloadServer]\r\nServerType=1\r\nServerCount=1\r\n"
                            "[StagingServer#1]\r\nServerName=a:b\r\nServerPort=80\r\n");
    CKROSettingDlg dialog;
    EXPECT_FALSE(dialog.isVisible());
    dialog.OnUpdate();  // as start-up does in continuous mode
    ASSERT_EQ(1u, boxes_.size());
    EXPECT_EQ(Text(135), boxes_[0].text);
    EXPECT_TRUE(dialog.isVisible());
    // Cancel ends it, and with it the program.
    bool finished = false;
    QObject::connect(&dialog, &QDialog::finished, [&] { finished = true; });
    QTest::mouseClick(Control<QPushButton>(&dialog, kIdCancel), Qt::LeftButton);
    EXPECT_TRUE(finished);
}

TEST_F(Dialogs, TheProgressDialogFollowsItsMessages) {
    RecordingPower power;
    plat::IPowerControl* previous = plat::SetPower(&power);
    const struct {
        bool restartFlag, rebootSwitch;
        QMessageBox::StandardButton answer;
        UINT text;
        size_t restarts;
    } endings[] = {
        {false, false, QMessageBox::Ok, 144, 0},
        {true, false, QMessageBox::No, 145, 0},
        {false, true, QMessageBox::Yes, 145, 1},
        {true, false, QMessageBox::Yes, 145, 1},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.text);
        ToolOptions options;
        options.rebootRequested = e.rebootSwitch;
        SetOptions(options);
        boxes_.clear();
        power.requests.clear();
        answer_ = e.answer;
        CKROSettingDlg settings;
        bool finished = false;
        QObject::connect(&settings, &QDialog::finished, [&] { finished = true; });
        auto* progress = new CKROUtilityDlg(&settings);
        EXPECT_EQ(QStringLiteral("Processus de mise à jour"), progress->windowTitle());
        EXPECT_FALSE(progress->windowFlags() & Qt::WindowCloseButtonHint);
        progress->show();
        QCoreApplication::postEvent(progress, new UpdateProgressEvent(kProgressValue, 25));
        QApplication::processEvents();
        EXPECT_EQ(25, progress->Progress());
        QCoreApplication::postEvent(progress, new UpdateProgressEvent(kProgressInstalling, 0));
        QApplication::processEvents();
        EXPECT_EQ(50, progress->Progress());
        EXPECT_EQ(Text(139), progress->StatusText());
        Shot(progress, "progress");
        QCoreApplication::postEvent(progress, new UpdateProgressEvent(kProgressValue, 100));
        QApplication::processEvents();
        EXPECT_EQ(Text(140), progress->StatusText());
        QCoreApplication::postEvent(progress, new UpdateProgressEvent(kProgressFinished, e.restartFlag ? 1 : 0));
        QApplication::processEvents();
        ASSERT_EQ(1u, boxes_.size());
        EXPECT_EQ(Text(e.text), boxes_[0].text);
        EXPECT_EQ(QMessageBox::Information, boxes_[0].icon);
        EXPECT_EQ(e.text == 145 ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::StandardButtons(QMessageBox::Ok),
                  boxes_[0].buttons);
        EXPECT_EQ(e.restarts, power.requests.size());
        if (!power.requests.empty()) {
            EXPECT_EQ(static_cast<UINT>(EWX_REBOOT | EWX_FORCEIFHUNG), power.requests[0]);
        }
        EXPECT_TRUE(finished) << "the settings dialog ends the program";
    }
    plat::SetPower(previous);
}

TEST_F(Dialogs, AFailureShowsTheSettingsAgainAndANoticeReleasesItsSender) {
    CKROSettingDlg settings;
    QPointer<CKROUtilityDlg> progress = new CKROUtilityDlg(&settings);
    progress->show();
    // A notice sent from another thread waits for its box.
    DialogSink sink(progress);
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        sink.Send(L"Fail one\r\n\r\n");
        returned = true;
    });
    for (int i = 0; i < 200 && boxes_.empty(); ++i) QTest::qWait(10);
    sender.join();
    EXPECT_TRUE(returned);
    ASSERT_EQ(1u, boxes_.size());
    EXPECT_EQ(QStringLiteral("Fail one\r\n\r\n"), boxes_[0].text);
    EXPECT_EQ(QMessageBox::Information, boxes_[0].icon);

    QCoreApplication::postEvent(progress, new UpdateProgressEvent(kProgressFailed, kTextExchangeFailed));
    QApplication::processEvents();
    ASSERT_EQ(2u, boxes_.size());
    EXPECT_EQ(Text(137), boxes_[1].text);
    EXPECT_EQ(QMessageBox::Critical, boxes_[1].icon);
    EXPECT_TRUE(settings.isVisible());
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(progress.isNull()) << "the progress dialog is gone";

    // A notice that its dialog never shows releases its sender all the same.
    auto* other = new CKROUtilityDlg(&settings);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> shown = done->get_future();
    QCoreApplication::postEvent(other, new UpdateProgressEvent(L"never shown", std::move(done)));
    delete other;
    EXPECT_EQ(std::future_status::ready, shown.wait_for(std::chrono::seconds(0)));
    sink.Detach();
    sink.Send(L"no dialog: returns at once");
}

// Neither Escape nor a close request ends the progress dialog while its
// road runs; the road's result does, with its box and the restart question.
TEST_F(Dialogs, EscapeAndTheCloseBoxLeaveTheRoadToItsResult) {
    RecordingPower power;
    plat::IPowerControl* previous = plat::SetPower(&power);
    const struct {
        bool escape;
        bool restartFlag;
        UINT text;
    } rows[] = {{true, false, 144}, {false, false, 144}, {true, true, 145}, {false, true, 145}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.escape ? "Escape" : "close") + (row.restartFlag ? ", restart" : ""));
        boxes_.clear();
        answer_ = QMessageBox::No;
        CKROSettingDlg settings;
        bool finished = false;
        QObject::connect(&settings, &QDialog::finished, [&] { finished = true; });
        QPointer<CKROUtilityDlg> progress = new CKROUtilityDlg(&settings);
        progress->show();
        QApplication::processEvents();
        if (row.escape) {
            QTest::keyClick(progress.data(), Qt::Key_Escape);
        } else {
            EXPECT_FALSE(progress->close());
        }
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_FALSE(progress.isNull()) << "the dialog is still there";
        EXPECT_TRUE(progress->isVisible());
        EXPECT_FALSE(finished);
        EXPECT_TRUE(boxes_.empty());
        QCoreApplication::postEvent(progress, new UpdateProgressEvent(kProgressFinished, row.restartFlag ? 1 : 0));
        QApplication::processEvents();
        ASSERT_EQ(1u, boxes_.size());
        EXPECT_EQ(Text(row.text), boxes_[0].text);
        EXPECT_TRUE(finished) << "the result ends the program";
        EXPECT_TRUE(power.requests.empty());
    }
    plat::SetPower(previous);
}

// A road that ends without its result (its worker thrown out of it, or back
// without a word) still ends with one: the failure box, the settings again.
TEST_F(Dialogs, AWorkerThatEndsWithoutAResultGivesTheFailure) {
    const struct {
        bool installing, throws;
        UINT text;
    } rows[] = {{false, false, kTextExchangeFailed},
                {true, false, kTextInstallFailed},
                {false, true, kTextExchangeFailed},
                {true, true, kTextInstallFailed}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.text) + (row.throws ? " thrown" : " returned"));
        boxes_.clear();
        SetRoadForTests([row](const UpdateSettings&, bool, IProgressSink& sink) -> int {
            sink.Post(kProgressValue, 25);
            if (row.installing) sink.Post(kProgressInstalling, 0);
            if (row.throws) throw std::runtime_error("worker ended");
            return 0;
        });
        CKROSettingDlg settings;
        settings.show();
        settings.hide();
        QPointer<CKROUtilityDlg> progress = new CKROUtilityDlg(&settings);
        progress->show();
        progress->StartUpdate(UpdateSettings{});
        UpdateWorker::Get().Join();
        for (int i = 0; i < 200 && boxes_.empty(); ++i) QTest::qWait(10);
        ASSERT_EQ(1u, boxes_.size());
        EXPECT_EQ(Text(row.text), boxes_[0].text);
        EXPECT_EQ(QMessageBox::Critical, boxes_[0].icon);
        EXPECT_TRUE(settings.isVisible());
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(progress.isNull());
        EXPECT_NE(std::string::npos, Log().find("The update thread ended without a result.")) << Log();
        SetRoadForTests(nullptr);
    }
}

TEST_F(Dialogs, TheProgramEndsAfterTheEndPhase) {
    plat::testing::ScopedServices services;
    services.backend.Add(L"ZQQorAppSvc", {.waitHint = 30000, .pendingMs = 20000, .growEveryMs = 1000});
    // Each wait of the service start takes real time.
    patchsetup_test::PacedClock slow(services.clock, 20);
    plat::IWaitClock* previous = plat::SetWaitClock(&slow);
    ToolOptions options;
    options.continuous = true;
    SetOptions(options);
    // Continuous mode with nothing pending: the road ends with kind 2, whose
    // box ends the settings dialog while the worker starts the service.
    RunUtility(true);
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("[2]:  Continuous mode...\r\n")) << log;
    EXPECT_NE(std::string::npos, log.find("[2]:  start VANTOR service after patch install\r\n"))
        << "the end phase was done before the program's end: " << log;
    ASSERT_EQ(1u, boxes_.size());
    EXPECT_EQ(Text(144), boxes_[0].text);
    plat::SetWaitClock(previous);
}

// Started with no arguments (or with /LanguageID, which changes nothing
// shown) the program shows the settings dialog; Cancel ends it.
TEST_F(Dialogs, WithoutArgumentsTheProgramShowsTheSettingsDialog) {
    for (const std::vector<std::wstring>& words : {std::vector<std::wstring>{}, {L"/LanguageID=1036"}}) {
        QString title;
        bool visible = false;
        QTimer::singleShot(50, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<CKROSettingDlg*>(w);
                if (!dialog || !dialog->isVisible()) continue;
                visible = true;
                title = dialog->windowTitle();
                QTest::mouseClick(Control<QPushButton>(dialog, kIdCancel), Qt::LeftButton);
            }
        });
        EXPECT_EQ(0, RunPatchSetupTool(words, plat::FromUtf8(nox_test::ProgramFolder() + "/")));
        EXPECT_TRUE(visible);
        EXPECT_EQ(QStringLiteral("Mettre à jour le paramètre"), title);
        EXPECT_FALSE(Options().continuous);
    }
}

}  // namespace
