/*
 * Draws a label as a link and opens what it points to on a left click or the space bar. Both
 * inputs go through Navigate, which tries up to three sources for the address and keeps the last
 * one tried in target_. The look hangs on style_ and color_: code that changes either calls
 * ApplyLook, which writes them into the font and the palette that painting reads.
 */
#include "StaticLink.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ResourceModule.h"
#include "ShellOpen.h"
#include "WizardControls.h"

namespace wizard {

namespace {
constexpr uintptr_t kOpened = 32;  // ShellExecute's answers above it are successes
const QColor kFollowed(128, 0, 128);
}  // namespace

CStaticLink::CStaticLink(QWidget* parent, DWORD style) : QLabel(parent), style_(style) {
    // The text is shown as it stands: an INF file's text is never markup.
    setTextFormat(Qt::PlainText);
    // Tab alone brings the focus here; a click opens the link and leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    ApplyLook();
}

void CStaticLink::SetStaticStyle(DWORD style) {
    style_ = style;
    ApplyLook();
}

void CStaticLink::SubclassLink(int id, const wchar_t* target) {
    target_ = target ? target : L"";
    SetControlId(this, id);
}

void CStaticLink::ApplyLook() {
    // The two low bits pick the side. A style of 0x80 has them clear and lies left, yet Coloured
    // is false for it, so it gets neither underline nor link colour.
    switch (style_ & 0x3) {
        case SS_CENTER:
            setAlignment(Qt::AlignHCenter | Qt::AlignTop);
            break;
        case SS_RIGHT:
            setAlignment(Qt::AlignRight | Qt::AlignTop);
            break;
        default:
            setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    QFont f = font();
    f.setUnderline(Coloured());
    setFont(f);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Coloured() ? color_ : QApplication::palette().color(QPalette::WindowText));
    setPalette(p);
    update();
}

bool CStaticLink::Navigate() {
    bool opened = false;
    if (!target_.empty()) opened = plat::ShellOpen(target_) > kOpened;
    if (!opened) {
        const std::wstring own = plat::LoadResourceString(static_cast<UINT>(ControlId(this)));
        if (!own.empty()) {
            // A fallback replaces target_ before it is tried, so even after a failed call Target()
            // answers the last address tried, and the next call starts from it.
            target_ = own;
            opened = plat::ShellOpen(target_) > kOpened;
        }
    }
    if (!opened) {
        const std::wstring shown = text().toStdWString();
        if (!shown.empty()) {
            target_ = shown;
            opened = plat::ShellOpen(target_) > kOpened;
        }
    }
    if (!opened) {
        plat::MessageBeep(0);
        return false;
    }
    if (purpleOnNavigate_) {
        color_ = kFollowed;
        ApplyLook();
    }
    update();
    return true;
}

void CStaticLink::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        Navigate();
        color_ = kFollowed;
        ApplyLook();
    }
    QLabel::mouseReleaseEvent(event);
}

void CStaticLink::keyPressEvent(QKeyEvent* event) {
    // Only the space bar does something; Tab still moves on.
    if (event->key() == Qt::Key_Space && event->text() == QStringLiteral(" ")) {
        Navigate();
        return;
    }
    if (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) {
        QLabel::keyPressEvent(event);
        return;
    }
    // Other keys end here instead of going on to the parent widget.
    event->accept();
}

void CStaticLink::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    if (!hasFocus()) return;
    // The frame lies around the text alone for a left-aligned link, around
    // the whole control otherwise.
    QRect frame = rect();
    if ((style_ & 0xF) == 0) {
        frame = fontMetrics().boundingRect(contentsRect(), int(alignment()), text());
        frame.adjust(-1, -1, 1, 1);
        frame = frame.intersected(rect());
    }
    QPainter painter(this);
    painter.setPen(QPen(palette().color(QPalette::WindowText), 1, Qt::DotLine));
    painter.setBrush(Qt::NoBrush);
    // A one-pixel pen draws a rectangle one pixel beyond its width and height, hence the
    // shrinking: in a control 100 wide the right edge falls on x = 99.
    painter.drawRect(frame.adjusted(0, 0, -1, -1));
}

void CStaticLink::focusInEvent(QFocusEvent* event) {
    QLabel::focusInEvent(event);
    // The frame is painted only while hasFocus() holds, so a change of focus needs a repaint.
    update();
}

void CStaticLink::focusOutEvent(QFocusEvent* event) {
    QLabel::focusOutEvent(event);
    update();
}

}  // namespace wizard
