// SetupShell's one-page wizard on the wizard kit: the install list with each
// item's status, the choice between adding the exceptions (for the network
// locations ticked) and skipping, and the command to add them later.
#pragma once

#include <QCheckBox>
#include <QRadioButton>
#include <QTimer>
#include <string>

#include "SetupSheet.h"
#include "SetupShellApp.h"

class CSetupShellPage : public wizard::CSetupPage {
    Q_OBJECT
public:
    explicit CSetupShellPage(CSetupShellApp& app);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    bool OnWizardFinish() override;
    void OnSkip();
    void OnAdd();
    // The check of the location boxes (with the advanced firewall only).
    void CheckLocations();

private:
    CSetupShellApp& app_;
    QRadioButton* add_;
    QRadioButton* skip_;
    QCheckBox* domain_;
    QCheckBox* privateBox_;
    QCheckBox* publicBox_;
    QTimer foreground_;
};

class CSetupShellSheet : public wizard::CNavigatePropertySheet {
    Q_OBJECT
public:
    CSetupShellSheet(CSetupShellApp& app, const std::wstring& caption);
    CSetupShellPage m_page;

protected:
    bool OnInitDialog() override;
};

// The wizard of an installation run: builds and runs the sheet; false when
// the user cancelled (nothing is to be changed), and also when there is no
// display or no resource library to build the page from (logged at Error).
bool RunSetupShellWizard(CSetupShellApp& app);
// The path of the resource library: "<work>libInstallerStrings.so", else
// "<work><language>\libInstallerStrings.so".
std::wstring InstallerStringsPath(const CSetupShellApp& app);

// What follows the start-up: the wizard of an installation run (Cancel ends
// the run), then the adds unless skip was chosen, or the removes.
void ContinueSetupShell(CSetupShellApp& app, CSetupShellApp::Next next);
