#include "SetupShellWizard.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <tuple>

#include "Environment.h"
#include "Files.h"
#include "Ini.h"
#include "LanguageIds.h"
#include "ResourceModule.h"
#include "Text.h"
#include "ToolLog.h"

using namespace wizard;

namespace {

constexpr int kList = 3971;
constexpr int kAdd = 3978;
constexpr int kSkip = 3979;
constexpr int kLocationCaption = 4312;
constexpr int kDomain = 4311;
constexpr int kPrivate = 4313;
constexpr int kPublic = 4314;
constexpr int kWarningIcon = 1028;
constexpr int kWarningText = 1023;
constexpr int kHintIcon = 1027;
constexpr int kHintText = 1024;
constexpr int kCommand = 114;
constexpr int kPageWidth = 497 - 14 - 14;

QLabel* Static(QWidget* page, int id, const QRect& place, const QString& text) {
    auto* label = new QLabel(text, page);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setGeometry(place);
    SetControlId(label, id);
    return label;
}

QLabel* Picture(QWidget* page, int id, const QRect& place, UINT bitmap) {
    auto* label = new QLabel(page);
    label->setPixmap(LoadBitmap(bitmap));
    label->setGeometry(place);
    SetControlId(label, id);
    return label;
}

}  // namespace

CSetupShellPage::CSetupShellPage(CSetupShellApp& app) : CSetupPage(3974), app_(app) {
    m_nStepTextId = 4126;
    auto* list = new QTreeWidget(this);
    list->setGeometry(0, 0, kPageWidth, 80);
    list->setRootIsDecorated(false);
    list->setHeaderLabels({LoadText(3966), LoadText(3967), LoadText(3980)});
    list->setColumnWidth(0, 120);
    list->setColumnWidth(1, 200);
    list->setColumnWidth(2, 220);
    SetControlId(list, kList);
    // The controls' own texts come from the library under the controls' ids
    // (those of its dialog template), English where it has none.
    add_ = new QRadioButton(LoadText(kAdd, QStringLiteral("&Add them to the firewall exceptions")), this);
    add_->setGeometry(0, 84, kPageWidth, 20);
    SetControlId(add_, kAdd);
    Static(this, kLocationCaption, QRect(20, 106, kPageWidth - 20, 18),
           LoadText(kLocationCaption, QStringLiteral("For the network locations:")));
    domain_ = new QCheckBox(LoadText(kDomain, QStringLiteral("Domain")), this);
    privateBox_ = new QCheckBox(LoadText(kPrivate, QStringLiteral("Private")), this);
    publicBox_ = new QCheckBox(LoadText(kPublic, QStringLiteral("Public")), this);
    // Private carries the longest text ("home or work").
    int x = 20;
    for (auto [box, id, width] : {std::tuple{domain_, kDomain, 110}, std::tuple{privateBox_, kPrivate, 215},
                                  std::tuple{publicBox_, kPublic, 110}}) {
        box->setGeometry(x, 124, width, 20);
        SetControlId(box, id);
        connect(box, &QCheckBox::clicked, this, &CSetupShellPage::CheckLocations);
        x += width + 5;
    }
    skip_ = new QRadioButton(LoadText(kSkip, QStringLiteral("&Skip this step")), this);
    skip_->setGeometry(0, 146, kPageWidth, 20);
    SetControlId(skip_, kSkip);
    Picture(this, kWarningIcon, QRect(0, 170, 16, 16), 112);
    Static(this, kWarningText, QRect(20, 168, kPageWidth - 20, 26), QString());
    Picture(this, kHintIcon, QRect(0, 197, 16, 16), 113);
    Static(this, kHintText, QRect(20, 196, kPageWidth - 20, 18), QString());
    auto* command = new QLineEdit(this);
    command->setReadOnly(true);
    command->setGeometry(20, 214, kPageWidth - 20, 22);
    SetControlId(command, kCommand);
    connect(add_, &QRadioButton::clicked, this, &CSetupShellPage::OnAdd);
    connect(skip_, &QRadioButton::clicked, this, &CSetupShellPage::OnSkip);
}

bool CSetupShellPage::OnInitDialog() {
    CSetupPage::OnInitDialog();
    add_->setChecked(true);
    for (int id : {kHintText, kHintIcon, kCommand}) FindControl(this, id)->hide();
    static_cast<QLabel*>(FindControl(this, kWarningText))->setText(LoadText(4127));
    static_cast<QLabel*>(FindControl(this, kHintText))->setText(LoadText(4125));
    static_cast<QLineEdit*>(FindControl(this, kCommand))
        ->setText(ToQ(L"\"" + app_.m_installPath + L"SetupShell.exe\" /INSTALL"));
    auto* list = static_cast<QTreeWidget*>(FindControl(this, kList));
    for (const _tagFirewallItem& item : app_.m_installList)
        list->addTopLevelItem(
            new QTreeWidgetItem({ToQ(item.name), LoadText(item.state == 1 ? 3968 : 3969), ToQ(item.file)}));
    if (app_.m_advancedFirewall) {
        domain_->setChecked(app_.m_profileTypes & 1);
        privateBox_->setChecked(app_.m_profileTypes & 2);
        publicBox_->setChecked(app_.m_profileTypes & 4);
    } else {
        QWidget* caption = FindControl(this, kLocationCaption);
        const int up = skip_->y() - caption->y();
        for (QWidget* w : {caption, static_cast<QWidget*>(domain_), static_cast<QWidget*>(privateBox_),
                           static_cast<QWidget*>(publicBox_)})
            w->hide();
        skip_->move(skip_->x(), caption->y());
        for (int id : {kWarningIcon, kWarningText, kHintIcon, kHintText, kCommand}) {
            QWidget* w = FindControl(this, id);
            w->move(w->x(), w->y() - up);
        }
    }
    // The wizard is brought to the front every few seconds while it shows.
    foreground_.setInterval(3000);
    connect(&foreground_, &QTimer::timeout, this, [this] {
        if (window()) {
            window()->raise();
            window()->activateWindow();
        }
    });
    foreground_.start();
    return true;
}

bool CSetupShellPage::OnSetActive() {
    const bool result = CSetupPage::OnSetActive();
    CNavigatePropertySheet* sheet = Sheet();
    if (!sheet) return result;
    sheet->SetWizardButtons(PSWIZB_FINISH);
    if (QPushButton* finish = sheet->Button(kIdFinish))
        finish->setText(app_.m_links ? LoadText(335, QStringLiteral("&Next >")) : LoadText(3970, QStringLiteral("OK")));
    if (QPushButton* cancel = sheet->Button(kIdCancel)) cancel->setEnabled(true);
    if (QPushButton* back = sheet->Button(kIdBack)) back->hide();
    return result;
}

void CSetupShellPage::OnSkip() {
    skip_->setChecked(true);
    add_->setChecked(false);
    for (int id : {kHintText, kHintIcon, kCommand}) FindControl(this, id)->show();
    for (QCheckBox* box : {domain_, privateBox_, publicBox_}) box->setEnabled(false);
    if (CNavigatePropertySheet* sheet = Sheet()) {
        sheet->ClearMessages();
        if (QPushButton* finish = sheet->Button(kIdFinish)) finish->setEnabled(true);
    }
}

void CSetupShellPage::OnAdd() {
    add_->setChecked(true);
    skip_->setChecked(false);
    for (int id : {kHintText, kHintIcon, kCommand}) FindControl(this, id)->hide();
    if (!app_.m_advancedFirewall) return;
    for (QCheckBox* box : {domain_, privateBox_, publicBox_}) box->setEnabled(true);
    CheckLocations();
}

void CSetupShellPage::CheckLocations() {
    if (!app_.m_advancedFirewall) return;
    CNavigatePropertySheet* sheet = Sheet();
    if (!sheet) return;
    const bool any = domain_->isChecked() || privateBox_->isChecked() || publicBox_->isChecked();
    if (any)
        sheet->ClearMessages();
    else
        sheet->AddMessage(LoadText(4315), kMessageWarning);
    if (QPushButton* finish = sheet->Button(kIdFinish)) finish->setEnabled(any);
}

bool CSetupShellPage::OnWizardFinish() {
    app_.m_skip = skip_->isChecked();
    if (app_.m_advancedFirewall) {
        const LONG types =
            (domain_->isChecked() ? 1 : 0) | (privateBox_->isChecked() ? 2 : 0) | (publicBox_->isChecked() ? 4 : 0);
        app_.m_profileTypes = types == 7 ? 0x7FFFFFFF : types;
    }
    return true;
}

CSetupShellSheet::CSetupShellSheet(CSetupShellApp& app, const std::wstring& caption)
    : CNavigatePropertySheet(SetupShellProfile(), caption), m_page(app) {
    AddPage(&m_page);
    const QPixmap icon = LoadIconPicture(128);
    if (!icon.isNull()) setWindowIcon(QIcon(icon));
}

bool CSetupShellSheet::OnInitDialog() {
    const bool result = CNavigatePropertySheet::OnInitDialog();
    setWindowTitle(ToQ(Caption()));
    backgroundPattern_ = LoadBitmap(236);
    if (QPushButton* cancel = Button(kIdCancel)) cancel->setText(LoadText(337, QStringLiteral("Cancel")));
    return result;
}

std::wstring InstallerStringsPath(const CSetupShellApp& app) {
    const std::wstring beside = app.m_workPath + L"libInstallerStrings.so";
    if (plat::PathExists(beside)) return beside;
    std::wstring language = app.m_languageId;
    if (language.empty()) language = std::to_wstring(GetSystemDefaultLangID());
    return plat::Format(L"%s%s\\%s", app.m_workPath.c_str(), language.c_str(), L"libInstallerStrings.so");
}

bool RunSetupShellWizard(CSetupShellApp& app) {
    std::wstring why;
    if (!EnsureApplication(&why)) {
        WriteToolLog(kToolLogError, nullptr, L"CSetupShellApp::InitInstance(): cannot open the wizard: %s.",
                     why.c_str());
        return false;
    }
    const std::wstring path = InstallerStringsPath(app);
    std::unique_ptr<plat::ResourceModule> module;
    if (const DWORD rc = plat::ResourceModule::Load(path, &module)) {
        // Without its texts the page would ask with blank controls: nothing
        // is shown and nothing changed, as after Cancel.
        WriteToolLog(kToolLogError, nullptr, L"CSetupShellApp::InitInstance(): cannot load the RC dll %s (error %u).",
                     path.c_str(), static_cast<unsigned>(rc));
        return false;
    }
    plat::ResourceModule* previous = plat::SetCurrentResourceModule(module.get());
    WriteToolLog(kToolLogInfo, nullptr, L"CSetupShellApp::InitInstance(): the RC dll is %s", path.c_str());
    int result = -1;
    {
        CSetupShellSheet sheet(app, app.m_productName.empty() ? L"ZQ Lumeno Corvane" : app.m_productName);
        if (app.m_links) {
            std::wstring temp = plat::UserTempFolder();
            while (!temp.empty() && (temp.back() == L'\\' || temp.back() == L'/')) temp.pop_back();
            const std::wstring ini = temp + L"\\Link.ini";
            std::wstring web = plat::GetPrivateProfileString(
                L"LinkValue", L"WebSiteLink", L"https://www.zqlumeno.com/us/data-loss-prevention.aspx", ini);
            std::wstring readme =
                plat::GetPrivateProfileString(L"LinkValue", L"ReadMeFile", L"..\\readme_ENU.html", ini);
            web.resize(std::min<size_t>(web.size(), 259));
            readme.resize(std::min<size_t>(readme.size(), 259));
            sheet.Navigation()->SetFirstLinkTarget(web);
            sheet.Navigation()->SetSecondLinkTarget(readme);
        } else {
            sheet.Navigation()->FirstLink()->hide();
            sheet.Navigation()->SecondLink()->hide();
        }
        result = sheet.DoModal();
    }
    plat::SetCurrentResourceModule(previous);
    return result != IDCANCEL;
}

void ContinueSetupShell(CSetupShellApp& app, CSetupShellApp::Next next) {
    if (next == CSetupShellApp::Next::End) return;
    if (next == CSetupShellApp::Next::Work) {
        WriteToolLog(kToolLogInfo, nullptr,
                     L"CSetupShellApp::InitInstance(): Remove or Silent Install don't need show dialog.");
    } else if (!RunSetupShellWizard(app)) {
        WriteToolLog(kToolLogInfo, nullptr,
                     L"CSetupShellApp::InitInstance(): User cancel it, so no need to handle it.");
        return;
    }
    if (app.m_skip) {
        WriteToolLog(kToolLogInfo, nullptr,
                     L"CSetupShellApp::InitInstance(): User select skip it, so no need to handle it.");
        return;
    }
    if (app.m_remove) {
        WriteToolLog(kToolLogInfo, nullptr, L"CSetupShellApp::InitInstance(): calling RemoveFW .....");
        app.RemoveFW();
        return;
    }
    WriteToolLog(kToolLogInfo, nullptr, L"CSetupShellApp::InitInstance(): start to call SetupShell .....");
    app.SetupShell();
    WriteToolLog(kToolLogInfo, nullptr, L"CSetupShellApp::InitInstance(): end to call SetupShell .....");
}
