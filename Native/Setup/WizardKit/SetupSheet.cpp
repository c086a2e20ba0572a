#include "SetupSheet.h"

#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QPainter>

#include "ResourceModule.h"

namespace wizard {

namespace {

// The sheet before it widens itself, in pixels: header, the divider under
// it, the page area, the divider above the buttons and the buttons.
constexpr int kBaseWidth = 497;
constexpr int kBaseHeight = 386;
constexpr int kHeaderHeight = 57;
constexpr int kBottomDividerTop = 340;
constexpr int kButtonTop = 351;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
constexpr int kMessagePanelHeight = 28;

// Edges as the layout speaks of them: right and bottom are exclusive.
int Right(const QRect& r) { return r.x() + r.width(); }
int Bottom(const QRect& r) { return r.y() + r.height(); }
QRect FromEdges(int left, int top, int right, int bottom) { return QRect(left, top, right - left, bottom - top); }

class Header : public QWidget {
public:
    Header(QWidget* parent, const QPixmap& picture, const QString& caption)
        : QWidget(parent), picture_(picture), caption_(caption) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        if (!picture_.isNull())
            p.drawPixmap(width() - picture_.width() - 4, (height() - picture_.height()) / 2, picture_);
        QFont f = font();
        f.setBold(true);
        p.setFont(f);
        p.setPen(Qt::black);
        p.drawText(rect().adjusted(16, 0, -64, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, caption_);
    }

private:
    QPixmap picture_;
    QString caption_;
};

QFrame* Divider(QWidget* parent, int id, int top) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setGeometry(0, top, kBaseWidth, 2);
    SetControlId(line, id);
    return line;
}

}  // namespace

SheetProfile SuiteInstallerProfile() {
    SheetProfile p;
    p.steps.defaultSteps = {{301, 0x01000000u, TRUE, 1}, {302, 0x02000000u, TRUE, 2}, {303, 0x03000000u, TRUE, 2}};
    return p;
}

SheetProfile SetupShellProfile() {
    SheetProfile p;
    p.navigationWidth = 210;
    p.pageLeft = 224;
    p.pageRight = 590;
    p.headerBitmap = 4502;
    p.watermarkBitmap = 231;
    p.backgroundBitmap = 236;
    p.messageBitmap = 110;
    p.steps.treeId = 1024;
    p.steps.firstLinkId = 4505;
    p.steps.secondLinkId = 4506;
    p.steps.firstLinkText = 4507;
    p.steps.secondLinkText = 4508;
    p.steps.stepBitmap = 4501;
    p.steps.defaultSteps = {{4126, 0x01000000u, TRUE, 1}};
    p.steps.firstLinkFollowsFlag = true;
    p.steps.showLinksWithBrowser = true;
    p.steps.purpleOnNavigate = true;
    p.steps.resetShowsOnlyFirstGroup = true;
    p.askBeforeCancel = false;
    p.cancelCaption = 337;
    return p;
}

CNavigatePropertyPage::CNavigatePropertyPage(QWidget* parent) : QWidget(parent) {}

bool CNavigatePropertyPage::OnSetActive() {
    CNavigatePropertySheet* sheet = Sheet();
    if (!sheet) return true;
    if (m_dwFlags & PSP_HIDEHEADER) {
        sheet->HideNavigation();
        sheet->PlacePage(this);
    } else {
        sheet->ShowNavigation();
        sheet->PlacePage(this);
        if (m_nStepTextId != 0) sheet->SetCurrentStepByText(m_nStepTextId);
    }
    return true;
}

CSetupPage::CSetupPage(int templateId, QWidget* parent) : CNavigatePropertyPage(parent), m_nTemplateId(templateId) {
    m_dwFlags &= ~PSP_HASHELP;
}

bool CSetupPage::OnInitDialog() {
    if (Sheet()) background_ = LoadBitmap(Sheet()->Profile().backgroundBitmap);
    return true;
}

bool CSetupPage::OnQueryCancel() {
    CNavigatePropertySheet* sheet = Sheet();
    if (!sheet || !sheet->Profile().askBeforeCancel) return true;
    const SheetProfile& profile = sheet->Profile();
    std::wstring text = plat::LoadResourceString(profile.cancelQuestion);
    if (text.empty()) text = profile.cancelFallback;
    constexpr UINT kYesNoWarningDefaultNo = 0x4 | 0x30 | 0x100;  // MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2
    constexpr int kYes = 6;
    if (!profile.ask) return false;
    return profile.ask(text, m_strQueryTitle.empty() ? sheet->Caption() : m_strQueryTitle, kYesNoWarningDefaultNo) ==
           kYes;
}

void CSetupPage::paintEvent(QPaintEvent*) {
    if (background_.isNull()) return;
    QPainter p(this);
    p.setBrushOrigin(-1, -1);
    p.fillRect(rect(), QBrush(background_));
}

CNavigatePropertySheet::CNavigatePropertySheet(const SheetProfile& profile, const std::wstring& caption)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      profile_(profile),
      caption_(caption),
      navigationWidth_(profile.navigationWidth) {
    rcPage_ = FromEdges(profile.pageLeft, profile.pageTop, profile.pageRight, profile.pageBottom);
    setWindowTitle(ToQ(caption));
    setSizeGripEnabled(false);
    // The panels exist from the start, so that their targets and steps can
    // be set before the sheet is made.
    navigation_ = new CNavationCtrl(profile_.steps, this);
    messagePanel_ = new CMessagePanel(profile_.messageBitmap, this);
    messagePanel_->hide();
}

CNavigatePropertySheet::~CNavigatePropertySheet() = default;

void CNavigatePropertySheet::AddPage(CNavigatePropertyPage* page) {
    page->setParent(this);
    page->sheet_ = this;
    page->hide();
    pages_.push_back(page);
}

CNavigatePropertyPage* CNavigatePropertySheet::GetActivePage() const {
    return active_ >= 0 ? pages_[static_cast<size_t>(active_)] : nullptr;
}

QPushButton* CNavigatePropertySheet::Button(int id) const { return qobject_cast<QPushButton*>(FindControl(this, id)); }

bool CNavigatePropertySheet::Create() {
    if (created_) return true;
    if (pages_.empty()) return false;
    created_ = true;
    resize(kBaseWidth, kBaseHeight);
    headerPicture_ = LoadBitmap(profile_.headerBitmap);
    watermark_ = LoadBitmap(profile_.watermarkBitmap);
    header_ = new Header(this, headerPicture_, ToQ(caption_));
    header_->setGeometry(0, 0, kBaseWidth, kHeaderHeight);
    Divider(this, kIdTopDivider, kHeaderHeight);
    Divider(this, kIdBottomDivider, kBottomDividerTop);
    struct {
        int id;
        const char* text;
        int left;
    } buttons[] = {
        {kIdBack, "< &Back", 247}, {kIdNext, "&Next >", 322}, {kIdFinish, "&Finish", 322}, {kIdCancel, "Cancel", 410}};
    for (const auto& b : buttons) {
        auto* button = new QPushButton(QString::fromLatin1(b.text), this);
        button->setAutoDefault(false);
        button->setGeometry(b.left, kButtonTop, kButtonWidth, kButtonHeight);
        SetControlId(button, b.id);
    }
    connect(Button(kIdBack), &QPushButton::clicked, this, &CNavigatePropertySheet::OnBack);
    connect(Button(kIdNext), &QPushButton::clicked, this, &CNavigatePropertySheet::OnNext);
    connect(Button(kIdFinish), &QPushButton::clicked, this, &CNavigatePropertySheet::OnFinish);
    connect(Button(kIdCancel), &QPushButton::clicked, this, &CNavigatePropertySheet::OnCancel);
    Button(kIdFinish)->hide();
    SetDefaultButton(kIdNext);

    // Creation: wider by the panel, the step panel and the message panel.
    resize(width() + navigationWidth_, height());
    messagePanel_->setGeometry(-1, -1, width(), kMessagePanelHeight);
    messagePanel_->show();

    OnInitDialog();
    SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    return SetActivePage(0);
}

bool CNavigatePropertySheet::OnInitDialog() {
    rcWindow_ = geometry();
    rcFullPage_ = rect();
    if (QWidget* bottom = FindControl(this, kIdBottomDivider))
        rcFullPage_.setBottom(bottom->y() - 1);
    else
        rcFullPage_.setBottom(rcFullPage_.bottom() - 40);
    QPushButton* back = Button(kIdBack);
    QPushButton* next = Button(kIdNext);
    QPushButton* cancel = Button(kIdCancel);
    if (back && next && cancel) {
        const int right = next->x() - (cancel->x() - Right(next->geometry()));
        back->move(right - back->width(), back->y());
    }
    ShiftChildren(navigationWidth_);
    messagePanel_->SetBackground(QColor(255, 255, 225));
    messagePanel_->setFont(font());
    messagePanel_->Button()->setFont(font());
    SetNavigationWidth(navigationWidth_);
    if (!showNavigation_) navigation_->hide();
    HideMessagePanel();
    initialized_ = true;
    return true;
}

void CNavigatePropertySheet::ShiftChildren(int dx) {
    if (dx == 0) return;
    for (QObject* child : children())
        if (auto* w = qobject_cast<QWidget*>(child); w && w->isWindow() == false) w->move(w->x() + dx, w->y());
}

void CNavigatePropertySheet::SetNavigationWidth(int w) {
    ShiftChildren(w - navigationWidth_);
    navigationWidth_ = w;
    const QRect client = rect();
    int left = w + 14;
    int right = Right(client) - 14;
    int top = rcPage_.y();
    int bottom = Bottom(rcPage_);
    int h = 0, p = 0, f = 0;
    if (QWidget* divider = FindControl(this, kIdTopDivider)) {
        divider->setGeometry(client.x(), divider->y(), client.width(), divider->height());
        h = Bottom(divider->geometry());
        top = h + 28;
        p = h + 27;
    }
    if (QWidget* divider = FindControl(this, kIdBottomDivider)) {
        divider->setGeometry(client.x(), divider->y(), client.width(), divider->height());
        f = divider->y();
        bottom = f - 14;
    }
    rcPage_ = FromEdges(left, top, right, bottom);
    if (header_) header_->setGeometry(client.x(), 0, client.width(), header_->height());
    if (messagePanel_) messagePanel_->setGeometry(client.x(), h, client.width(), p - h);
    if (navigation_) {
        const int t = messagePanelShown_ ? p : h;
        navigation_->setGeometry(client.x(), t, navigationWidth_ - client.x(), f - t);
        navigation_->RepositionControls();
    }
    if (CNavigatePropertyPage* page = GetActivePage()) PlacePage(page);
}

void CNavigatePropertySheet::PlacePage(CNavigatePropertyPage* page) {
    page->setGeometry((page->m_dwFlags & PSP_HIDEHEADER) ? rcFullPage_ : rcPage_);
    if (page->m_dwFlags & PSP_HIDEHEADER) page->raise();
    page->update();
}

void CNavigatePropertySheet::ShowMessagePanel() {
    if (messagePanelShown_) return;
    messagePanelShown_ = true;
    if (!messagePanel_) return;
    messagePanel_->show();
    messagePanel_->raise();
    if (QWidget* bottom = FindControl(this, kIdBottomDivider)) {
        const int t = Bottom(messagePanel_->geometry());
        navigation_->setGeometry(navigation_->x(), t, navigation_->width(), bottom->y() - t);
        navigation_->RepositionControls();
    }
}

void CNavigatePropertySheet::HideMessagePanel() {
    if (!messagePanelShown_) return;
    messagePanelShown_ = false;
    if (!messagePanel_) return;
    messagePanel_->hide();
    QWidget* top = FindControl(this, kIdTopDivider);
    QWidget* bottom = FindControl(this, kIdBottomDivider);
    if (top && bottom) {
        const int t = Bottom(top->geometry());
        navigation_->setGeometry(navigation_->x(), t, navigation_->width(), bottom->y() - t);
        navigation_->RepositionControls();
    }
}

void CNavigatePropertySheet::AddMessage(const QString& text, int kind) {
    if (!messagePanel_) return;
    messagePanel_->AddMessage(text, kind);
    ShowMessagePanel();
}

void CNavigatePropertySheet::ClearMessages() {
    if (!messagePanel_) return;
    messagePanel_->ClearMessages();
    HideMessagePanel();
}

void CNavigatePropertySheet::ShowNavigation() {
    showNavigation_ = true;
    if (navigation_) navigation_->show();
}

void CNavigatePropertySheet::HideNavigation() {
    showNavigation_ = false;
    if (navigation_) navigation_->hide();
}

bool CNavigatePropertySheet::SetActivePage(int index) {
    if (index < 0 || index >= PageCount()) return false;
    if (CNavigatePropertyPage* old = GetActivePage()) {
        if (!old->OnKillActive()) return false;
        old->hide();
    }
    active_ = index;
    CNavigatePropertyPage* page = GetActivePage();
    PlacePage(page);
    if (!page->initialized_) {
        page->initialized_ = true;
        page->OnInitDialog();
    }
    page->show();
    page->OnSetActive();
    return true;
}

void CNavigatePropertySheet::SetWizardButtons(DWORD flags) {
    QPushButton* back = Button(kIdBack);
    QPushButton* next = Button(kIdNext);
    QPushButton* finish = Button(kIdFinish);
    if (!back || !next || !finish) return;
    back->setEnabled(flags & PSWIZB_BACK);
    if (flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) {
        next->hide();
        finish->show();
        finish->setEnabled(flags & PSWIZB_FINISH);
    } else {
        finish->hide();
        next->show();
        next->setEnabled(flags & PSWIZB_NEXT);
    }
}

void CNavigatePropertySheet::PressButton(int button) {
    switch (button) {
        case PSBTN_BACK:
            OnBack();
            break;
        case PSBTN_NEXT:
            OnNext();
            break;
        case PSBTN_FINISH:
            OnFinish();
            break;
        case PSBTN_CANCEL:
            OnCancel();
            break;
        default:
            break;
    }
}

void CNavigatePropertySheet::SetDefaultButton(int id) {
    for (int each : {kIdBack, kIdNext, kIdFinish, kIdCancel})
        if (QPushButton* b = Button(each)) b->setDefault(each == id);
}

void CNavigatePropertySheet::OnBack() {
    CNavigatePropertyPage* page = GetActivePage();
    if (!page || page->OnWizardBack() < 0) return;
    SetActivePage(active_ - 1);
}

void CNavigatePropertySheet::OnNext() {
    CNavigatePropertyPage* page = GetActivePage();
    if (!page || page->OnWizardNext() < 0) return;
    SetActivePage(active_ + 1);
}

void CNavigatePropertySheet::OnFinish() {
    CNavigatePropertyPage* page = GetActivePage();
    if (page && !page->OnWizardFinish()) return;
    done(ID_WIZFINISH);
}

void CNavigatePropertySheet::OnCancel() {
    CNavigatePropertyPage* page = GetActivePage();
    if (page && !page->OnQueryCancel()) return;
    done(IDCANCEL);
}

void CNavigatePropertySheet::reject() {
    // Escape counts as Cancel, and only while Cancel can be pressed.
    QPushButton* cancel = Button(kIdCancel);
    if (cancel && cancel->isVisible() && cancel->isEnabled()) OnCancel();
}

void CNavigatePropertySheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        for (int id : {kIdBack, kIdNext, kIdFinish, kIdCancel}) {
            QPushButton* b = Button(id);
            if (b && b->isDefault() && b->isVisible() && b->isEnabled()) {
                b->click();
                return;
            }
        }
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CNavigatePropertySheet::closeEvent(QCloseEvent* event) {
    // No close box: the wizard ends through its own buttons alone.
    event->ignore();
}

void CNavigatePropertySheet::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (initialized_ && size() != rcWindow_.size()) resize(rcWindow_.size());
}

void CNavigatePropertySheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (backgroundPattern_.isNull()) {
        p.fillRect(rect(), palette().color(QPalette::Window));
        return;
    }
    p.setBrushOrigin(-1, -1);
    p.fillRect(rect(), QBrush(backgroundPattern_));
}

int CNavigatePropertySheet::DoModal() {
    if (!Create()) return -1;
    return exec();
}

}  // namespace wizard
