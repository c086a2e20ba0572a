#include "UtilityDialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include "Power.h"
#include "ProductService.h"
#include "ResourceModule.h"
#include "ToolOptions.h"
#include "UpdateToolsBase.h"
#include "WizardControls.h"

namespace patchsetup {
namespace {

using wizard::SetControlId;
using wizard::ToQ;

std::mutex g_hookLock;
MessageBoxHook g_hook;
RoadFunction g_road;

// Dialog units of the templates' font in pixels.
QRect Dlu(int x, int y, int w, int h) { return QRect(x * 3 / 2, y * 13 / 8, w * 3 / 2, h * 13 / 8); }

template <class T>
T* Place(QWidget* parent, int id, const QRect& rect, const QString& text = QString()) {
    T* control = new T(parent);
    if constexpr (!std::is_same_v<T, QLineEdit> && !std::is_same_v<T, QProgressBar> && !std::is_same_v<T, QGroupBox>)
        control->setText(text);
    control->setGeometry(rect);
    if (id) SetControlId(control, id);
    return control;
}

QString Text(UINT id) { return wizard::LoadText(id); }

void SetIcons(QWidget* window) {
    const QPixmap icon = wizard::LoadIconPicture(128);
    if (!icon.isNull()) window->setWindowIcon(QIcon(icon));
}

std::wstring PortText(uint16_t port) { return port == 0 ? std::wstring() : std::to_wstring(port); }

// The decimal number at the start of the text, kept in 16 bits; 0 when empty.
uint16_t PortValue(const QString& text) {
    return static_cast<uint16_t>(updt::LeadingNumber(text.toStdWString(), false));
}

}  // namespace

void SetMessageBoxHookForTests(MessageBoxHook hook) {
    std::lock_guard<std::mutex> g(g_hookLock);
    g_hook = std::move(hook);
}

QMessageBox::StandardButton UtilityMessageBox(QWidget* parent, const std::wstring& text, QMessageBox::Icon icon,
                                              QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, Text(kTextCaption), ToQ(text), buttons, parent);
    MessageBoxHook hook;
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        hook = g_hook;
    }
    if (hook) return hook(box);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    return clicked ? box.standardButton(clicked) : QMessageBox::NoButton;
}

bool IsValidServerName(const std::wstring& text) {
    if (text.empty()) return false;
    static const std::wstring forbidden = L"^`~!@#$&*()=+[]{}\\|;:'\",<>/?%";
    return text.find_first_of(forbidden) == std::wstring::npos;
}

bool IsValidPort(const std::wstring& text) {
    if (text.empty()) return false;
    int64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + (c - L'0');
        if (value > 0x7FFFFFFF) return false;
    }
    return value >= 1 && value <= 65534;
}

void DialogSink::Post(int kind, uintptr_t value) {
    std::lock_guard<std::mutex> g(lock_);
    if (kind == kProgressInstalling) installing_ = true;
    if (kind == kProgressFinished || kind == kProgressFailed) ended_ = true;
    if (dialog_) QCoreApplication::postEvent(dialog_, new UpdateProgressEvent(kind, value));
}

void DialogSink::EnsureResult() {
    bool installing = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (ended_) return;
        installing = installing_;
    }
    updt::WriteLog(updt::kLogError, L"The update thread ended without a result.");
    Post(kProgressFailed, installing ? kTextInstallFailed : kTextExchangeFailed);
}

void DialogSink::Send(const std::wstring& text) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> shown = done->get_future();
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!dialog_) return;
        // A message dropped with its dialog releases the sender all the same.
        QCoreApplication::postEvent(dialog_, new UpdateProgressEvent(text, std::move(done)));
    }
    shown.wait();
}

void DialogSink::Detach() {
    std::lock_guard<std::mutex> g(lock_);
    dialog_ = nullptr;
}

UpdateWorker& UpdateWorker::Get() {
    static UpdateWorker worker;
    return worker;
}

void UpdateWorker::Start(std::shared_ptr<DialogSink> sink, const UpdateSettings& settings, bool continuous) {
    std::lock_guard<std::mutex> g(lock_);
    // The previous run's end phase (the update manager ended, the service
    // started) finishes before a new run stops them again.
    if (thread_.joinable()) thread_.join();
    RoadFunction road;
    {
        std::lock_guard<std::mutex> h(g_hookLock);
        road = g_road;
    }
    if (!road) road = UpdateThreadProc;
    thread_ = std::thread([sink, settings, continuous, road] {
        try {
            (void)road(settings, continuous, *sink);
        } catch (...) {
        }
        sink->EnsureResult();
    });
}

void SetRoadForTests(RoadFunction road) {
    std::lock_guard<std::mutex> g(g_hookLock);
    g_road = std::move(road);
}

void UpdateWorker::Join() {
    std::lock_guard<std::mutex> g(lock_);
    if (thread_.joinable()) thread_.join();
}

CKROSettingDlg::CKROSettingDlg(QWidget* parent) : QDialog(parent) {
    settingsFile_ = SettingsFilePath();
    agentSettingsFile_ = AgentSettingsFilePath();
    setWindowTitle(QStringLiteral("Mettre à jour le paramètre"));
    setFixedSize(Dlu(0, 0, 350, 195).size());
    SetIcons(this);
    Place<QLabel>(this, 0, Dlu(7, 7, 200, 8), QStringLiteral("Serveur de téléchargement"));
    maker_ = Place<QRadioButton>(this, kIdMakerServer, Dlu(14, 19, 200, 10), QStringLiteral("Serveur ZQ"));
    auto* proxyBox = Place<QGroupBox>(this, 0, Dlu(14, 31, 329, 78));
    useProxy_ = Place<QCheckBox>(this, kIdUseProxy, Dlu(21, 37, 150, 10), QStringLiteral("Activer le proxy"));
    Place<QLabel>(this, kIdProxyServerLabel, Dlu(28, 53, 58, 8), QStringLiteral("Serveur proxy"));
    proxyServer_ = Place<QLineEdit>(this, kIdProxyServer, Dlu(90, 51, 150, 12));
    Place<QLabel>(this, kIdProxyPortLabel, Dlu(250, 53, 22, 8), QStringLiteral("Port"));
    proxyPort_ = Place<QLineEdit>(this, kIdProxyPort, Dlu(275, 51, 55, 12));
    proxyAuth_ =
        Place<QCheckBox>(this, kIdProxyAuth, Dlu(28, 68, 200, 10), QStringLiteral("Authentifier le serveur proxy"));
    Place<QLabel>(this, kIdProxyUserLabel, Dlu(35, 85, 70, 8), QStringLiteral("Nom d'utilisateur"));
    proxyUser_ = Place<QLineEdit>(this, kIdProxyUser, Dlu(106, 83, 80, 12));
    Place<QLabel>(this, kIdProxyPasswordLabel, Dlu(192, 85, 60, 8), QStringLiteral("Mot de passe"));
    proxyPassword_ = Place<QLineEdit>(this, kIdProxyPassword, Dlu(254, 83, 76, 12));
    proxyPassword_->setEchoMode(QLineEdit::Password);
    staging_ = Place<QRadioButton>(this, kIdStagingServer, Dlu(14, 114, 250, 10),
                                   QStringLiteral("Serveur de stockage intermédiaire"));
    auto* stagingBox = Place<QGroupBox>(this, 0, Dlu(14, 126, 329, 30));
    Place<QLabel>(this, kIdStagingNameLabel, Dlu(21, 138, 40, 8), QStringLiteral("Serveur"));
    stagingName_ = Place<QLineEdit>(this, kIdStagingName, Dlu(65, 136, 175, 12));
    Place<QLabel>(this, kIdStagingPortLabel, Dlu(250, 138, 22, 8), QStringLiteral("Port"));
    stagingPort_ = Place<QLineEdit>(this, kIdStagingPort, Dlu(275, 136, 55, 12));
    proxyBox->lower();
    stagingBox->lower();
    auto* update = Place<QPushButton>(this, kIdUpdate, Dlu(228, 172, 60, 14), QStringLiteral("Mettre à jour"));
    auto* cancel = Place<QPushButton>(this, kIdCancel, Dlu(292, 172, 50, 14), QStringLiteral("Annuler"));
    update->setDefault(true);
    connect(update, &QPushButton::clicked, this, [this] { OnUpdate(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(maker_), static_cast<QAbstractButton*>(staging_),
                               static_cast<QAbstractButton*>(useProxy_), static_cast<QAbstractButton*>(proxyAuth_)})
        connect(b, &QAbstractButton::clicked, this, [this] { ApplyEnableRules(); });
    InitDialog();
}

void CKROSettingDlg::InitDialog() {
    UpdateSettings settings;
    (void)ReadUpdateSettings(settingsFile_, &settings);
    (settings.serverType == 1 ? staging_ : maker_)->setChecked(true);
    useProxy_->setChecked(settings.useProxy);
    proxyAuth_->setChecked(settings.proxyRequireAuth);
    proxyServer_->setText(ToQ(settings.proxyServer));
    proxyPort_->setText(ToQ(PortText(settings.proxyPort)));
    proxyUser_->setText(ToQ(settings.proxyUserName));
    proxyPassword_->setText(ToQ(settings.proxyPassword.str()));
    passwordUnread_ = settings.proxyPasswordUnread;
    const StagingServer first = settings.stagingServers.empty() ? StagingServer{} : settings.stagingServers[0];
    stagingName_->setText(ToQ(first.serverName));
    const std::wstring port = PortText(first.serverPort);
    stagingPort_->setText(port.empty() ? QStringLiteral("8015") : ToQ(port));
    ApplyEnableRules();
}

void CKROSettingDlg::ApplyEnableRules() {
    const bool maker = maker_->isChecked();
    const bool proxy = maker && useProxy_->isChecked();
    const bool auth = proxy && proxyAuth_->isChecked();
    useProxy_->setEnabled(maker);
    for (int id : {kIdProxyServer, kIdProxyPort, kIdProxyAuth, kIdProxyServerLabel, kIdProxyPortLabel})
        wizard::FindControl(this, id)->setEnabled(proxy);
    for (int id : {kIdProxyUser, kIdProxyPassword, kIdProxyUserLabel, kIdProxyPasswordLabel})
        wizard::FindControl(this, id)->setEnabled(auth);
    for (int id : {kIdStagingName, kIdStagingPort, kIdStagingNameLabel, kIdStagingPortLabel})
        wizard::FindControl(this, id)->setEnabled(!maker);
}

UpdateSettings CKROSettingDlg::ShownSettings() const {
    UpdateSettings settings;
    settings.serverType = staging_->isChecked() ? 1 : 0;
    settings.useProxy = useProxy_->isChecked();
    settings.proxyServer = proxyServer_->text().toStdWString();
    settings.proxyPort = PortValue(proxyPort_->text());
    settings.proxyRequireAuth = proxyAuth_->isChecked();
    settings.proxyUserName = proxyUser_->text().toStdWString();
    std::wstring password = proxyPassword_->text().toStdWString();
    settings.proxyPassword.Assign(password.c_str());
    plat::WipeSecret(password);
    // A stored password that could not be read stays stored until one is typed.
    settings.proxyPasswordUnread = passwordUnread_ && settings.proxyPassword.empty();
    const std::wstring name = stagingName_->text().toStdWString();
    if (!name.empty()) settings.stagingServers.push_back({name, PortValue(stagingPort_->text())});
    return settings;
}

bool CKROSettingDlg::ValidateSettings() {
    UINT failure = 0;
    if (staging_->isChecked()) {
        if (!IsValidServerName(stagingName_->text().toStdWString())) {
            failure = kTextStagingName;
        } else if (!IsValidPort(stagingPort_->text().toStdWString())) {
            failure = kTextStagingPort;
        }
    } else if (useProxy_->isChecked()) {
        if (!IsValidServerName(proxyServer_->text().toStdWString())) {
            failure = kTextProxyName;
        } else if (!IsValidPort(proxyPort_->text().toStdWString())) {
            failure = kTextProxyPort;
        } else if (proxyAuth_->isChecked() && proxyUser_->text().isEmpty()) {
            failure = kTextProxyUser;
        }
    }
    if (failure == 0) return true;
    (void)UtilityMessageBox(this, plat::LoadResourceString(failure), QMessageBox::Critical);
    return false;
}

void CKROSettingDlg::OnUpdate() {
    const UpdateSettings settings = ShownSettings();
    if (!ValidateSettings()) {
        // Started hidden (continuous mode), the dialog is shown so that the
        // user can mend the values or cancel: no hidden process is left.
        if (!isVisible()) show();
        return;
    }
    (void)WriteUpdateSettings(settingsFile_, settings);
    if (updt::IsProductInstalled(updt::kProductDov)) (void)WriteUpdateSettings(agentSettingsFile_, settings);
    hide();
    auto* progress = new CKROUtilityDlg(this);
    progress->show();
    progress->StartUpdate(settings);
}

CKROUtilityDlg::CKROUtilityDlg(CKROSettingDlg* owner) : QDialog(owner), owner_(owner) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(QStringLiteral("Processus de mise à jour"));
    setFixedSize(Dlu(0, 0, 506, 91).size());
    SetIcons(this);
    Place<QLabel>(this, 0, Dlu(14, 20, 100, 8), QStringLiteral("Processus de mise à jour :"));
    status_ = Place<QLabel>(this, kIdStatusText, Dlu(118, 20, 375, 8));
    progress_ = Place<QProgressBar>(this, kIdProgressBar, Dlu(14, 44, 478, 14));
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    sink_ = std::make_shared<DialogSink>(this);
}

CKROUtilityDlg::~CKROUtilityDlg() { sink_->Detach(); }

void CKROUtilityDlg::reject() { updt::WriteLog(updt::kLogInfo, L"The update goes on until its end."); }

void CKROUtilityDlg::closeEvent(QCloseEvent* event) {
    event->ignore();
    reject();
}

int CKROUtilityDlg::Progress() const { return progress_->value(); }
QString CKROUtilityDlg::StatusText() const { return status_->text(); }

void CKROUtilityDlg::StartUpdate(const UpdateSettings& settings) {
    settings_ = settings;
    progress_->setValue(5);
    status_->setText(Text(kTextDownloading));
    UpdateWorker::Get().Start(sink_, settings_, Options().continuous);
}

void CKROUtilityDlg::customEvent(QEvent* event) {
    if (event->type() == static_cast<QEvent::Type>(WM_UPDATE_PROGRESS)) {
        OnProgress(static_cast<UpdateProgressEvent*>(event));
        return;
    }
    QDialog::customEvent(event);
}

void CKROUtilityDlg::OnProgress(UpdateProgressEvent* event) {
    switch (event->Kind()) {
        case kProgressInstalling:
            progress_->setValue(50);
            status_->setText(Text(kTextInstalling));
            break;
        case kProgressFinished: {
            progress_->setValue(100);
            status_->setText(Text(kTextUpdateDone));
            if (event->Value() != 0 || Options().rebootRequested) {
                const auto answer = UtilityMessageBox(this, plat::LoadResourceString(kTextRestartQuestion),
                                                      QMessageBox::Information, QMessageBox::Yes | QMessageBox::No);
                if (answer == QMessageBox::Yes) {
                    const DWORD rc = updt::EnableShutdownPrivilege();
                    if (rc != 0) {
                        updt::WriteLog(updt::kLogError, L"Fail to enable the shutdown privilege, ec=%d",
                                       static_cast<int>(rc));
                    } else if (!ExitWindowsEx(EWX_REBOOT | EWX_FORCEIFHUNG, 0)) {
                        updt::WriteLog(updt::kLogError, L"Fail to restart the system, ec=%d",
                                       static_cast<int>(GetLastError()));
                    }
                }
            } else {
                (void)UtilityMessageBox(this, plat::LoadResourceString(kTextFinalBox), QMessageBox::Information);
            }
            // The settings dialog's end ends the program (after the worker).
            owner_->done(QDialog::Accepted);
            break;
        }
        case kProgressFailed:
            (void)UtilityMessageBox(this, plat::LoadResourceString(static_cast<UINT>(event->Value())),
                                    QMessageBox::Critical);
            owner_->show();
            hide();
            deleteLater();
            break;
        case kProgressValue:
            progress_->setValue(static_cast<int>(event->Value()));
            if (event->Value() == 100) status_->setText(Text(kTextUpdateDone));
            break;
        case kProgressNotice:
            (void)UtilityMessageBox(this, event->Text(), QMessageBox::Information);
            event->Release();
            break;
        default:
            break;
    }
}

void RunUtility(bool continuous) {
    CKROSettingDlg dialog;
    // The dialog's own loop: its end (Cancel, or the end of an update) ends
    // the program, while hiding it during an update does not.
    QEventLoop loop;
    QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    if (continuous) {
        updt::WriteLog(updt::kLogInfo, L"Continuous mode...");
        dialog.OnUpdate();
    } else {
        dialog.show();
    }
    loop.exec();
    // The program ends only after the last run's end phase.
    UpdateWorker::Get().Join();
}

}  // namespace patchsetup
