// Signed PE fixtures made at test time (testing/make_signed_images.sh):
// resource-only DLLs built with the mingw-w64 binutils and signed with
// osslsigncode under test CAs made with openssl. Built once per test process
// into a folder of its own; tests skip with the returned reason when a tool
// is missing.
#pragma once

#include <string>
#include <vector>

namespace nox_test {

// Runs a program found on the PATH with its arguments (no shell); its exit
// code as WaitChild gives it, -1 when it could not be started. Standard output
// and error go to *output when it is given.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);
// True when the program is on the PATH.
bool ToolInstalled(const std::string& name);

// The signer name the fixtures are signed by (the build's expected signer).
constexpr char kFixtureSigner[] = "ZQ";

class SignedImages {
public:
    // The fixtures, or null with the reason in *whyNot (a missing tool, a
    // failed build). The XML resource 101 of every image is Payload().
    static const SignedImages* Get(std::string* whyNot);

    // The host path of a fixture: "unsigned.dll", "signed.dll", "case.dll",
    // "otherca.dll", "expired.dll", "twice.dll", "changed.dll",
    // "truncated.dll", "sha1.dll", "appended.dll", "subject.dll", "unit.dll",
    // "zqca.dll", "rdn.dll"; the anchors "ca.pem", "other-ca.pem" and "zq-ca.pem".
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    const std::string& Folder() const { return folder_; }
    static std::string Payload();
    static std::vector<std::string> ImageNames();

private:
    std::string folder_;
};

}  // namespace nox_test
