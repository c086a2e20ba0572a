// A static text that works as a hyperlink: underlined in blue (purple once
// followed), a hand pointer over it, and a click or the space bar opens its
// target with the desktop's opener. Only a plain text static is coloured; a
// static with any other style (SS_NOPREFIX included) is drawn as it is but
// still opens its target.
#pragma once

#include <QColor>
#include <QLabel>
#include <string>

#include "WinTypes.h"
#include "WizardControls.h"

namespace wizard {

class CStaticLink : public QLabel {
    Q_OBJECT
public:
    // style: the static's style bits (SS_LEFT, SS_CENTER, SS_NOPREFIX, ...).
    explicit CStaticLink(QWidget* parent = nullptr, DWORD style = SS_LEFT);

    void SetTarget(const std::wstring& target) { target_ = target; }
    const std::wstring& Target() const { return target_; }
    void SetStaticStyle(DWORD style);
    DWORD StaticStyle() const { return style_; }
    // SetupShell's links turn purple on every successful Navigate.
    void SetPurpleOnNavigate(bool on) { purpleOnNavigate_ = on; }
    QColor LinkColor() const { return color_; }
    // Gives the link the control number id and a target (null: empty).
    void SubclassLink(int id, const wchar_t* target);

    // Opens the target, else the string of the control's own number, else
    // its text; beeps and answers false when none opens.
    bool Navigate();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool Coloured() const { return (style_ & 0xFF) <= 2; }
    void ApplyLook();

    std::wstring target_;
    DWORD style_ = 0;
    QColor color_{0, 0, 255};
    bool purpleOnNavigate_ = false;
};

}  // namespace wizard
