// Outside checks of the data cipher: the key of a pass phrase derived apart
// from the code under test (Python's hashlib), and openssl's own AES-256-CBC
// over a blob's ciphertext.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Registry.h"
#include "ShellCommands.h"
#include "TestSupport.h"

namespace nox_test {

inline bool CipherToolsInstalled() {
    return ::access("/usr/bin/python3", X_OK) == 0 && std::system("openssl version >/dev/null 2>&1") == 0;
}

// Sets the string value name of HKLM key to value; a null value removes the
// key (the cipher's pass phrase setting: the built-in phrase then stands).
inline void SetMachineString(const wchar_t* key, const wchar_t* name, const wchar_t* value) {
    if (!value) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
        return;
    }
    plat::RegKey k;
    if (k.Create(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS || plat::RegSetString(k.get(), name, value) != ERROR_SUCCESS)
        throw std::runtime_error("cannot set a machine registry value");
}

inline std::string RunAndCapture(const std::string& command) { return nox_test::CommandOutput(command); }

// The AES-256 key of a pass phrase as 64 hex digits: MD5 of its UTF-16LE
// bytes, then MD5(0x36-pad ^ h) || MD5(0x5C-pad ^ h). The phrase must not
// hold a single quote.
inline std::string DeriveCipherKeyHex(const std::string& passPhraseUtf8) {
    const std::string derive =
        "/usr/bin/python3 -c 'import hashlib,sys\n"
        "h=hashlib.md5(sys.argv[1].encode(\"utf-16-le\")).digest()\n"
        "a=bytes(x^y for x,y in zip(h+bytes(48),b\"\\x36\"*64))\n"
        "b=bytes(x^y for x,y in zip(h+bytes(48),b\"\\x5c\"*64))\n"
        "print((hashlib.md5(a).digest()+hashlib.md5(b).digest()).hex())' '" +
        passPhraseUtf8 + "'";
    std::string key = RunAndCapture(derive);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return key;
}

// "openssl enc -d -aes-256-cbc" with the key and a zero IV over ciphertext;
// false when openssl refuses it.
inline bool OpensslDecrypt(const std::string& keyHex, const std::string& ciphertext, std::string* plain) {
    const std::string dir = MakeTempFolder("openssl");
    WriteHostFile(dir + "/cipher.bin", ciphertext);
    const std::string cmd = "openssl enc -d -aes-256-cbc -K " + keyHex + " -iv 00000000000000000000000000000000 -in " +
                            dir + "/cipher.bin -out " + dir + "/plain.bin";
    if (std::system(cmd.c_str()) != 0) return false;
    *plain = ReadHostFile(dir + "/plain.bin");
    return true;
}

}  // namespace nox_test
