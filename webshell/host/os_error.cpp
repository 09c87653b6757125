#include "webshell/host/os_error.h"

#include <cstring>

namespace webshell {

std::string describe_os_error(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not be in buffer.
  const char* message = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace webshell
