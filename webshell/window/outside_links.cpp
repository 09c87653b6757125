#include "webshell/window/outside_links.h"

namespace webshell::detail {

void attach_outside_links(AppCore&, WindowRecord&) {}

}  // namespace webshell::detail
