/*
 * Forwards each call to the shared target and returns its answer; a handle without one returns
 * false, as && stops before the null pointer is followed.
 */
#include "webshell/core/app_handle.h"

namespace webshell {

bool AppHandle::emit(std::string_view event, std::string json_payload) const {
  return m_core && m_core->emit_to_pages(event, json_payload);
}

bool AppHandle::request_exit(int code) const {
  // Also false while the target's loop has not started yet, not only after it ended.
  return m_core && m_core->request_exit(code);
}

bool AppHandle::give_up_instance() const {
  // An application registered as non-unique has no name to release and answers true.
  return m_core && m_core->give_up_instance();
}

bool AppHandle::reclaim_instance() const {
  return m_core && m_core->reclaim_instance();
}

bool AppHandle::show_message(std::string_view window_label, const std::string& text) const {
  return m_core && m_core->show_message(window_label, text);
}

}  // namespace webshell
