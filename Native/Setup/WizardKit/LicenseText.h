// The licence agreement: shown read-only from "license.txt" (UTF-8), it can
// be scrolled and read but not changed or selected by typing, and it tells its
// page (command 1324) each time the reader is within 3 of the end.
#pragma once

#include <QTextEdit>
#include <string>

#include "WinTypes.h"

namespace wizard {

inline constexpr int kLicenseReadToEnd = 1324;

class CLicenseRichEditCtrl : public QTextEdit {
    Q_OBJECT
public:
    explicit CLicenseRichEditCtrl(QWidget* parent = nullptr);

    // Reads the file at path (a path of the system) into the control: 0, or
    // the error with the control left empty.
    DWORD LoadLicenseText(const std::wstring& path);
    bool ReadToEnd() const { return readToEnd_; }

signals:
    // The WM_COMMAND the page receives: kLicenseReadToEnd.
    void command(int id);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;

private:
    void TestReadToEnd();

    bool readToEnd_ = false;
    bool keyScroll_ = false;
};

}  // namespace wizard
