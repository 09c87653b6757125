#pragma once

#include <string>

namespace webshell {

// "<the system's message> (os error N)", the text a page sees for an OS failure.
std::string describe_os_error(int errnum);

}  // namespace webshell
