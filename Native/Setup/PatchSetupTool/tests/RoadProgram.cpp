// The update utility's road as its user takes it, in a process of its own
// so that tests can kill it: the utility's start-up with the given words,
// the staging server the user chose saved by the utility's own writer, the
// Update action of the settings dialog, and every message box answered for
// the user (yes to a question) and printed, a failure's box closing the
// settings dialog as the user's Cancel would.
//
//   PatchSetupRoadProgram <output file> <update manager program name> <host:port | proxy=host:port | -> [utility words...]
//
// Writes "box <text id>" or "notice <text>" per box, then "end", into the
// output file (not to its standard output, which the programs the road
// starts keep). The waits of the road take at most 300 ms of real time each,
// but for the one that gives a just started update manager its time to come
// up: that one lasts until the manager's pipe is there, at most as long as
// asked; and for the one-second waits (for a busy or starting update
// manager, between products), which last their second, as a manager that
// still sends the last messages of a long answer needs. Its clock counts
// every wait whole.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ManagerClient.h"
#include "Module.h"
#include "Pipes.h"
#include "ServiceControl.h"
#include "Text.h"
#include "Time.h"
#include "ToolStartup.h"
#include "UpdateRoad.h"
#include "UpdateSettings.h"
#include "UtilityDialogs.h"
#include "WizardControls.h"

namespace {

using namespace patchsetup;

class ShortWaits : public plat::IWaitClock {
public:
    DWORD Ticks() override { return GetTickCount() + skipped_; }
    void Sleep(DWORD ms) override {
        const DWORD start = GetTickCount();
        if (ms >= kManagerStartWait) {
            // The road's only wait this long follows the update manager's
            // start; under load its copy may take longer than 300 ms to listen.
            const std::string pipe = plat::PipeHostPath(UpdateManagerNames().pipe);
            while (!pipe.empty() && !Listening(pipe) && GetTickCount() - start < ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (ms == kManagerRetryWait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms < 300 ? ms : 300));
        }
        const DWORD real = GetTickCount() - start;
        skipped_ += ms > real ? ms - real : 0;
    }

private:
    static constexpr DWORD kManagerStartWait = 5000;
    static constexpr DWORD kManagerRetryWait = 1000;

    // True when a socket listens at path (the kernel's table of local
    // sockets, so that the file a killed manager left does not count and
    // the manager sees no extra client).
    static bool Listening(const std::string& path) {
        std::ifstream table("/proc/net/unix");
        std::string line;
        const std::string tail = " " + path;
        while (std::getline(table, line)) {
            if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) continue;
            std::istringstream fields(line);
            std::string num, refs, protocol, flags;
            fields >> num >> refs >> protocol >> flags;
            if (flags == "00010000") return true;
        }
        return false;
    }
    DWORD skipped_ = 0;
};

// The id of a text of the resource library (the higher one of two equal
// texts: the boxes use 144, the status line 140), 0 for any other text.
UINT TextIdOf(const QString& text) {
    for (UINT id = 159; id >= 132; --id)
        if (wizard::LoadText(id) == text) return id;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 87;
    FILE* out = std::fopen(argv[1], "w");
    if (!out) return 2;
    const std::wstring program = plat::GetExecutablePath();
    std::vector<std::wstring> words;
    for (int i = 4; i < argc; ++i) words.push_back(plat::FromUtf8(argv[i]));
    std::unique_ptr<plat::ResourceModule> module;
    if (!StartUtility(words, program.substr(0, program.find_last_of(L"/\\") + 1), &module)) return 2;
    std::wstring why;
    if (!wizard::EnsureApplication(&why)) return kExitNoDisplay;
    Road().managerImage = plat::FromUtf8(argv[2]);
    ShortWaits clock;
    (void)plat::SetWaitClock(&clock);

    // "host:port": that staging server; "proxy=host:port": the maker's
    // server through that proxy; "-": the settings as they are.
    std::string server = argv[3];
    if (server != "-") {
        UpdateSettings settings;
        (void)ReadUpdateSettings(SettingsFilePath(), &settings);
        const bool proxy = server.rfind("proxy=", 0) == 0;
        if (proxy) server = server.substr(6);
        const size_t colon = server.rfind(':');
        const std::wstring host = plat::FromUtf8(server.substr(0, colon));
        const auto port = static_cast<uint16_t>(std::stoi(server.substr(colon + 1)));
        settings.serverType = proxy ? 0 : 1;
        settings.useProxy = proxy;
        if (proxy) {
            settings.proxyServer = host;
            settings.proxyPort = port;
        } else {
            settings.stagingServers = {{host, port}};
        }
        if (WriteUpdateSettings(SettingsFilePath(), settings) != 0) return 3;
    }
    SetMessageBoxHookForTests([out](QMessageBox& box) {
        const UINT id = TextIdOf(box.text());
        if (id) {
            std::fprintf(out, "box %u\n", id);
        } else {
            std::fprintf(out, "notice %s\n", box.text().toStdString().c_str());
        }
        std::fflush(out);
        if (box.icon() == QMessageBox::Critical) {
            QTimer::singleShot(0, [] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* dialog = dynamic_cast<CKROSettingDlg*>(w)) dialog->reject();
            });
        }
        return (box.standardButtons() & QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    });
    {
        CKROSettingDlg dialog;
        QEventLoop loop;
        QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
        dialog.OnUpdate();
        loop.exec();
        UpdateWorker::Get().Join();
    }
    SetMessageBoxHookForTests(nullptr);
    plat::SetCurrentResourceModule(nullptr);
    std::fprintf(out, "end\n");
    std::fclose(out);
    return 0;
}
