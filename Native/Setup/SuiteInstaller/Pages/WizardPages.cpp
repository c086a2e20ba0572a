#include "Pages/WizardPages.h"

#include <QFontMetrics>
#include <QMetaObject>

#include "App/MessageBox.h"
#include "Ini.h"
#include "ResourceModule.h"
#include "Utility/Localization.h"
#include "Utility/SetupLog.h"

using namespace wizard;

namespace {

// The place of a page in the sheet, as its controls are laid out.
constexpr int kPageWidth = 469;
constexpr int kPageHeight = 239;

constexpr int kLicenseText = 1124;
constexpr int kAcceptButton = 1123;
constexpr int kDeclineButton = 1133;
constexpr int kProgressBar = 1127;
constexpr int kStatusText = 1128;
constexpr int kProgressCaption = 1131;
constexpr int kInstruction = 1160;
constexpr int kHeadline = 1126;
constexpr int kTextBeforeLink = 1129;
constexpr int kLogLink = 1125;
constexpr int kTextAfterLink = 1131;
constexpr int kFailureReason = 1130;
constexpr int kPicture = 1132;

constexpr UINT kMbYesNo = 0x4;
constexpr UINT kMbIconQuestion = 0x20;
constexpr int kIdYes = 6;

constexpr size_t kMaxInfValue = 260;

QLabel* Label(QWidget* page, int id, const QRect& place, const QString& text) {
    auto* label = new QLabel(text, page);
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(place);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    SetControlId(label, id);
    return label;
}

void SetButtonText(CNavigatePropertySheet* sheet, int id, UINT string, const char* fallback) {
    if (QPushButton* b = sheet ? sheet->Button(id) : nullptr)
        b->setText(LoadText(string, QString::fromLatin1(fallback)));
}

void EnableButton(CNavigatePropertySheet* sheet, int id, bool on) {
    if (QPushButton* b = sheet ? sheet->Button(id) : nullptr) b->setEnabled(on);
}

SheetProfile InstallerProfile() {
    SheetProfile profile = SuiteInstallerProfile();
    profile.ask = [](const std::wstring& text, const std::wstring& caption, UINT type) {
        return InstallerMessageBox(text, caption, type);
    };
    return profile;
}

std::wstring InfValue(const CPatchInstApp& app, const std::wstring& key, const std::wstring& fallback) {
    std::wstring value = plat::GetPrivateProfileString(app.m_strLangId, key, fallback, app.m_strInfPath);
    if (value.size() > kMaxInfValue) value.resize(kMaxInfValue);
    return value;
}

}  // namespace

std::wstring GetWebSiteLink(const CPatchInstApp& app) {
    return InfValue(app, L"WebSiteLink", L"https://www.zqlumeno.com/products/corvane");
}

std::wstring GetReadMeFile(const CPatchInstApp& app) {
    return InfValue(app, app.GetProductCode() + L"_ReadMeFile", L"");
}

CPageLicense::CPageLicense(CPatchInstApp& app)
    : CSetupPage(102),
      app_(app),
      text_(new CLicenseRichEditCtrl(this)),
      accept_(new QRadioButton(LoadText(314, QStringLiteral("I &accept the terms of the licence agreement")), this)),
      decline_(new QRadioButton(LoadText(315, QStringLiteral("I &do not accept the terms of the licence agreement")),
                                this)) {
    m_nStepTextId = 301;
    text_->setGeometry(0, 0, kPageWidth, kPageHeight - 58);
    SetControlId(text_, kLicenseText);
    for (QRadioButton* b : {accept_, decline_}) b->setAutoExclusive(false);
    accept_->setGeometry(0, kPageHeight - 50, kPageWidth, 22);
    decline_->setGeometry(0, kPageHeight - 26, kPageWidth, 22);
    SetControlId(accept_, kAcceptButton);
    SetControlId(decline_, kDeclineButton);
    connect(accept_, &QRadioButton::clicked, this, &CPageLicense::OnAccept);
    connect(decline_, &QRadioButton::clicked, this, &CPageLicense::OnDecline);
    connect(text_, &CLicenseRichEditCtrl::command, this, &CPageLicense::OnCommand);
}

bool CPageLicense::OnInitDialog() {
    CSetupPage::OnInitDialog();
    SetButtonText(Sheet(), kIdCancel, 354, "Cancel");
    SetButtonText(Sheet(), kIdBack, 356, "< &Back");
    EnableButton(Sheet(), kIdBack, false);
    const std::wstring path = app_.m_strWorkDir + L"\\" + app_.m_strLangId + L"\\license.txt";
    // The agreement only shows; without it the wizard goes on, and the
    // reason is in the log.
    if (const DWORD rc = text_->LoadLicenseText(path))
        LogMessage(kSetupLogError, L"Cannot read the licence file(%s). Error: %d", path.c_str(), static_cast<int>(rc));
    OnDecline();
    accept_->setEnabled(false);
    decline_->setEnabled(false);
    return true;
}

bool CPageLicense::OnSetActive() {
    const bool result = CSetupPage::OnSetActive();
    SetButtonText(Sheet(), kIdNext, 355, "&Next >");
    EnableButton(Sheet(), kIdBack, false);
    return result;
}

void CPageLicense::OnAccept() {
    EnableButton(Sheet(), kIdNext, true);
    if (Sheet()) Sheet()->SetDefaultButton(kIdNext);
    decline_->setChecked(false);
    accept_->setChecked(true);
}

void CPageLicense::OnDecline() {
    decline_->setChecked(true);
    accept_->setChecked(false);
    EnableButton(Sheet(), kIdNext, false);
    if (Sheet()) Sheet()->SetDefaultButton(kIdCancel);
}

void CPageLicense::OnCommand(int id) {
    if (id != kLicenseReadToEnd) return;
    accept_->setEnabled(true);
    decline_->setEnabled(true);
}

CPageInstall::CPageInstall(CPatchInstApp& app)
    : CSetupPage(103),
      app_(app),
      progress_(new QProgressBar(this)),
      status_(Label(this, kStatusText, QRect(0, 120, kPageWidth, 40), QString())),
      instruction_(Label(this, kInstruction, QRect(0, 0, kPageWidth, 40), QString())),
      progressCaption_(
          Label(this, kProgressCaption, QRect(0, 60, kPageWidth, 20), LoadText(316, QStringLiteral("Progress:")))) {
    m_nStepTextId = 302;
    progress_->setGeometry(0, 84, kPageWidth, 22);
    progress_->setTextVisible(false);
    SetControlId(progress_, kProgressBar);
    timer_.setInterval(4000);
    connect(&timer_, &QTimer::timeout, this, &CPageInstall::OnTimer);
}

CPageInstall::~CPageInstall() {
    // The wizard cannot end while the thread runs; a sheet torn down early
    // still waits for it.
    if (thread_.joinable()) thread_.join();
}

bool CPageInstall::OnInitDialog() {
    CSetupPage::OnInitDialog();
    progress_->setRange(1, 100);
    progressCaption_->hide();
    progress_->hide();
    instruction_->setText(LoadText(310, QStringLiteral("Click install button to start update.")));
    return true;
}

bool CPageInstall::OnSetActive() {
    const bool result = CSetupPage::OnSetActive();
    SetButtonText(Sheet(), kIdNext, 353, "&Install");
    EnableButton(Sheet(), kIdBack, true);
    EnableButton(Sheet(), kIdNext, true);
    return result;
}

int CPageInstall::OnWizardNext() {
    if (finished_) return 0;
    if (thread_.joinable()) return -1;
    progressCaption_->show();
    progress_->show();
    instruction_->setText(LoadText(313, QStringLiteral("Please wait while setup updates your computer.")));
    for (int id : {kIdNext, kIdBack, kIdCancel}) EnableButton(Sheet(), id, false);
    state_ = CInstallState{};
    state_.testMode = app_.m_bTestMode;
    CPatch* patch = app_.m_pPatch.get();
    thread_ = std::thread([this, patch] { InstallThreadProc(patch, &state_, this); });
    progress_->setValue(1);
    timer_.start();
    return -1;
}

void CPageInstall::OnTimer() {
    const int next = progress_->value() + 1;
    progress_->setValue(next > progress_->maximum() ? progress_->minimum() : next);
}

void CPageInstall::OnStatus(const std::wstring& text) { status_->setText(ToQ(text)); }

void CPageInstall::OnEnd() {
    timer_.stop();
    if (thread_.joinable()) thread_.join();
    app_.m_dwExitCode = state_.exitCode;
    app_.m_nFailureReason = state_.failureReason;
    app_.m_bRebootPending = state_.rebootPending;
    finished_ = true;
    progress_->setValue(100);
    QTimer::singleShot(m_nEndPause, this, [this] {
        if (Sheet()) Sheet()->PressButton(PSBTN_NEXT);
    });
}

std::wstring CPageInstall::LoadString(int id) { return plat::LoadResourceString(static_cast<UINT>(id)); }

void CPageInstall::Status(const std::wstring& text) {
    // Sent: the text is the thread's and valid only during the call.
    QMetaObject::invokeMethod(
        this, [this, &text] { OnStatus(text); }, Qt::BlockingQueuedConnection);
}

void CPageInstall::Ended() {
    QMetaObject::invokeMethod(
        this, [this] { OnEnd(); }, Qt::QueuedConnection);
}

CPageReport::CPageReport(CPatchInstApp& app)
    : CSetupPage(104), app_(app), link_(new CStaticLink(this)), picture_(new QLabel(this)) {
    m_nStepTextId = 303;
    picture_->setGeometry(0, 0, 48, 48);
    SetControlId(picture_, kPicture);
    Label(this, kHeadline, QRect(60, 0, kPageWidth - 60, 40),
          LoadText(317, QStringLiteral("The update was installed successfully.")));
    Label(this, kFailureReason, QRect(60, 44, kPageWidth - 60, 60), QString())->hide();
    Label(this, kTextBeforeLink, QRect(0, 120, kPageWidth, 20),
          LoadText(318, QStringLiteral("The details of this installation are in the ")));
    link_->setText(LoadText(319, QStringLiteral("log file")));
    link_->setGeometry(0, 144, kPageWidth, 20);
    Label(this, kTextAfterLink, QRect(0, 168, kPageWidth, 20), LoadText(320, QStringLiteral(".")));
}

bool CPageReport::OnInitDialog() {
    CSetupPage::OnInitDialog();
    link_->SubclassLink(kLogLink, GetSetupLogPath().c_str());
    CNavigatePropertySheet* sheet = Sheet();
    if (QPushButton* b = sheet ? sheet->Button(kIdBack) : nullptr) b->hide();
    if (QPushButton* b = sheet ? sheet->Button(kIdCancel) : nullptr) b->hide();
    if (app_.m_dwExitCode == 0 || app_.m_dwExitCode == 3010) {
        picture_->setPixmap(LoadBitmap(215));
    } else {
        picture_->setPixmap(LoadBitmap(217));
        static_cast<QLabel*>(FindControl(this, kHeadline))->setText(LoadText(362));
        std::wstring reason;
        (void)GetLocalizedString(app_.m_nFailureReason, &reason);
        auto* failure = static_cast<QLabel*>(FindControl(this, kFailureReason));
        failure->setText(ToQ(reason));
        failure->show();
    }
    // The texts around the link share a line when they fit.
    auto* before = static_cast<QLabel*>(FindControl(this, kTextBeforeLink));
    auto* after = static_cast<QLabel*>(FindControl(this, kTextAfterLink));
    const QFontMetrics metrics(font());
    const int w1 = metrics.horizontalAdvance(before->text());
    const int w2 = metrics.horizontalAdvance(link_->text());
    const int w3 = metrics.horizontalAdvance(after->text());
    if (before->x() + w1 + w2 + w3 < kPageWidth) {
        const QRect b = before->geometry();
        before->setWordWrap(false);
        after->setWordWrap(false);
        before->setGeometry(b.x(), b.y(), w1, b.height());
        link_->setGeometry(b.x() + w1, b.y(), w2, b.height());
        after->setGeometry(b.x() + w1 + w2, b.y(), w3, b.height());
    }
    if (sheet) {
        QPushButton* finish = sheet->Button(kIdFinish);
        QPushButton* cancel = sheet->Button(kIdCancel);
        if (finish && cancel) finish->setGeometry(cancel->geometry());
    }
    return true;
}

bool CPageReport::OnSetActive() {
    const bool result = CSetupPage::OnSetActive();
    CNavigatePropertySheet* sheet = Sheet();
    if (!sheet) return result;
    sheet->SetWizardButtons(PSWIZB_FINISH);
    SetButtonText(sheet, kIdFinish, 357, "&Finish");
    EnableButton(sheet, kIdBack, false);
    sheet->SetDefaultButton(kIdFinish);
    // Back and Cancel are gone: the focus goes to Finish rather than the
    // next control in order.
    if (QPushButton* finish = sheet->Button(kIdFinish)) finish->setFocus();
    return result;
}

bool CPageReport::OnWizardFinish() {
    if (app_.m_bRebootPending &&
        InstallerMessageBox(plat::LoadResourceString(359), app_.m_strTitle, kMbYesNo | kMbIconQuestion) == kIdYes)
        app_.m_bRebootAgreed = true;
    return true;
}

CSetupSheet::CSetupSheet(CPatchInstApp& app, const std::wstring& caption)
    : CNavigatePropertySheet(InstallerProfile(), caption), m_pageLicense(app), m_pageInstall(app), m_pageReport(app) {
    for (CSetupPage* page : std::initializer_list<CSetupPage*>{&m_pageLicense, &m_pageInstall, &m_pageReport}) {
        page->m_strQueryTitle = app.m_strTitle;
        AddPage(page);
    }
    const QPixmap icon = LoadIconPicture(128);
    if (!icon.isNull()) setWindowIcon(QIcon(icon));
}

bool CSetupSheet::OnInitDialog() {
    const bool result = CNavigatePropertySheet::OnInitDialog();
    setWindowTitle(ToQ(Caption()));
    backgroundPattern_ = LoadBitmap(211);
    return result;
}

void CPatchInstApp::RunWizard() {
    std::wstring why;
    if (!EnsureApplication(&why)) {
        LogMessage(kSetupLogError, L"Cannot open the installation wizard: %s.", why.c_str());
        m_dwExitCode = ERROR_NOT_SUPPORTED;
        return;
    }
    CSetupSheet sheet(*this, m_strTitle);
    sheet.Navigation()->ShowLinks(TRUE);
    sheet.Navigation()->SetFirstLinkTarget(GetWebSiteLink(*this));
    sheet.Navigation()->SetSecondLinkTarget(GetReadMeFile(*this));
    if (sheet.DoModal() < 0) {
        LogText(kSetupLogError, L"Cannot create the installation wizard.");
        m_dwExitCode = ERROR_NOT_SUPPORTED;
    }
}
