#include "platform/core/plan_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

struct Made {
  std::string text;
};

// Static keys, as the tables' users have.
const int kKeys[8] = {};

TEST(PlanTableTest, MakesEachPlanOnceAcrossThreadsAndKeepsIt) {
  static PlanTable<const int*, Made> table;
  std::atomic<int> made{0};
  std::vector<const Made*> first(std::size(kKeys), nullptr);
  for (size_t k = 0; k < std::size(kKeys); ++k) {
    first[k] = &table.Get(&kKeys[k], [&] {
      ++made;
      return Made{"plan " + std::to_string(k)};
    });
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // More keys than a thread remembers, in turn: every lookup past the
      // recent ones must still find the same plan, never a neighbour's.
      for (int round = 0; round < 200; ++round) {
        for (size_t k = 0; k < std::size(kKeys); ++k) {
          const Made& m = table.Get(&kKeys[k], [&] {
            ++made;
            return Made{"again"};
          });
          if (&m != first[k] || m.text != "plan " + std::to_string(k)) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), static_cast<int>(std::size(kKeys)));
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PlanTableTest, TablesOfTheSameTypesKeepTheirOwnPlans) {
  static PlanTable<const int*, Made> left;
  static PlanTable<const int*, Made> right;
  const Made& a = left.Get(&kKeys[0], [] { return Made{"left"}; });
  const Made& b = right.Get(&kKeys[0], [] { return Made{"right"}; });
  // The same key, just looked up on this thread in the other table.
  EXPECT_EQ(left.Get(&kKeys[0], [] { return Made{"x"}; }).text, "left");
  EXPECT_EQ(right.Get(&kKeys[0], [] { return Made{"x"}; }).text, "right");
  EXPECT_NE(&a, &b);
}

}  // namespace
}  // namespace platform
