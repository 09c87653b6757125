#pragma once

// Checking one detached OpenPGP signature with the system's verifier, `gpgv` (looked up on
// PATH), trusting the given keys and nothing else: no keyring or option file of the user's is
// read. Everything the verifier gets (keyring, signature, signed bytes) is written into a private
// directory (0700) of the system temporary directory, removed again before the answer.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "webshell/core/result.h"

enum class SignatureVerdict {
  Good,         // made by one of the trusted keys over exactly these bytes
  Mismatch,     // made by a trusted key, over other bytes
  UnknownKey,   // made by a key that is not trusted
  UnusableKey,  // made by a trusted key that has expired or was revoked
  Unreadable,   // no OpenPGP signature could be read
  CannotCheck,  // the verifier did not run, or said nothing usable: see `detail`
};

struct SignatureCheck {
  SignatureVerdict verdict = SignatureVerdict::CannotCheck;
  std::string detail;  // for CannotCheck, e.g. "gpgv: No such file or directory (os error 2)"
};

// Writes the signed bytes into the descriptor it is given (a fresh private file).
using SignedDataWriter = std::function<webshell::Result<void>(int fd)>;

// `trusted_keys`: one or more armored public key blocks. `signature`: an armored (or binary)
// detached signature. Never fails: a check that cannot be made is a CannotCheck verdict.
// A verifier that has not answered within `limit` is stopped: the window waits for the check.
inline constexpr std::chrono::milliseconds kVerifierLimit{30000};
SignatureCheck check_detached_signature(std::string_view trusted_keys, std::string_view signature,
                                        const SignedDataWriter& write_signed_data,
                                        std::chrono::milliseconds limit = kVerifierLimit);

// Writes all of `bytes` to `fd`, going on after short writes.
webshell::Result<void> write_fully(int fd, std::string_view bytes);
