// The preview of a found file. Its data are first copied out of the medium into a temporary
// file (or a small buffer) by the engine, on the worker of a modal progress window; the worker
// also turns documents and archives into text, so that nothing slow runs on the GUI thread.
// Then the file is shown by kind in a preview box: a picture, page 1 of a PDF, the text of a
// document, an archive's listing, a player for audio and video, or the raw characters.
// Pictures and PDF pages need the toolkit and come through PreviewViewers; players are child
// processes whose ids the program keeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/engine.h"
#include "ui/process_windows.h"
#include "ui/window.h"

namespace keldrin::ui {

class ResultsBrowser;

inline constexpr int kMsgPlayerFailed = 1028;
// The preparation window ended early: a player streams the copy while it is still written.
inline constexpr int kEndStreaming = 4;
// Audio and video this big start playing once this much is copied, instead of at the end.
inline constexpr uint64_t kStreamFromBytes = 32ull << 20;
inline constexpr uint64_t kStreamStartBytes = 8ull << 20;
// Bytes of a file shown raw when nothing better can show it.
inline constexpr std::size_t kRawPreviewBytes = 8192;

enum class PreviewConverter { kNone, kWord, kPpt, kExcel, kPdf, kZip };

struct PreviewFlags {
  bool media = false;     // audio or video list
  bool audio = false;     // audio list
  bool document = false;  // preview-document list
  bool pdf = false;
  PreviewConverter converter = PreviewConverter::kNone;
};

// Lower-cased text after the last '.' of the name; empty without one.
std::string PreviewExtension(std::string_view name);
PreviewFlags PreviewFlagsOf(std::string_view name);

enum class PreviewKind {
  kFolder,  // no preparation: the folder message
  kAudio,   // a player plays the temporary file
  kVideo,
  kPicture,  // a picture file (the temporary file, or the rendered PDF page)
  kText,     // document text, archive listing, or raw characters
};

struct PreparedPreview {
  PreviewKind kind = PreviewKind::kText;
  std::string temp_path;      // what ReadForPreview wrote, empty when the data came in memory
  std::string picture;        // kPicture: the file shown
  bool picture_ok = false;    // kPicture: it decoded
  std::string text;           // kText
  std::vector<uint8_t> head;  // the file's first bytes, for the raw view
};

// The raw view of data: offset, 16 bytes in hex and the same as characters, one line each.
std::string HexView(const uint8_t* data, std::size_t size);

// The toolkit's part of the preview.
class PreviewViewers {
 public:
  virtual ~PreviewViewers() = default;
  // Worker thread: page 1 of the PDF as an encoded picture (PNG); false when it cannot.
  virtual bool RenderPdfPage(const std::string& pdf, std::string& picture) = 0;
  // Worker thread: decodes the picture ahead of showing it. False when the data do not decode
  // to more than 2 x 2 pixels.
  virtual bool LoadPicture(const std::string& path) = 0;
  // GUI thread: puts the picture loaded last and below it the caption into the box.
  virtual void ShowPicture(IWindow& window, const std::string& box, const std::string& caption) = 0;
  // GUI thread: the box shows its picture fitted to its size, or at its own size (scrolling).
  virtual void SetPictureFit(IWindow& window, const std::string& box, bool fit) {
    (void)window, (void)box, (void)fit;
  }
  // GUI thread: the box shows the raw view's text, in a font of fixed width.
  virtual void ShowRaw(IWindow& window, const std::string& box, const std::string& text) {
    if (IControl* control = window.Find(box)) control->SetText(text);
  }
};

class MediaPlayer {
 public:
  virtual ~MediaPlayer() = default;
  // Starts playing; failed() runs on another thread when the player ends without playing.
  // title names the recovered file, which the copy being played is not.
  virtual void Play(const std::string& path, const std::string& title, bool audio,
                    std::function<void()> failed) = 0;
  // Ends the player of an earlier preview; true when one was running.
  virtual bool Stop() = 0;
};

// mpv as a child process: it plays in its own window and prints a status line with a
// percentage once playback runs, which is how a start is told from a failure. Its id is kept
// with the viewer processes, so the program ends it at exit and never anything else.
class ChildPlayer : public MediaPlayer {
 public:
  // The program and its fixed options; the player's own options and the file follow.
  explicit ChildPlayer(std::vector<std::string> program = {"mpv", "--no-config"});
  ~ChildPlayer() override;
  void Play(const std::string& path, const std::string& title, bool audio,
            std::function<void()> failed) override;
  bool Stop() override;
  int64_t Pid() const { return pid_; }

 private:
  std::vector<std::string> program_;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> pid_{0};
};

// The preparation window: copies the record's data through ReadForPreview with progress and
// cancel, then prepares what is shown. Ends with 1, or 2 when cancelled.
class CPreviewProcessWnd : public ProcessWindow {
 public:
  CPreviewProcessWnd(IWindowHost& host, IFileRecoveryParse& engine, const ScanRecord& record,
                     PreviewViewers* viewers);
  // Waits for the worker here, while HandedOff still answers for this class.
  ~CPreviewProcessWnd() override { Join(); }
  const PreparedPreview& Result() const { return result_; }
  // After kEndStreaming: ends the copy that is still running (the window is gone by then).
  void StopCopy() { stop_copy_ = true; }
  bool HandedOff() const override { return handed_off_; }

  static int32_t Progress(void* self, int32_t percent, int32_t result);

 protected:
  int Work() override;

 private:
  void Convert(const PreviewFlags& flags);
  std::string RawViewOfFile(const std::string& path) const;

  IFileRecoveryParse& engine_;
  ScanRecord record_;
  PreviewViewers* viewers_;
  PreparedPreview result_;
  // Streaming: where the copy goes (known before it starts) and the hand-off to the player.
  std::string stream_path_;
  std::atomic<bool> handed_off_{false};
  std::atomic<bool> stop_copy_{false};
};

// Text of a document or an archive by its converter: the XML parts of Office Open XML and
// OpenDocument files, catdoc / xls2csv / catppt for the older binary formats, LibreOffice for
// the rest, the file itself for plain-text kinds. False when none gave any text.
bool DocumentText(const std::string& path, std::string_view extension, PreviewConverter converter,
                  std::string& out, const std::function<bool()>& stop);

// One preview at a time, for the results page's box and for the preview window: prepares a
// record in the modal window, shows it, and removes the previous temporary files first.
class PreviewSession {
 public:
  PreviewSession(IWindowHost& host, ResultsBrowser& results);
  ~PreviewSession();

  void SetViewers(PreviewViewers* viewers) { viewers_ = viewers; }
  void SetPlayer(MediaPlayer* player) { player_ = player != nullptr ? player : &own_player_; }
  // Recovers one record of the result list (the preview window's recover button).
  void SetRecover(std::function<void(IWindow&, uint32_t)> recover) {
    recover_ = std::move(recover);
  }

  // Previews the record into the box "PreviewEdit" of window; false when it was cancelled.
  bool Show(IWindow& window, uint32_t index);
  // The preview window over the list in its order, starting at position.
  void OpenWindow(IWindow& owner, std::vector<uint32_t> order, std::size_t position);
  // The shown record's raw view (its first bytes in hex), or its preview again.
  void ShowRaw(IWindow& window);
  void ShowPreview(IWindow& window);
  // The preview window's picture fitted to the window, or at its own size.
  void SetPictureFit(IWindow& window, bool fit);
  // Ends the player and deletes the temporary files.
  void Finish();
  // Ends a copy that still feeds a streaming player, so that the engine is free again.
  void StopCopy();

  IWindowHost& Host() { return host_; }
  ResultsBrowser& Results() { return results_; }
  // The preparation window while it is open, else null.
  ProcessWindow* Preparing() const { return preparing_; }
  const std::string& TempFile() const { return temp_file_; }
  const std::string& PageFile() const { return page_file_; }
  void Recover(IWindow& window, uint32_t index) {
    if (recover_) recover_(window, index);
  }

 private:
  void RemoveFiles();
  // Puts a prepared preview into the box; play: start the player for audio and video.
  void Display(IWindow& window, const std::string& name, const PreparedPreview& p, bool play);

  IWindowHost& host_;
  ResultsBrowser& results_;
  PreviewViewers* viewers_ = nullptr;
  ChildPlayer own_player_;
  MediaPlayer* player_ = &own_player_;
  std::function<void(IWindow&, uint32_t)> recover_;
  std::unique_ptr<CPreviewProcessWnd> copy_;  // a streamed preview's copy, still running
  std::string temp_file_;                     // the engine's copy of the shown file
  std::string page_file_;                     // the rendered PDF page beside it
  ProcessWindow* preparing_ = nullptr;
  PreparedPreview shown_;  // what the box shows
  std::string shown_name_;
};

// The preview window: the same preview with previous/next stepping over the list, and a
// button that recovers the shown record alone.
class CPreviewWnd : public IWindowHandler {
 public:
  CPreviewWnd(PreviewSession& session, std::vector<uint32_t> order, std::size_t position);
  void Attach(IWindow& window) { window_ = &window; }
  void OnEvent(const Event& event) override;
  void OnMessage(int message, int64_t value) override;
  std::size_t Position() const { return position_; }

 private:
  void ShowCurrent();

  PreviewSession& session_;
  IWindow* window_ = nullptr;
  std::vector<uint32_t> order_;
  std::size_t position_;
  bool raw_ = false;  // the raw view was asked for; it stays while stepping
};

}  // namespace keldrin::ui
