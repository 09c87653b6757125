#include "webshell/window/find_bar.h"

namespace webshell::detail {

void attach_find_bar(AppCore&, WindowRecord&) {}

}  // namespace webshell::detail
