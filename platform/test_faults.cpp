/*
 * Reads a crash plan from $KELDRIN_TEST_KILL_AT and, when it is valid, installs KillHalfway as the
 * write hook. KillHalfway counts the calls for the chosen point only and, at the N-th, either
 * signals the process and returns, or writes the first half of the data itself and kills the
 * process. Arming runs from a static initializer before main, so the plan and counter are set
 * before any write. The checkpoint piece count is passed on as well, 0 when unset or not a whole
 * number.
 */
#include "platform/test_faults.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace keldrin::platform {
namespace {

// A plan stays disarmed unless both the point name and a count above 0 were read.
struct KillPlan {
  bool armed = false;
  KillPoint point = KillPoint::kLogFlush;
  uint64_t nth = 0;
  int signal_number = SIGKILL;
};

uint64_t ParseCount(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text, an empty string or overflow gives 0, which disarms the plan: "3x" -> 0, "3" ->
  // 3.
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

KillPlan ReadPlan() {
  KillPlan plan;
  const char* value = std::getenv("KELDRIN_TEST_KILL_AT");
  if (!value) return plan;
  const std::string_view text(value);
  const std::size_t colon = text.find(':');
  // Without a colon, or with an unknown point name below, the default plan is returned unarmed.
  if (colon == std::string_view::npos) return plan;
  const std::string_view name = text.substr(0, colon);
  if (name == "flush") {
    plan.point = KillPoint::kLogFlush;
  } else if (name == "records") {
    plan.point = KillPoint::kLogRecords;
  } else if (name == "index-save") {
    plan.point = KillPoint::kIndexSave;
  } else if (name == "rescue-read") {
    plan.point = KillPoint::kRescueRead;
  } else if (name == "recover") {
    plan.point = KillPoint::kRecoveredData;
  } else if (name == "recover-int") {
    plan.point = KillPoint::kRecoveredData;
    plan.signal_number = SIGINT;
  } else {
    return plan;
  }
  plan.nth = ParseCount(text.substr(colon + 1));
  plan.armed = plan.nth != 0;
  return plan;
}

KillPlan plan;
// Atomic so that writes from several threads each get a distinct count and exactly one of them
// matches nth.
std::atomic<uint64_t> seen{0};

void KillHalfway(KillPoint point, int fd, const void* data, std::size_t size, uint64_t offset) {
  // seen grows only for calls at the planned point, so N counts per point as the header describes.
  if (!plan.armed || point != plan.point || ++seen != plan.nth) return;
  if (plan.signal_number != SIGKILL) {
    // A Ctrl-C: the process goes on and answers it at its next chance.
    kill(getpid(), plan.signal_number);
    return;
  }
  // About half plus one byte, never more than size: 10 bytes write 6, 1 byte writes 1, 0 bytes
  // write none.
  const std::size_t half = size == 0 ? 0 : std::min(size, size / 2 + 1);
  const auto* bytes = static_cast<const char*>(data);
  for (std::size_t done = 0; done < half;) {
    const ssize_t n = pwrite(fd, bytes + done, half - done, static_cast<off_t>(offset + done));
    // An error or no progress ends the partial write; the kill follows either way.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  kill(getpid(), SIGKILL);
  // Never returns, so the caller's real write never happens even if SIGKILL were delivered late.
  for (;;) pause();
}

// Armed as the program starts, before main.
[[maybe_unused]] const bool armed = [] {
  ArmTestFaultsFromEnvironment();
  return true;
}();

}  // namespace

void ArmTestFaultsFromEnvironment() {
  plan = ReadPlan();
  // Without an armed plan the kill hook is left as it was.
  if (plan.armed) SetKillPointHook(KillHalfway);
  const char* pieces = std::getenv("KELDRIN_TEST_CHECKPOINT_PIECES");
  SetTestCheckpointPieces(pieces ? ParseCount(pieces) : 0);
}

}  // namespace keldrin::platform
