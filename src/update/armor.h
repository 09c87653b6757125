#pragma once

// Undoing OpenPGP's ASCII armor: the verifier reads its keyring only in binary form, and the
// built-in keys are kept armored. This is decoding alone; what the packets mean is the
// verifier's business.

#include <string>
#include <string_view>

#include "webshell/core/result.h"

// The binary packets of every "PUBLIC KEY BLOCK" in `text`, in order, joined (a keyring).
// Fails when there is no such block, or one whose body is not base64.
webshell::Result<std::string> dearmor_public_keys(std::string_view text);
