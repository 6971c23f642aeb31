#pragma once
// The shell's registry of application-wide values, looked up by their type. A command
// receives a shared reference to the values it declares; they are never read from the
// call's payload.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace venlox::commands {

class ManagedValues {
 public:
  // Registers the value for its type unless one is already registered; answers the
  // registered one.
  template <class T>
  std::shared_ptr<T> manage(std::shared_ptr<T> value) {
    std::lock_guard lock(lock_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)), std::move(value));
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(get(std::type_index(typeid(T))));
  }

  std::shared_ptr<void> get(std::type_index type) const {
    std::lock_guard lock(lock_);
    auto it = values_.find(type);
    return it == values_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace venlox::commands
