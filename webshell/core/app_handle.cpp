#include "webshell/app_handle.h"

#include "webshell/app_core.h"

namespace webshell {

bool AppHandle::emit(std::string_view event, std::string json_payload) const {
  return m_core && m_core->emit(event, json_payload, nullptr);
}

bool AppHandle::request_exit(int code) const {
  return m_core && m_core->request_exit(code);
}

}  // namespace webshell
