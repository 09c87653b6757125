#include "src/update/signature.h"

#include <optional>
#include <string>

#include "src/update/deb_signature.h"
#include "src/update/gpgv.h"
#include "src/update/image_digest.h"

namespace {

webshell::Error refusal(const std::string& why) {
  return webshell::make_error(std::string(kNotSignedByPublisher) + ": " + why);
}

constexpr const char* kUnsigned = "no signature in the file";

webshell::Result<void> judged(const SignatureCheck& check) {
  switch (check.verdict) {
    case SignatureVerdict::Good:
      return {};
    case SignatureVerdict::Mismatch:
      return refusal("the signature does not match the file");
    case SignatureVerdict::UnknownKey:
      return refusal("signed by an unknown key");
    case SignatureVerdict::UnusableKey:
      return refusal("signed by an expired or revoked key");
    case SignatureVerdict::Unreadable:
      return refusal("the signature cannot be read");
    case SignatureVerdict::CannotCheck:
      break;
  }
  return refusal("the signature cannot be checked (" + check.detail + ")");
}

webshell::Result<void> check_image(int fd, std::uint64_t size, std::string_view trusted_keys) {
  webshell::Result<std::optional<ImageSections>> sections = find_image_sections(fd, size);
  if (!sections.ok()) {
    return refusal("the application image cannot be read (" + sections.error() + ")");
  }
  if (!*sections) return refusal(kUnsigned);
  webshell::Result<ImageDigest> digest = image_digest(fd, size, **sections);
  if (!digest.ok()) {
    return refusal("the application image cannot be read (" + digest.error() + ")");
  }
  if (digest->signature.empty()) return refusal(kUnsigned);
  const std::string signed_text = digest->sha256_hex;
  return judged(check_detached_signature(trusted_keys, digest->signature,
                                         [&](int out) { return write_fully(out, signed_text); }));
}

webshell::Result<void> check_package(int fd, std::string_view trusted_keys) {
  webshell::Result<std::optional<std::string>> signature = read_deb_origin_signature(fd);
  if (!signature.ok()) return refusal("the package cannot be read (" + signature.error() + ")");
  if (!*signature || (*signature)->empty()) return refusal(kUnsigned);
  return judged(check_detached_signature(trusted_keys, **signature,
                                         [fd](int out) { return write_deb_signed_data(fd, out); }));
}

}  // namespace

webshell::Result<void> check_update_signature(Handover handover, int fd, std::uint64_t size,
                                              std::string_view trusted_keys) {
  if (trusted_keys.empty()) return {};
  switch (handover) {
    case Handover::InstallerProgram:
      return {};
    case Handover::ApplicationImage:
      return check_image(fd, size, trusted_keys);
    case Handover::PackageOpener:
      return check_package(fd, trusted_keys);
  }
  return {};
}
