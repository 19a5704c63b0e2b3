#pragma once
// One value per type for the life of the application (the managed state). Any thread.

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace pelmora_desktop::host {

class StateStore {
 public:
  // Keeps `value` as the one value of type T. Returns false, and keeps the older value, when a
  // value of that type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::scoped_lock lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The managed value of type T, or null when there is none.
  template <class T>
  std::shared_ptr<T> get() const {
    std::scoped_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> values_;
};

}  // namespace pelmora_desktop::host
