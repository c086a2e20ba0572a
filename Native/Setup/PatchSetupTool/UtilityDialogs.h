// The update utility's two windows on Qt Widgets, laid out in code with the
// controls numbered as in their templates: the settings dialog (the main
// window: download server, proxy, staging server, Update and Cancel) and the
// progress dialog, which the worker thread drives through posted
// WM_UPDATE_PROGRESS events.
#pragma once

#include <QDialog>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "UpdateRoad.h"
#include "UpdateSettings.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QRadioButton;

namespace patchsetup {

// WM_USER + 100, as the worker posts it.
inline constexpr int WM_UPDATE_PROGRESS = 1124;

// Control ids.
enum ControlId : int {
    kIdProgressBar = 1000,
    kIdCancel = 1003,
    kIdMakerServer = 1006,
    kIdStagingServer = 1007,
    kIdUseProxy = 1008,
    kIdProxyServer = 1011,
    kIdProxyPort = 1012,
    kIdProxyAuth = 1013,
    kIdProxyUser = 1014,
    kIdProxyPassword = 1015,
    kIdStagingName = 1016,
    kIdStagingPort = 1018,
    kIdUpdate = 1019,
    kIdProxyServerLabel = 1020,
    kIdProxyPortLabel = 1021,
    kIdProxyUserLabel = 1022,
    kIdProxyPasswordLabel = 1023,
    kIdStagingNameLabel = 1024,
    kIdStagingPortLabel = 1025,
    kIdStatusText = 1026,
};

// Message boxes of the utility (caption string 153). A test hook, when set,
// gets each box instead of its modal run and answers for the user.
using MessageBoxHook = std::function<QMessageBox::StandardButton(QMessageBox& box)>;
void SetMessageBoxHookForTests(MessageBoxHook hook);
QMessageBox::StandardButton UtilityMessageBox(QWidget* parent, const std::wstring& text, QMessageBox::Icon icon,
                                              QMessageBox::StandardButtons buttons = QMessageBox::Ok);

bool IsValidServerName(const std::wstring& text);
bool IsValidPort(const std::wstring& text);

// One progress message of the worker. A kind 5 message carries its text and
// the promise its sender waits on, kept when the message is dropped.
class UpdateProgressEvent : public QEvent {
public:
    UpdateProgressEvent(int kind, uintptr_t value)
        : QEvent(static_cast<QEvent::Type>(WM_UPDATE_PROGRESS)), kind_(kind), value_(value) {}
    UpdateProgressEvent(std::wstring text, std::shared_ptr<std::promise<void>> done)
        : QEvent(static_cast<QEvent::Type>(WM_UPDATE_PROGRESS)),
          kind_(kProgressNotice),
          text_(std::move(text)),
          done_(std::move(done)) {}
    ~UpdateProgressEvent() override { Release(); }
    int Kind() const { return kind_; }
    uintptr_t Value() const { return value_; }
    const std::wstring& Text() const { return text_; }
    void Release() {
        if (done_) done_->set_value();
        done_.reset();
    }

private:
    int kind_;
    uintptr_t value_ = 0;
    std::wstring text_;
    std::shared_ptr<std::promise<void>> done_;
};

class CKROUtilityDlg;

// The worker's way to the progress dialog; the dialog detaches it when it goes.
class DialogSink : public IProgressSink {
public:
    explicit DialogSink(CKROUtilityDlg* dialog) : dialog_(dialog) {}
    void Post(int kind, uintptr_t value) override;
    void Send(const std::wstring& text) override;
    void Detach();
    // A road that ended without its result (kind 2 or 3) gets one: kind 3
    // with 142 once the installation had begun, else with 137.
    void EnsureResult();

private:
    std::mutex lock_;
    CKROUtilityDlg* dialog_;
    bool installing_ = false;
    bool ended_ = false;
};

// The road a worker runs (UpdateThreadProc); tests give their own.
using RoadFunction = std::function<int(const UpdateSettings&, bool continuous, IProgressSink&)>;
void SetRoadForTests(RoadFunction road);

// The update runs, one at a time: a new one starts only after the previous
// worker has ended, and the program waits for the last one before it ends.
class UpdateWorker {
public:
    static UpdateWorker& Get();
    void Start(std::shared_ptr<DialogSink> sink, const UpdateSettings& settings, bool continuous);
    void Join();

private:
    std::mutex lock_;
    std::thread thread_;
};

class CKROSettingDlg : public QDialog {
    Q_OBJECT
public:
    explicit CKROSettingDlg(QWidget* parent = nullptr);
    // Reads the settings file and shows it (OnInitDialog).
    void InitDialog();
    // The Update button's action: check, save, hide, start the update.
    void OnUpdate();
    bool ValidateSettings();
    UpdateSettings ShownSettings() const;
    void ApplyEnableRules();

private:
    QRadioButton* maker_;
    QRadioButton* staging_;
    QCheckBox* useProxy_;
    QCheckBox* proxyAuth_;
    QLineEdit* proxyServer_;
    QLineEdit* proxyPort_;
    QLineEdit* proxyUser_;
    QLineEdit* proxyPassword_;
    bool passwordUnread_ = false;  // the stored proxy password could not be deciphered
    QLineEdit* stagingName_;
    QLineEdit* stagingPort_;
    std::wstring settingsFile_, agentSettingsFile_;
};

class CKROUtilityDlg : public QDialog {
    Q_OBJECT
public:
    explicit CKROUtilityDlg(CKROSettingDlg* owner);
    ~CKROUtilityDlg() override;
    // Copies the settings, shows progress 5 and text 138 and starts the worker.
    void StartUpdate(const UpdateSettings& settings);
    int Progress() const;
    QString StatusText() const;

protected:
    void customEvent(QEvent* event) override;
    // Neither Escape nor a close request ends the dialog while its road
    // runs: the road's result (kind 2 or 3) does.
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

private:
    void OnProgress(UpdateProgressEvent* event);
    CKROSettingDlg* owner_;
    QLabel* status_;
    QProgressBar* progress_;
    UpdateSettings settings_;
    std::shared_ptr<DialogSink> sink_;
};

// Creates the settings dialog and runs it: modally, or hidden with its
// Update action at once in continuous mode; returns when it is gone and the
// last worker has ended.
void RunUtility(bool continuous);

}  // namespace patchsetup
