// The wizard's step panel: the steps of the wizard in a tree, each with its
// status picture (completed, current, pending), and two links below. A page
// names its step by its caption's string number; activating the page makes
// that step current.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QTreeWidget>
#include <QWidget>
#include <string>
#include <vector>

#include "StaticLink.h"
#include "WinTypes.h"

namespace wizard {

struct _tagStateItem {
    int nTextId;
    uint32_t nStepId;
    BOOL bVisible;
    int nStatus;
};
static_assert(sizeof(_tagStateItem) == 16, "four 32-bit fields");

inline constexpr int kStepCompleted = 0;
inline constexpr int kStepCurrent = 1;
inline constexpr int kStepPending = 2;

// The tree of the panel: a display only, it takes no clicks, keys or focus.
// Each step shows its picture and its whole caption, wrapped to the width.
class CStatusCtrl : public QTreeWidget {
    Q_OBJECT
public:
    explicit CStatusCtrl(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    QPointer<QWidget> previous_;
};

struct StepPanelProfile {
    int treeId = 1151;
    int firstLinkId = 1145;
    int secondLinkId = 1146;
    // The strings the links show.
    UINT firstLinkText = 311;
    UINT secondLinkText = 312;
    UINT stepBitmap = 214;
    std::vector<_tagStateItem> defaultSteps;
    // SuiteInstaller: ShowLinks hides the first link and shows the second;
    // SetupShell: both follow the flag.
    bool firstLinkFollowsFlag = false;
    bool showLinks = true;
    // SetupShell: the links are shown only where a web browser is installed
    // (BrowserInstalled), whatever showLinks says.
    bool showLinksWithBrowser = false;
    bool purpleOnNavigate = false;
    // SetupShell: a reset makes only group 1 visible.
    bool resetShowsOnlyFirstGroup = false;
};

// Whether a web browser is installed: the registry key
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Internet Explorer opens for reading
// and its value "Version" can be read.
bool BrowserInstalled();

class CNavationCtrl : public QWidget {
    Q_OBJECT
public:
    CNavationCtrl(const StepPanelProfile& profile, QWidget* parent = nullptr);

    void SetCurrentStep(uint32_t stepId);
    void SetCurrentStepByText(int textId);
    void ShowStepByText(int textId, BOOL show, BOOL refresh);
    void ShowStep(uint32_t stepId, BOOL show, BOOL refresh);
    void ShowStepRange(uint32_t first, uint32_t last, BOOL show, BOOL refresh);
    int FindStepIndex(uint32_t stepId) const;
    std::vector<_tagStateItem>& GetSteps() { return steps_; }
    void SetSteps(const std::vector<_tagStateItem>& steps) { steps_ = steps; }
    void BuildStepTree();
    void UpdateStepTree();
    // The step state file (an INI file of the system): section "Status".
    void LoadStepState(const std::wstring& path);
    void SaveStepState(const std::wstring& path) const;
    void SetFirstLinkTarget(const std::wstring& target);
    void SetSecondLinkTarget(const std::wstring& target);
    void ShowLinks(BOOL show);
    void RepositionControls();
    void ResetStepStates();

    CStatusCtrl* Tree() { return tree_; }
    CStaticLink* FirstLink() { return first_; }
    CStaticLink* SecondLink() { return second_; }
    // The picture of a status (outside 0-3: the pending picture).
    QPixmap StatusImage(int status) const;
    static int ImageOf(int status) { return status >= 0 && status <= 3 ? status : kStepPending; }
    QColor Background() const { return background_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QTreeWidgetItem* FindStepTreeItem(int index) const;
    QTreeWidgetItem* MakeEntry(const _tagStateItem& step) const;
    static void SetLook(QTreeWidgetItem* entry, const _tagStateItem& step, const QPixmap& image);

    StepPanelProfile profile_;
    CStatusCtrl* tree_;
    CStaticLink* first_;
    CStaticLink* second_;
    std::vector<_tagStateItem> steps_;
    std::vector<QPixmap> images_;
    QColor background_{191, 208, 215};
    QColor text_{0, 0, 0};
    bool showLinks_ = true;
};

}  // namespace wizard
