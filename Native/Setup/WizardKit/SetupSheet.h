// The wizard sheet of the setup programs and its page bases. The sheet is a
// dialog with a header, a divider under it and one above the buttons, the
// step panel on its left (it widens itself by the panel's width), the message
// panel under the header and its pages, one shown at a time. Controls are
// found by their numbers (FindControl); the buttons answer SetWizardButtons
// and PressButton as the property sheet's messages did.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QPushButton>
#include <QRect>
#include <functional>
#include <string>
#include <vector>

#include "MessagePanel.h"
#include "StepPanel.h"
#include "WinTypes.h"
#include "WizardControls.h"

namespace wizard {

// What differs between the programs that build their wizards on the kit.
struct SheetProfile {
    int navigationWidth = 179;
    // The default page rectangle as left, top, right, bottom.
    int pageLeft = 193, pageTop = 60, pageRight = 491, pageBottom = 500;
    UINT headerBitmap = 210;
    UINT watermarkBitmap = 212;
    UINT backgroundBitmap = 211;
    UINT messageBitmap = 216;
    UINT icon = 128;
    StepPanelProfile steps;
    // The question before cancelling: asked when set (string, else the
    // fallback), through ask (a message box: Yes 6, No 7).
    bool askBeforeCancel = true;
    UINT cancelQuestion = 358;
    std::wstring cancelFallback = L"Are you sure you want to cancel Setup?";
    // The sheet's Cancel caption (0: none set by the sheet).
    UINT cancelCaption = 0;
    std::wstring cancelCaptionFallback = L"Cancel";
    std::function<int(const std::wstring& text, const std::wstring& caption, UINT type)> ask;
};

SheetProfile SuiteInstallerProfile();
SheetProfile SetupShellProfile();

class CNavigatePropertySheet;

// A page: it moves itself into place and makes its step current when it
// becomes active.
class CNavigatePropertyPage : public QWidget {
    Q_OBJECT
public:
    explicit CNavigatePropertyPage(QWidget* parent = nullptr);

    int m_nStepTextId = 0;
    DWORD m_dwFlags = 0;
    CNavigatePropertySheet* Sheet() const { return sheet_; }

    // Called once, when the page is first shown.
    virtual bool OnInitDialog() { return true; }
    virtual bool OnSetActive();
    virtual bool OnKillActive() { return true; }
    // Next and Back: 0 moves on, -1 stays.
    virtual int OnWizardNext() { return 0; }
    virtual int OnWizardBack() { return 0; }
    // Finish: true ends the wizard.
    virtual bool OnWizardFinish() { return true; }
    virtual bool OnQueryCancel() { return true; }

    bool initialized_ = false;

private:
    friend class CNavigatePropertySheet;
    CNavigatePropertySheet* sheet_ = nullptr;
};

// A page painted on the background pattern that asks before the wizard is
// cancelled (when the profile says so).
class CSetupPage : public CNavigatePropertyPage {
    Q_OBJECT
public:
    explicit CSetupPage(int templateId, QWidget* parent = nullptr);

    int m_nTemplateId;
    bool OnInitDialog() override;
    bool OnQueryCancel() override;
    // The caption of the question box.
    std::wstring m_strQueryTitle;

protected:
    void paintEvent(QPaintEvent* event) override;

    QPixmap background_;
};

class CNavigatePropertySheet : public QDialog {
    Q_OBJECT
public:
    CNavigatePropertySheet(const SheetProfile& profile, const std::wstring& caption);
    ~CNavigatePropertySheet() override;

    void AddPage(CNavigatePropertyPage* page);
    int PageCount() const { return static_cast<int>(pages_.size()); }
    CNavigatePropertyPage* GetPage(int index) const { return pages_[static_cast<size_t>(index)]; }
    CNavigatePropertyPage* GetActivePage() const;
    int GetActiveIndex() const { return active_; }
    bool SetActivePage(int index);

    // Makes the window (once): the sheet's own controls, the panels and the
    // layout; then the first page becomes active.
    bool Create();
    // The modal run: ID_WIZFINISH, IDCANCEL, or -1 when the sheet could not
    // be made.
    int DoModal();

    // PSM_SETWIZBUTTONS, PSM_PRESSBUTTON and DM_SETDEFID.
    void SetWizardButtons(DWORD flags);
    void PressButton(int button);
    void SetDefaultButton(int id);
    QPushButton* Button(int id) const;

    void AddMessage(const QString& text, int kind);
    void ClearMessages();
    void ShowMessagePanel();
    void HideMessagePanel();
    void ShowNavigation();
    void HideNavigation();
    void SetNavigationWidth(int width);
    void SetCurrentStep(uint32_t stepId) { navigation_->SetCurrentStep(stepId); }
    void SetCurrentStepByText(int textId) { navigation_->SetCurrentStepByText(textId); }
    void ShowStep(uint32_t stepId, BOOL show, BOOL refresh) { navigation_->ShowStep(stepId, show, refresh); }
    void ShowStepByText(int textId, BOOL show, BOOL refresh) { navigation_->ShowStepByText(textId, show, refresh); }
    void ShowStepRange(uint32_t first, uint32_t last, BOOL show, BOOL refresh) {
        navigation_->ShowStepRange(first, last, show, refresh);
    }
    void LoadStepState(const std::wstring& path) { navigation_->LoadStepState(path); }
    void SaveStepState(const std::wstring& path) { navigation_->SaveStepState(path); }
    QRect GetPageRect() const { return rcPage_; }
    QRect GetFullPageRect() const { return rcFullPage_; }
    std::vector<_tagStateItem>& GetSteps() { return navigation_->GetSteps(); }
    void SetSteps(const std::vector<_tagStateItem>& steps) { navigation_->SetSteps(steps); }

    CNavationCtrl* Navigation() { return navigation_; }
    CMessagePanel* MessagePanel() { return messagePanel_; }
    bool MessagePanelShown() const { return messagePanelShown_; }
    bool NavigationWanted() const { return showNavigation_; }
    const SheetProfile& Profile() const { return profile_; }
    const std::wstring& Caption() const { return caption_; }
    int NavigationWidth() const { return navigationWidth_; }
    QSize InitialSize() const { return rcWindow_.size(); }

    // Places a page where its flags say (the full area or the page rectangle).
    void PlacePage(CNavigatePropertyPage* page);

public slots:
    void reject() override;

protected:
    // The sheet's dialog initialisation, after the window exists.
    virtual bool OnInitDialog();
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    QPixmap backgroundPattern_;

private:
    void ShiftChildren(int dx);
    void OnBack();
    void OnNext();
    void OnFinish();
    void OnCancel();

    SheetProfile profile_;
    std::wstring caption_;
    std::vector<CNavigatePropertyPage*> pages_;
    int active_ = -1;
    CNavationCtrl* navigation_ = nullptr;
    CMessagePanel* messagePanel_ = nullptr;
    QWidget* header_ = nullptr;
    QRect rcFullPage_;
    QRect rcPage_;
    QRect rcWindow_;
    int navigationWidth_;
    bool initialized_ = false;
    bool created_ = false;
    bool showNavigation_ = true;
    bool messagePanelShown_ = true;
    QPixmap headerPicture_;
    QPixmap watermark_;
};

}  // namespace wizard
