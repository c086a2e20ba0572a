#include "LicenseText.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>

#include "Errors.h"
#include "Files.h"

namespace wizard {

namespace {
// A licence is text for reading: anything larger is no licence file.
constexpr size_t kMaxLicenseBytes = 8u << 20;
}  // namespace

CLicenseRichEditCtrl::CLicenseRichEditCtrl(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setFocusPolicy(Qt::StrongFocus);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Scrolling through the scroll bar (a drag, a click on it, the wheel) is
    // tested at once; the keys test when they are released.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        if (!keyScroll_) TestReadToEnd();
    });
}

DWORD CLicenseRichEditCtrl::LoadLicenseText(const std::wstring& path) {
    clear();
    std::string bytes;
    if (const DWORD rc = plat::ReadWholeFile(path, &bytes)) return rc;
    if (bytes.size() > kMaxLicenseBytes) return ERROR_FILE_TOO_LARGE;
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    setPlainText(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return 0;
}

void CLicenseRichEditCtrl::TestReadToEnd() {
    const QScrollBar* bar = verticalScrollBar();
    if (bar->value() >= bar->maximum() - 3) {
        readToEnd_ = true;
        emit command(kLicenseReadToEnd);
    }
}

void CLicenseRichEditCtrl::keyPressEvent(QKeyEvent* event) {
    // The keys that scroll the text, and how.
    struct KeyScroll {
        int key;
        QAbstractSlider::SliderAction action;
    };
    static constexpr KeyScroll kScrolls[] = {
        {Qt::Key_PageUp, QAbstractSlider::SliderPageStepSub}, {Qt::Key_PageDown, QAbstractSlider::SliderPageStepAdd},
        {Qt::Key_End, QAbstractSlider::SliderToMaximum},      {Qt::Key_Home, QAbstractSlider::SliderToMinimum},
        {Qt::Key_Up, QAbstractSlider::SliderSingleStepSub},   {Qt::Key_Down, QAbstractSlider::SliderSingleStepAdd},
    };
    QScrollBar* bar = verticalScrollBar();
    keyScroll_ = true;
    for (const KeyScroll& s : kScrolls)
        if (event->key() == s.key) bar->triggerAction(s.action);
    switch (event->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            keyScroll_ = false;
            QWidget::keyPressEvent(event);  // moves the focus on
            return;
        default:
            break;  // letters, Delete, Backspace, Enter, shortcuts: dropped
    }
    keyScroll_ = false;
    event->accept();
}

void CLicenseRichEditCtrl::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
    TestReadToEnd();
}

void CLicenseRichEditCtrl::mousePressEvent(QMouseEvent* event) {
    // No selection, no context menu, no middle-button paste or scrolling.
    event->accept();
}

void CLicenseRichEditCtrl::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() == Qt::LeftButton) TestReadToEnd();
}

void CLicenseRichEditCtrl::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void CLicenseRichEditCtrl::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

void CLicenseRichEditCtrl::inputMethodEvent(QInputMethodEvent* event) { event->accept(); }

bool CLicenseRichEditCtrl::canInsertFromMimeData(const QMimeData* /*source*/) const { return false; }

}  // namespace wizard
