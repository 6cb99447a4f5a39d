#pragma once

#include <any>
#include <map>
#include <mutex>
#include <typeindex>

namespace dh::host {

// Values that plugins keep in the application, one per type. Values are
// never replaced or removed once stored, so pointers to them stay valid.
class StateStore {
  public:
    // Stores `value` unless one of its type is there already; says which.
    template <typename T>
    bool manage(T value) {
        std::lock_guard lock(m_);
        return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <typename T>
    const T* get() const {
        std::lock_guard lock(m_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

  private:
    mutable std::mutex m_;
    std::map<std::type_index, std::any> values_;
};

}  // namespace dh::host
