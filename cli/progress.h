// The live progress line on stderr: redrawn in place on a terminal, a plain line every few
// seconds otherwise (logs, pipes). Returning CancelCode from the callbacks is how Ctrl-C
// reaches the engines.
#pragma once

#include <cstdint>
#include <string>

namespace keldrin::cli {

class ProgressLine {
 public:
  explicit ProgressLine(std::string label, bool quiet = false);
  ~ProgressLine();

  static int32_t OnScan(void* self, int32_t step, int32_t scale, int32_t seconds_left,
                        uint64_t current, uint64_t total, uint64_t found, int32_t reserved);
  static int32_t OnPercent(void* self, int32_t percent, int32_t result);

  // Ends the line (a terminal line is left showing its last state).
  void Finish();
  // What OnScan's found count is called ("found" unless set); an empty word hides the count.
  void SetFoundLabel(std::string word) { found_label_ = std::move(word); }
  // Shows a line of the caller's own (the rescue copy's several counts).
  void ShowText(const std::string& text, bool force = false) { Show(text, force); }

 private:
  void Show(const std::string& text, bool force);

  std::string label_;
  std::string found_label_ = "found";
  bool quiet_;
  bool tty_;
  bool shown_ = false;
  uint64_t last_ms_ = 0;
  std::string last_text_;
};

}  // namespace keldrin::cli
