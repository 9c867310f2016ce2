// Plans made once per key and kept for the life of the process, for keys that
// are static descriptions never freed (record descriptions, pairs of them).
// A thread looks at the few keys it used last before the shared, locked
// table, so a loop over many values takes no lock.
//
// A table must itself live as long as the process (a function-local static):
// the threads' recent entries point into it.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

template <class Key, class Plan>
class PlanTable {
 public:
  // The plan of `key`; `make()` builds it the first time any thread asks.
  template <class Make>
  const Plan& Get(const Key& key, Make&& make) {
    Recent& recent = RecentOfThisThread();
    for (const Entry& e : recent.entries) {
      if (e.table == this && e.key == key) return *e.plan;
    }
    const Plan* plan;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& slot = plans_[key];
      if (!slot) slot = std::make_unique<const Plan>(std::forward<Make>(make)());
      plan = slot.get();
    }
    recent.entries[recent.next] = Entry{this, key, plan};
    recent.next = (recent.next + 1) % kRecent;
    return *plan;
  }

 private:
  static constexpr size_t kRecent = 4;
  struct Entry {
    const PlanTable* table = nullptr;
    Key key{};
    const Plan* plan = nullptr;
  };
  struct Recent {
    std::array<Entry, kRecent> entries;
    size_t next = 0;
  };
  // Shared by every table of these types (and not made per `make`'s type),
  // so each entry names its table.
  static Recent& RecentOfThisThread() {
    thread_local Recent recent;
    return recent;
  }

  std::mutex mu_;
  std::map<Key, std::unique_ptr<const Plan>> plans_;
};

}  // namespace platform
