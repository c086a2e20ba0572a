// The composite signature test of the update commands (their IsSignValid):
// the file exists, its embedded signature verifies, and only then its one
// certificate entry names the maker.
#pragma once

#include "PatchCryptography.h"

// The signer name of the maker's code-signing certificate: the platform's
// constant of the build (NOX_UPDATE_SIGNER), the same for every build that
// signs packages; its whole subject is plat::kMakerSubject.
extern const wchar_t* const kExpectedSignerName;

int IsSignValidWith(CCryptography& cryptography, const wchar_t* path);
