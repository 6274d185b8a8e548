#include "executor/fork.h"

#include <atomic>

namespace brisklet {
namespace {

std::atomic<uint64_t> generation{0};  // trivially destructible: safe at exit

}  // namespace

uint64_t fork_generation() noexcept {
  return generation.load(std::memory_order_acquire);
}

void note_forked_child() noexcept {
  generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace brisklet
