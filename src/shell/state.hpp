// Managed state: one value per type, found again by type.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include <fmt/format.h>

#include "shell/fatal.hpp"

namespace kavuno::shell {

class StateManager {
 public:
  // False when a value of T is already managed (the value is then dropped).
  template <class T>
  bool try_manage(T value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) return false;
    it->second = std::make_shared<T>(std::move(value));
    return true;
  }

  // A second value of T is a fatal error.
  template <class T>
  void manage(T value, std::source_location where = std::source_location::current()) {
    if (!try_manage<T>(std::move(value)))
      fatal(fmt::format("state for type '{}' is already being managed", demangle(typeid(T))),
            where);
  }

  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Getting a type that was never managed is a fatal error.
  template <class T>
  T& get(std::source_location where = std::source_location::current()) const {
    if (T* value = try_get<T>()) return *value;
    fatal(fmt::format("state() called before manage() for {}", demangle(typeid(T))), where);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace kavuno::shell
