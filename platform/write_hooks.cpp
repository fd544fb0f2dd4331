#include "platform/write_hooks.h"

#include <atomic>

namespace keldrin::platform {
namespace {

// Set once, before any scan starts (from a static initializer of the tests' program).
std::atomic<KillPointHook> kill_point_hook{nullptr};
std::atomic<uint64_t> checkpoint_pieces{0};

}  // namespace

void SetKillPointHook(KillPointHook hook) { kill_point_hook = hook; }

void KillPointWrite(KillPoint point, int fd, const void* data, std::size_t size, uint64_t offset) {
  if (KillPointHook hook = kill_point_hook.load()) hook(point, fd, data, size, offset);
}

void SetTestCheckpointPieces(uint64_t pieces) { checkpoint_pieces = pieces; }

uint64_t TestCheckpointPieces() { return checkpoint_pieces; }

}  // namespace keldrin::platform
