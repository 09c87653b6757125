#pragma once

// The application image this program was started from, and the user's file it is to take the
// place of after an update's handover.
//
// The runtime names the image it runs from in APPIMAGE. When a program that runs from an image
// hands over a new image, it gives the new program two variables of its own: the user's file to
// take the place of, and the SHA-256 of the handed-over file as it was checked. The new program
// trusts them for nothing: what it replaces, and from what, it checks itself (see
// image_replacement.h).

#include <optional>
#include <string>

inline constexpr const char* kReplacesVariable = "VELTO_UPDATE_REPLACES";
inline constexpr const char* kDigestVariable = "VELTO_UPDATE_SHA256";

struct ImageStart {
  std::optional<std::string> image;     // APPIMAGE, an absolute path
  std::optional<std::string> replaces;  // the user's file, from the handover
  std::optional<std::string> sha256;    // of the handed-over file, from the handover
};

// Reads APPIMAGE and the handover's variables, before anything can change them, and removes the
// handover's variables from the environment, so that no program started later inherits them.
// Call first in main, before any other thread exists. A program that is no application image
// records no image.
void record_image_start(bool application_image);
const ImageStart& image_start();

// The user's file that a handover from this program names: the one this program was to take the
// place of (taken or not: it is where the user starts it), else its own image. Nothing when this
// program runs from no image.
std::optional<std::string> user_image();
