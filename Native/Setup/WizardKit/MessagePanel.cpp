#include "MessagePanel.h"

#include <QApplication>
#include <QEnterEvent>
#include <QPainter>
#include <QStyle>

#include "WizardControls.h"

namespace wizard {

namespace {

constexpr int kMaxEntryText = 259;

// One owner-drawn entry of the popup.
class EntryWidget : public QWidget {
public:
    EntryWidget(CZQMenu* menu, QAction* action, const QPixmap& icon, const QString& text)
        : QWidget(menu), menu_(menu), action_(action), icon_(icon), text_(text) {
        setMouseTracking(true);
        setFixedSize(menu->ItemWidth() + 8, menu->ItemHeight());
    }
    void Resize() { setFixedSize(menu_->ItemWidth() + 8, menu_->ItemHeight()); }
    const QString& Text() const { return text_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRect r = rect();
        const bool selected = menu_->activeAction() == action_ || underMouse();
        if (!selected) {
            p.fillRect(QRect(QPoint(r.left(), r.top()), QPoint(r.left() + 24, r.bottom())), QColor(219, 216, 209));
            p.fillRect(QRect(QPoint(r.left() + 25, r.top()), r.bottomRight()), QColor(249, 248, 247));
            p.drawPixmap(r.left() + 3, r.top() + 3, 16, 16, icon_);
        } else {
            p.setPen(Qt::black);
            p.setBrush(Qt::NoBrush);
            p.drawRect(r.adjusted(0, 0, -1, -1));
            p.fillRect(r.adjusted(1, 1, -1, -1), QColor(177, 185, 207));
            p.drawPixmap(r.left() + 2, r.top() + 2, 16, 16, icon_);
        }
        p.setPen(Qt::black);
        p.drawText(QRect(QPoint(r.left() + 33, r.top()), QPoint(r.left() + 25 + menu_->ItemWidth(), r.bottom())),
                   Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text_);
    }
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    CZQMenu* menu_;
    QAction* action_;
    QPixmap icon_;
    QString text_;
};

}  // namespace

int MessageKindIcon(int kind) {
    switch (kind) {
        case kMessageWarning:
            return 2;
        case kMessageInformation:
            return 3;
        default:
            return 1;
    }
}

CZQMenu::CZQMenu(QWidget* parent) : QMenu(parent) {}

void CZQMenu::AddEntry(int command, const QPixmap& icon, const QString& text) {
    auto* action = new QWidgetAction(this);
    action->setData(command);
    auto* entry = new EntryWidget(this, action, icon, text.left(kMaxEntryText));
    action->setDefaultWidget(entry);
    addAction(action);
}

std::vector<QString> CZQMenu::EntryTexts() const {
    std::vector<QString> texts;
    for (QAction* action : actions())
        if (auto* w = qobject_cast<QWidgetAction*>(action))
            texts.push_back(static_cast<EntryWidget*>(w->defaultWidget())->Text());
    return texts;
}

CMenuButton::CMenuButton(UINT bitmap, QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    strip_ = LoadBitmap(bitmap);
    if (!strip_.isNull()) {
        // The strip's background colour is transparent.
        QImage image = strip_.toImage().convertToFormat(QImage::Format_ARGB32);
        const QRgb key = qRgb(236, 233, 216);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if ((image.pixel(x, y) & 0xFFFFFF) == (key & 0xFFFFFF)) image.setPixel(x, y, 0);
        strip_ = QPixmap::fromImage(image);
        iconHeight_ = strip_.height() > 0 ? strip_.height() : 16;
    }
    connect(this, &QPushButton::clicked, this, &CMenuButton::OnClicked);
    setMouseTracking(true);
}

QPixmap CMenuButton::Icon(int index) const {
    if (strip_.isNull() || index < 0 || (index + 1) * iconWidth_ > strip_.width()) return QPixmap();
    return strip_.copy(index * iconWidth_, 0, iconWidth_, iconHeight_);
}

void CMenuButton::AddItem(int icon, const QString& text) {
    items_.push_back({icon, text});
    if (items_.size() <= 2) update();
}

bool CMenuButton::RemoveItem(int index) {
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) return false;
    items_.erase(items_.begin() + index);
    if (index == 0) repaint();
    return true;
}

void CMenuButton::RemoveAllItems() {
    items_.clear();
    update();
}

void CMenuButton::paintEvent(QPaintEvent*) {
    if (items_.empty()) return;
    QPainter p(this);
    const QRect r = rect();
    const QPixmap icon = Icon(items_[0].nIcon);
    const int iconTop = r.top() + (r.height() - iconHeight_) / 2;
    const int textLeft = r.left() + 1 + iconWidth_ + 3;
    const int w = fontMetrics().horizontalAdvance(items_[0].strText);
    const int textRight = textLeft + w;
    int b = textRight + 1;
    int dropX = 0;
    if (items_.size() >= 2) {
        dropX = textRight + 10;
        b = dropX + iconWidth_ + 1;
    }
    if (width() != b - r.left()) {
        resize(b - r.left(), r.height());
        update();
    }
    p.fillRect(QRect(r.left(), r.top(), b - r.left(), r.height() - 1), hover_ ? QColor(168, 191, 251) : background_);
    p.drawPixmap(r.left() + 1, iconTop, icon);
    p.setPen(Qt::black);
    p.drawText(QRect(textLeft, r.top(), w, r.height()), Qt::AlignVCenter | Qt::TextSingleLine, items_[0].strText);
    if (items_.size() >= 2) p.drawPixmap(dropX, iconTop, Icon(kIconDropArrow));
}

void CMenuButton::enterEvent(QEnterEvent* event) {
    if (!hover_) {
        hover_ = true;
        update();
    }
    QPushButton::enterEvent(event);
}

void CMenuButton::leaveEvent(QEvent* event) {
    hover_ = false;
    repaint();
    QPushButton::leaveEvent(event);
}

std::unique_ptr<CZQMenu> CMenuButton::BuildMenu() {
    if (items_.size() < 2) return nullptr;
    auto menu = std::make_unique<CZQMenu>(this);
    int widest = 0;
    const QFontMetrics metrics(font());
    for (size_t i = 0; i < items_.size(); ++i) {
        menu->AddEntry(static_cast<int>(i), Icon(items_[i].nIcon), items_[i].strText);
        widest = std::max(widest, metrics.horizontalAdvance(items_[i].strText.left(kMaxEntryText)));
    }
    menu->SetItemWidth(widest);
    for (QAction* action : menu->actions())
        if (auto* w = qobject_cast<QWidgetAction*>(action)) static_cast<EntryWidget*>(w->defaultWidget())->Resize();
    return menu;
}

void CMenuButton::OnClicked() {
    std::unique_ptr<CZQMenu> menu = BuildMenu();
    if (!menu) return;
    ++menusOpened_;
    // Only a list: choosing an entry does nothing more.
    menu->exec(mapToGlobal(rect().bottomLeft()));
}

CMessagePanel::CMessagePanel(UINT bitmap, QWidget* parent) : QWidget(parent), button_(new CMenuButton(bitmap, this)) {
    background_ = palette().color(QPalette::Base);
    strip_ = std::max(1, style()->pixelMetric(QStyle::PM_DefaultFrameWidth));
    SetControlId(button_, kIdMessageButton);
    button_->setText(QStringLiteral("My button"));
    setGeometry(-1, -1, parent ? parent->width() : 100, height_);
}

void CMessagePanel::AddMessage(const QString& text, int kind) { button_->AddItem(MessageKindIcon(kind), text); }

void CMessagePanel::ClearMessages() {
    button_->RemoveAllItems();
    button_->update();
}

void CMessagePanel::SetPanelHeight(int height) {
    height_ = height;
    update();
}

void CMessagePanel::SetBackground(const QColor& colour) {
    background_ = colour;
    update();
}

void CMessagePanel::resizeEvent(QResizeEvent*) { button_->setGeometry(0, 0, width(), std::max(0, height() - 2)); }

void CMessagePanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = rect();
    const QPalette& pal = palette();
    p.setPen(pal.color(QPalette::Light));
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(pal.color(QPalette::Dark));
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
    p.fillRect(QRect(r.left(), r.top(), r.width(), r.height() - strip_), background_);
}

}  // namespace wizard
