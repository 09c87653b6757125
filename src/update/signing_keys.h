#pragma once

#include <string_view>

// The armored public keys the build was given (VELTO_UPDATE_SIGNING_KEYS), or the empty text when
// it was given none: then updates are handed over unchecked.
std::string_view built_in_signing_keys();
