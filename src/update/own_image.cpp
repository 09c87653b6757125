#include "src/update/own_image.h"

#include <cstdlib>

namespace {

ImageStart& recorded() {
  static ImageStart start;
  return start;
}

std::optional<std::string> take(const char* name, bool keep_it) {
  const char* value = std::getenv(name);
  std::optional<std::string> taken;
  if (value != nullptr && value[0] != '\0') taken = value;
  if (!keep_it) unsetenv(name);
  return taken;
}

}  // namespace

void record_image_start(bool application_image) {
  ImageStart& start = recorded();
  start = ImageStart{};
  std::optional<std::string> image = take("APPIMAGE", true);
  std::optional<std::string> replaces = take(kReplacesVariable, false);
  std::optional<std::string> sha256 = take(kDigestVariable, false);
  if (!application_image || !image || !image->starts_with('/')) return;
  start.image = std::move(image);
  if (replaces && replaces->starts_with('/') && sha256) {
    start.replaces = std::move(replaces);
    start.sha256 = std::move(sha256);
  }
}

const ImageStart& image_start() {
  return recorded();
}

std::optional<std::string> user_image() {
  const ImageStart& start = recorded();
  return start.replaces ? start.replaces : start.image;
}
