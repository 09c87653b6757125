#pragma once

// Records the application registers once and looks up by type.

#include <cstdlib>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace webshell {

class StateRegistry {
 public:
  // Registers a record of type T. Returns false when one is registered already.
  template <typename T, typename... Args>
  bool manage(Args&&... args) {
    auto [it, inserted] = m_records.try_emplace(std::type_index(typeid(T)));
    if (!inserted) return false;
    it->second = std::make_shared<T>(std::forward<Args>(args)...);
    return true;
  }

  template <typename T>
  T* find() const {
    auto it = m_records.find(std::type_index(typeid(T)));
    return it == m_records.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The record of type T; asking for one that was never registered is a bug.
  template <typename T>
  T& get() const {
    T* record = find<T>();
    if (!record) std::abort();
    return *record;
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_records;
};

}  // namespace webshell
