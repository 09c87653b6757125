#include "webshell/window/permission_requests.h"

namespace webshell::detail {

void prepare_permission_requests(AppCore&) {}
void attach_permission_requests(AppCore&, WindowRecord&) {}

}  // namespace webshell::detail
