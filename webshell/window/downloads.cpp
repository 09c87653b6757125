#include "webshell/window/downloads.h"

namespace webshell::detail {

void attach_downloads(AppCore&, WindowRecord&) {}

}  // namespace webshell::detail
