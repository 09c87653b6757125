#include "src/update/signing_keys.h"

#include <cstddef>

extern const unsigned char velto_update_signing_keys[];
extern const std::size_t velto_update_signing_keys_size;

std::string_view built_in_signing_keys() {
  return {reinterpret_cast<const char*>(velto_update_signing_keys), velto_update_signing_keys_size};
}
