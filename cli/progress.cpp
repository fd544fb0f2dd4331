/*
 * Turns engine progress callbacks into one progress line on stderr. OnScan and OnPercent are
 * static callbacks that receive the ProgressLine as their void* argument; each checks for Ctrl-C,
 * builds the text and passes it to Show. Show drops repeated text, limits how often it prints, and
 * either redraws in place on a terminal or prints a new line. Finish ends a terminal line with a
 * newline, and the destructor calls it.
 */
#include "cli/progress.h"

#include <cstdio>

#include "app/display_format.h"
#include "base/status.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace keldrin::cli {
namespace {
constexpr uint64_t kTerminalIntervalMs = 100;
constexpr uint64_t kLogIntervalMs = 5000;
}  // namespace

ProgressLine::ProgressLine(std::string label, bool quiet)
    : label_(std::move(label)), quiet_(quiet), tty_(platform::IsTerminal(2)) {}

ProgressLine::~ProgressLine() { Finish(); }

int32_t ProgressLine::OnScan(void* self, int32_t step, int32_t scale, int32_t seconds_left,
                             uint64_t current, uint64_t total, uint64_t found, int32_t) {
  auto* line = static_cast<ProgressLine*>(self);
  // A pending Ctrl-C returns CancelCode to the engine instead of drawing anything.
  if (platform::InterruptRequested()) return CancelCode;
  // step is widened to 64 bits before the multiply so large step values cannot overflow; for
  // example, step 50 with scale 2 gives 1%.
  int percent = static_cast<int>(static_cast<int64_t>(step) * scale / 100);
  std::string text = line->label_ + " " + std::to_string(percent) + "%";
  text +=
      seconds_left < 0 ? ", estimating time left" : ", " + FormatDuration(seconds_left) + " left";
  if (total != 0) {
    text += ", sectors " + std::to_string(current) + " / " + std::to_string(total);
    if (!line->found_label_.empty()) {
      text += ", " + std::to_string(found) + " " + line->found_label_;
    }
  }
  line->Show(text, percent >= 100);
  return 0;
}

int32_t ProgressLine::OnPercent(void* self, int32_t percent, int32_t) {
  auto* line = static_cast<ProgressLine*>(self);
  if (platform::InterruptRequested()) return CancelCode;
  line->Show(line->label_ + " " + std::to_string(percent) + "%", percent >= 100);
  return 0;
}

void ProgressLine::Show(const std::string& text, bool force) {
  // The same text is never printed twice in a row, even when forced.
  if (quiet_ || text == last_text_) return;
  uint64_t now = platform::MonotonicMs();
  uint64_t interval = tty_ ? kTerminalIntervalMs : kLogIntervalMs;
  // The first line and forced lines (100%) skip the wait; otherwise a new line must wait 100 ms on
  // a terminal or 5 s elsewhere.
  if (!force && shown_ && now - last_ms_ < interval) return;
  last_ms_ = now;
  last_text_ = text;
  if (tty_) {
    std::string shown = text;
    auto columns = static_cast<std::size_t>(platform::TerminalColumns(2));
    // The text is cut to one column less than the terminal width so it never wraps, which would
    // break the redraw in place.
    if (columns > 1 && shown.size() >= columns) shown.resize(columns - 1);
    // \r returns to column 0 and ESC[K clears whatever is left of the previous, longer text.
    std::fprintf(stderr, "\r\033[K%s", shown.c_str());
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::Finish() {
  if (shown_ && tty_) std::fprintf(stderr, "\n");
  // Clearing shown_ means a second Finish, such as the destructor after an explicit call, prints
  // no extra newline.
  shown_ = false;
}

}  // namespace keldrin::cli
