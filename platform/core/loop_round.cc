/*
 * Each thread's rounds form a stack linked through outer_; DeferToEnd uses its top.
 */
#include "platform/core/loop_round.h"

#include <utility>

namespace platform {

namespace {
thread_local LoopRound* current = nullptr;
}  // namespace

LoopRound::LoopRound(Defer defer) : defer_(std::move(defer)), outer_(current) { current = this; }

// Rounds must end on their own thread, innermost first, or `current` could dangle.
LoopRound::~LoopRound() { current = outer_; }

bool LoopRound::Here() { return current != nullptr; }

bool LoopRound::DeferToEnd(std::function<void()> fn) {
  if (current == nullptr) return false;
  current->defer_(std::move(fn));
  return true;
}

}  // namespace platform
