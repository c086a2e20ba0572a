// Secrets a user hands a program: read from standard input or from a file
// that only its owner may read, never from the command line (which every
// process of the machine can read) or the environment.
//
// The file must be a regular file of the calling user with no access for the
// group or others (mode 0600 or stricter); a symbolic link is not followed.
// Lines end at LF (a CR before it is dropped); at most 4 KiB are read. The
// bytes read are wiped once they are handed over.
#pragma once

#include <string>
#include <vector>

#include "Secret.h"

namespace plat {

// The first count lines of file, or of standard input when file is empty, as
// UTF-8 decoded texts. False with *error saying why (the file's name, never
// its content) when the file cannot be opened, is not private to the user, or
// holds fewer lines, or an empty one.
bool ReadSecretLines(const std::string& file, size_t count, std::vector<SecretString>* lines, std::string* error);

}  // namespace plat
