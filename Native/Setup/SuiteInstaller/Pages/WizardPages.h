// The installer's wizard: its sheet and the licence, install and report
// pages on the wizard kit, and the link targets of the step panel.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QTimer>
#include <string>
#include <thread>

#include "App/PatchInstApp.h"
#include "LicenseText.h"
#include "Patch/Patch.h"
#include "SetupSheet.h"
#include "StaticLink.h"

class CPageLicense : public wizard::CSetupPage {
    Q_OBJECT
public:
    explicit CPageLicense(CPatchInstApp& app);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    void OnAccept();
    void OnDecline();
    void OnCommand(int id);

private:
    CPatchInstApp& app_;
    wizard::CLicenseRichEditCtrl* text_;
    QRadioButton* accept_;
    QRadioButton* decline_;
};

class CPageInstall : public wizard::CSetupPage, private IInstallProgress {
    Q_OBJECT
public:
    explicit CPageInstall(CPatchInstApp& app);
    ~CPageInstall() override;
    bool OnInitDialog() override;
    bool OnSetActive() override;
    int OnWizardNext() override;
    bool Finished() const { return finished_; }
    QProgressBar* Progress() { return progress_; }
    // Timer 200: one step of the bar (past its end it starts over).
    void OnTimer();
    // The thread's messages, on the wizard's thread.
    void OnStatus(const std::wstring& text);
    void OnEnd();
    // The pause at the full bar before the report page, in milliseconds.
    int m_nEndPause = 1000;

private:
    std::wstring LoadString(int id) override;
    void Status(const std::wstring& text) override;
    void Ended() override;

    CPatchInstApp& app_;
    QProgressBar* progress_;
    QLabel* status_;
    QLabel* instruction_;
    QLabel* progressCaption_;
    QTimer timer_;
    bool finished_ = false;
    CInstallState state_;
    std::thread thread_;
};

class CPageReport : public wizard::CSetupPage {
    Q_OBJECT
public:
    explicit CPageReport(CPatchInstApp& app);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    bool OnWizardFinish() override;

private:
    CPatchInstApp& app_;
    wizard::CStaticLink* link_;
    QLabel* picture_;
};

class CSetupSheet : public wizard::CNavigatePropertySheet {
    Q_OBJECT
public:
    CSetupSheet(CPatchInstApp& app, const std::wstring& caption);

    CPageLicense m_pageLicense;
    CPageInstall m_pageInstall;
    CPageReport m_pageReport;

protected:
    bool OnInitDialog() override;
};

// The step panel's links: WebSiteLink and "<product code>_ReadMeFile" of the
// language's section of SuiteInstaller.inf.
std::wstring GetWebSiteLink(const CPatchInstApp& app);
std::wstring GetReadMeFile(const CPatchInstApp& app);
