// JobClient account: the engine's service account, as the web service's
// account step sets it. The key store's master key is kept under this
// account, so an encrypted session's password is found again by a mount or a
// conversion only once it is set; jobs run with its logon.
#include <cstdio>
#include <string>
#include <vector>

#include "ClientSupport.h"
#include "CoreApiForwards.h"
#include "SecretInput.h"
#include "Text.h"

namespace jobclient {

int AccountCommand(const std::vector<std::string>& args) {
    Options o;
    if (!o.Parse(args, {"--user", "--password-file"}, {"--password-stdin"}, "account") || !o.words.empty() ||
        (o.Flag("--password-stdin") && !o.Value("--password-file").empty())) {
        std::fprintf(stderr,
                     "usage: JobClient account [--user NAME] [--password-stdin | --password-file FILE]\n"
                     "  the account name (unless --user gives it) and its password, one a line, are read from\n"
                     "  standard input or from FILE, which only its owner may read (mode 0600)\n");
        return kExitUsage;
    }
    const std::string user = o.Value("--user");
    std::vector<plat::SecretString> lines;
    std::string error;
    if (!plat::ReadSecretLines(o.Value("--password-file"), user.empty() ? 2 : 1, &lines, &error)) {
        std::fprintf(stderr, "JobClient account: %s\n", error.c_str());
        return kExitUsage;
    }
    const std::wstring name = user.empty() ? lines[0].str() : plat::FromUtf8(user);
    const plat::SecretString& password = lines.back();
    const std::string shown = plat::ToUtf8(name);
    // The account must log on with this password (through PAM) and be an
    // administrator of this machine; nothing is kept otherwise.
    if (const DWORD rc = QxCheckAdminAccountValid(name, password.str())) {
        std::fprintf(stderr,
                     "JobClient account: %s cannot be the service account: it does not log on with this password "
                     "or is not an administrator of this machine (%s)\n",
                     shown.c_str(), CodeText(rc).c_str());
        return kExitFailed;
    }
    if (const DWORD rc = QxSaveAdminAccount(name, password.str())) {
        std::fprintf(stderr, "JobClient account: the service account %s was not saved (%s)\n", shown.c_str(),
                     CodeText(rc).c_str());
        return kExitFailed;
    }
    std::printf("the service account is %s\n", shown.c_str());
    return kExitDone;
}

}  // namespace jobclient
