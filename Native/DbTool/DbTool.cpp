// DbTool: one database step of the central management application, run by
// an administrator from the product's binary folder. It loads the Java
// runtime it is given (<jre_path>/lib/server/libjvm.so) and then libDbSetup.so
// from its own folder, both by absolute path, calls the export the option
// names, prints "java function return %d" and exits with the result (-1, exit
// status 255, for every failure of its own).
//
//   -t|-c|-co jre_path hostname\instance [username]   (the password is read
//                                                     from the console, not
//                                                     echoed)
//   -u jre_path
//   -v|-s jre_path [-overwrite]
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DbSetup.h"
#include "Files.h"
#include "Module.h"
#include "Secret.h"
#include "Text.h"

namespace {

void PrintUsage() {
    (void)std::fputs("usage: DbTool {-t | -c | -co} jre_path hostname\\instance [username]\n", stdout);
    (void)std::fputs("usage: DbTool -u jre_path \n", stdout);
    (void)std::fputs("usage: DbTool {-v | -s} jre_path [-overwrite]\n", stdout);
}

struct Request {
    std::string option;
    std::string jrePath;
    std::string server;
    std::string user;
    bool hasUser = false;
    bool overwrite = false;
};

bool ParseArguments(int argc, char** argv, Request* r) {
    if (argc < 3) return false;
    r->option = argv[1];
    r->jrePath = argv[2];
    if (r->option == "-t" || r->option == "-c" || r->option == "-co") {
        if (argc != 4 && argc != 5) return false;
        r->server = argv[3];
        if (argc == 5) {
            r->user = argv[4];
            r->hasUser = true;
        }
        return true;
    }
    if (r->option == "-u") return argc == 3;
    if (r->option == "-v" || r->option == "-s") {
        if (argc == 3) return true;
        if (argc == 4 && std::strcmp(argv[3], "-overwrite") == 0) {
            r->overwrite = true;
            return true;
        }
    }
    return false;
}

// One line from the console; on a terminal the typed characters are not
// echoed. End of input gives what was read so far (an empty password).
plat::SecretBytes ReadPassword() {
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        if (c != '\r') line.push_back(c);
    }
    c = 0;
    if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    plat::SecretBytes password(line);
    plat::WipeSecret(line);
    return password;
}

int Run(int argc, char** argv) {
    Request r;
    if (!ParseArguments(argc, argv, &r)) {
        PrintUsage();
        return -1;
    }
    // The runtime first, by absolute path: libDbSetup.so is linked against it.
    std::string jre = r.jrePath;
    if (jre.empty()) return -1;
    if (jre[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) return -1;
        jre = std::string(cwd) + "/" + jre;
    }
    while (jre.size() > 1 && jre.back() == '/') jre.pop_back();
    plat::Library jvm;
    if (jvm.Load(plat::FromUtf8(jre + "/lib/server/libjvm.so")) != ERROR_SUCCESS) return -1;
    jvm.Detach();  // the VM stays for the process
    // Options of the user's environment must not reach the VM.
    ::unsetenv("JAVA_TOOL_OPTIONS");
    ::unsetenv("_JAVA_OPTIONS");

    const std::wstring folder = plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&Run));
    plat::Library dbSetup;
    if (folder.empty() || dbSetup.Load(folder + L"\\libDbSetup.so") != ERROR_SUCCESS) return -1;

    int result = -1;
    if (r.option == "-t" || r.option == "-c" || r.option == "-co") {
        const char* name = r.option == "-t"   ? "checkConnection"
                           : r.option == "-c" ? "createDB"
                                              : "createDBWithOverWrite";
        auto call = reinterpret_cast<PFN_checkConnection>(dbSetup.GetProc(name));
        if (!call) return -1;
        plat::SecretBytes password = r.hasUser ? ReadPassword() : plat::SecretBytes();
        const std::wstring server = plat::FromUtf8(r.server);
        const std::wstring user = plat::FromUtf8(r.user);
        plat::SecretString widePassword(plat::FromUtf8(password.str()));
        password.Wipe();
        result = call(server.c_str(), user.c_str(), widePassword.c_str());
    } else {
        const char* name =
            r.option == "-u" ? "createDBOnlyUpgrade"
            : r.option == "-v"
                ? (r.overwrite ? "createJavaDB_PYX_WithOverWrite" : "createJavaDB_PYX_WithOutOverWrite")
                : (r.overwrite ? "createJavaDB_VSPHERE_WithOverWrite" : "createJavaDB_VSPHERE_WithOutOverWrite");
        auto call = reinterpret_cast<PFN_createDBOnlyUpgrade>(dbSetup.GetProc(name));
        if (!call) return -1;
        result = call();
    }
    (void)std::printf("java function return %d \n", result);
    (void)std::fflush(stdout);
    // libDbSetup.so stays loaded: the VM it started keeps running threads.
    dbSetup.Detach();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int rc = Run(argc, argv);
    (void)std::fflush(stdout);
    // The VM's threads keep running: end the process at once with the
    // result's low byte (255 for -1).
    std::_Exit(rc & 0xFF ? rc & 0xFF : (rc == 0 ? 0 : 255));
}
