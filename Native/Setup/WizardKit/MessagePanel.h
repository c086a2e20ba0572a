// The bar under the wizard's header that collects messages for the user: a
// button shows the first message with its icon and, with more than one, a
// drop-down arrow; a click then lists every message in a popup.
#pragma once

#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>
#include <QWidgetAction>
#include <memory>
#include <vector>

#include "WinTypes.h"

namespace wizard {

struct _tagMessageItem {
    int nIcon = 0;
    QString strText;
};

// Message kinds as callers pass them, and the icons of the button's strip.
inline constexpr int kMessageError = 0;
inline constexpr int kMessageWarning = 1;
inline constexpr int kMessageInformation = 2;
inline constexpr int kIconDropArrow = 0;
int MessageKindIcon(int kind);

// The popup's entries: owner-drawn, each with its icon and at most 259
// characters of text.
class CZQMenu : public QMenu {
    Q_OBJECT
public:
    explicit CZQMenu(QWidget* parent = nullptr);
    void SetItemWidth(int width) { itemWidth_ = width < 100 ? 100 : width; }
    int ItemWidth() const { return itemWidth_; }
    int ItemHeight() const { return itemHeight_; }
    void AddEntry(int command, const QPixmap& icon, const QString& text);
    // The texts of the entries as kept (cut to 259 characters).
    std::vector<QString> EntryTexts() const;

private:
    int itemWidth_ = 400;
    int itemHeight_ = 22;
};

class CMenuButton : public QPushButton {
    Q_OBJECT
public:
    // bitmap: the strip of 16 x 16 icons (drop arrow, error, warning, information).
    CMenuButton(UINT bitmap, QWidget* parent = nullptr);

    void AddItem(int icon, const QString& text);
    bool RemoveItem(int index);
    void RemoveAllItems();
    const std::vector<_tagMessageItem>& Items() const { return items_; }
    QPixmap Icon(int index) const;
    // The popup a click opens (null with fewer than two messages).
    std::unique_ptr<CZQMenu> BuildMenu();
    // How many popups clicks have opened.
    int MenusOpened() const { return menusOpened_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void OnClicked();

    QColor background_{255, 255, 225};
    std::vector<_tagMessageItem> items_;
    QPixmap strip_;
    int iconWidth_ = 16;
    int iconHeight_ = 16;
    bool hover_ = false;
    int menusOpened_ = 0;
};

class CMessagePanel : public QWidget {
    Q_OBJECT
public:
    CMessagePanel(UINT bitmap, QWidget* parent);

    void AddMessage(const QString& text, int kind);
    void ClearMessages();
    void SetPanelHeight(int height);
    int GetPanelHeight() const { return height_; }
    void SetBackground(const QColor& colour);
    CMenuButton* Button() { return button_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    CMenuButton* button_;
    int height_ = 28;
    int strip_ = 2;
    QColor background_;
};

}  // namespace wizard
