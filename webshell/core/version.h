#pragma once

namespace webshell {

// The version of the window shell layer itself, as pages may ask for it.
inline constexpr const char* kShellVersion = "0.1.0";

}  // namespace webshell
