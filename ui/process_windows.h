// The small modal windows that run a scan, a search and a recovery on a worker thread. The
// worker never touches controls: it leaves what is to be shown under a lock and posts a message,
// and the window puts it on the controls on the GUI thread. A cancel click holds the report lock
// while its question is open, so the worker stops at its next report until the answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "ui/main_wnd.h"
#include "ui/window.h"

namespace keldrin::ui {

class ResultsBrowser;

inline constexpr int kMsgProgress = 1040;
inline constexpr int kMsgWorkerDone = 1041;

// End codes of the windows.
inline constexpr int kEndFinished = 1;
inline constexpr int kEndCancelled = 2;  // image and preview windows
inline constexpr int kEndNoEngine = 3;
inline constexpr int kEndFailed = 3;  // image window

// The recover window's size, and its height while it shows the list of results.
inline constexpr int kRecoverWidth = 500;
inline constexpr int kRecoverHeight = 250;
inline constexpr int kRecoverDetailHeight = 450;

class ProcessWindow : public IWindowHandler {
 public:
  ~ProcessWindow() override;
  void Attach(IWindow& window) { window_ = &window; }
  void OnEvent(const Event& event) override;
  void OnMessage(int message, int64_t value) override;

  // Waits for the worker (tests drive the window without a modal loop).
  void Join();
  bool Cancelled() const { return cancel_; }
  // Asks the window's stop question as its own close button does; true once the work has
  // stopped or had already ended.
  bool AskStop();
  bool Done() const { return done_; }

 protected:
  ProcessWindow(IWindowHost& host, std::string section, std::string question_key);

  // Runs on the worker thread; its return value is the window's end code.
  virtual int Work() = 0;
  virtual void OnOtherEvent(const Event& event) { (void)event; }
  // On the GUI thread before the worker starts.
  virtual void Prepare() {}
  // True once the window has ended while its worker goes on alone: the worker then posts
  // nothing more to the window.
  virtual bool HandedOff() const { return false; }
  // On the GUI thread once the worker has ended with code; true when the window stays open to
  // show its result until the user closes it.
  virtual bool Finish(int code) {
    (void)code;
    return false;
  }

  // Worker side: the report lock, held while a cancel question is open; under it, the texts
  // to show. Both return false once the user cancelled.
  bool Report(const std::function<void()>& update);
  void SetText(const std::string& control, const std::string& text);
  void SetShown(const std::string& control, bool visible);
  void SetProgress(int percent);
  // A result row of "DetailList"; failed rows go on top.
  void AddDetail(const std::string& path, const std::string& result, bool failed);
  // Asks question on the GUI thread from the worker and waits for the answer (1 or 2); yes and
  // no, when given, are the texts of the two buttons.
  int AskFromWorker(const std::string& text, const std::string& yes = {},
                    const std::string& no = {});

  IWindowHost& host_;
  IWindow* window_ = nullptr;
  // Message keys of the cancel question's buttons; empty keeps "OK" and "Cancel".
  std::string stop_key_, keep_key_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> done_{false};

 private:
  struct Detail {
    std::string path, result;
    bool failed;
  };
  void ShowPending();

  std::string section_, question_key_;
  bool showing_result_ = false;
  bool asking_ = false;  // the stop question is open
  std::mutex report_mutex_;
  std::mutex state_mutex_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, bool> shown_;
  std::vector<Detail> details_;
  int progress_ = -1;
  bool posted_ = false;
  // A question asked by the worker, answered on the GUI thread; each window has its own lock,
  // so two windows never wait on each other.
  std::mutex question_mutex_;
  std::condition_variable question_answered_;
  std::string worker_question_;
  std::pair<std::string, std::string> worker_buttons_;
  int worker_answer_ = 0;
  std::thread worker_;
};

using EngineFactory =
    std::function<std::unique_ptr<IFileRecoveryParse>(const SourceDescriptor& source, bool deep)>;
// The program's factories: the disk's or the image's engine, deep or fast.
std::unique_ptr<IFileRecoveryParse> MakeEngine(const SourceDescriptor& source, bool deep);

// For a deep engine: whether a record of an unfinished scan of this medium exists, and how to
// forget it so that the scan starts over instead of continuing it. After start_over the window
// builds the source's engine again, which then opens without the record.
struct ResumeHooks {
  std::function<bool(const SourceDescriptor&, IFileRecoveryParse&)> history_found;
  std::function<void(const SourceDescriptor&)> start_over;
};

class CScanProcessWnd : public ProcessWindow {
 public:
  CScanProcessWnd(IWindowHost& host, std::vector<SourceDescriptor*> sources, bool deep,
                  EngineFactory factory = MakeEngine, ResumeHooks resume = {});
  // What the progress callback received last, for the main window's count.
  uint64_t FilesFound() const { return found_; }
  // What the scans set aside or could not do, one sentence each with the medium's name: a
  // damaged map read around, a failed stage whose results may be incomplete.
  std::vector<std::string> Notes() const;

  static int32_t Progress(void* self, int32_t step, int32_t scale, int32_t seconds_left,
                          uint64_t current, uint64_t total, uint64_t found, int32_t reserved);

 protected:
  int Work() override;
  void Prepare() override;

 private:
  std::vector<SourceDescriptor*> sources_;
  bool deep_;
  EngineFactory factory_;
  ResumeHooks resume_;
  std::atomic<uint64_t> found_{0};
  mutable std::mutex notes_mutex_;
  std::vector<std::string> notes_;

  void KeepNotes(const SourceDescriptor& source, IFileRecoveryParse& engine, int32_t status);
};

// The search expression of the chosen extensions (the five category lists when none).
std::string SearchExpression(const std::map<std::string, std::string>& chosen);

class CSearchProcessWnd : public ProcessWindow {
 public:
  CSearchProcessWnd(IWindowHost& host, std::vector<SourceDescriptor*> sources,
                    std::string expression, ResultsBrowser& results);

  static int32_t Progress(void* self, int32_t percent, int32_t result);

 protected:
  int Work() override;

 private:
  std::vector<SourceDescriptor*> sources_;
  std::string expression_;
  ResultsBrowser& results_;
};

// What one recovery copies: records of the result list and where they go.
struct RecoverJob {
  std::string destination;        // folder, no trailing separator
  std::vector<uint32_t> records;  // indices into the browser's result list
  // Files on sectors a rescue copy never read are written with zeros there; otherwise they are
  // listed as failed with the reason.
  bool include_damaged = false;
};

class CRecoverProcessWnd : public ProcessWindow {
 public:
  CRecoverProcessWnd(IWindowHost& host, ResultsBrowser& results, RecoverJob job);

  static int32_t CopyProgress(void* self, int32_t percent, int32_t hundred, int32_t error,
                              const char* path);
  int DoneCount() const { return done_files_; }
  int FailedCount() const { return failed_files_; }

 protected:
  int Work() override;
  void OnOtherEvent(const Event& event) override;
  void Prepare() override;
  bool Finish(int code) override;

 private:
  void ShowDetail(bool on);
  void ShowCounts(int percent, const std::string& path);

  ResultsBrowser& results_;
  RecoverJob job_;
  int done_files_ = 0;    // under the report lock
  int failed_files_ = 0;  // under the report lock
  bool detail_shown_ = false;
  // The missing parts of the damaged file being recovered, zeroed when its copy is done.
  const std::vector<DataPlace>* zeroing_ = nullptr;
  std::string zero_target_;
};

// The path a recovered record is written to: destination/category/name, numbered when taken.
std::string RecoverTarget(const std::string& destination, const ScanRecord& record);

}  // namespace keldrin::ui
