// SPDX-License-Identifier: MIT
// Values by key, bounded in cost (bytes, or entries), the least recently
// used going first when more is kept. Not locked: its owner locks it.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace orbitshade {

template <typename Value> class LruCache {
public:
  explicit LruCache(std::size_t max_cost) : max_cost_(max_cost) {}

  // The value kept under `key`, now the most recently used; nullptr if none.
  const Value *Find(const std::string &key) {
    const auto it = index_.find(key);
    if (it == index_.end())
      return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->value;
  }

  // Keeps `value` unless the key is kept already or it alone costs more
  // than the bound; then lets the least recently used go until within it.
  void Add(const std::string &key, Value value, std::size_t cost) {
    if (index_.count(key) != 0 || cost > max_cost_)
      return;
    order_.push_front({key, std::move(value), cost});
    index_.emplace(key, order_.begin());
    cost_ += cost;
    while (cost_ > max_cost_) {
      cost_ -= order_.back().cost;
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }

  // Lets the value under `key` go, if one is kept.
  void Erase(const std::string &key) {
    const auto it = index_.find(key);
    if (it == index_.end())
      return;
    cost_ -= it->second->cost;
    order_.erase(it->second);
    index_.erase(it);
  }

  // Lets every value go whose key begins with `prefix`.
  void ErasePrefix(const std::string &prefix) {
    for (auto it = order_.begin(); it != order_.end();) {
      if (it->key.compare(0, prefix.size(), prefix) != 0) {
        ++it;
        continue;
      }
      cost_ -= it->cost;
      index_.erase(it->key);
      it = order_.erase(it);
    }
  }

  std::size_t size() const { return order_.size(); }
  std::size_t cost() const { return cost_; }

private:
  struct Entry {
    std::string key;
    Value value;
    std::size_t cost;
  };
  std::size_t max_cost_;
  std::size_t cost_ = 0;
  std::list<Entry> order_; // the most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

} // namespace orbitshade
