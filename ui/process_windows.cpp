/*
 * Runs a scan, a search or a recovery over chosen sources on a worker thread while a modal window
 * shows its progress. ProcessWindow starts the worker on the window's init event. The worker's
 * Report stores texts, visibility, progress and result rows under a state lock and posts a single
 * progress message, which the GUI thread applies to the controls in ShowPending. A cancel goes
 * through AskStop, which holds the report lock while its question is open; once confirmed, Report
 * returns false and the engine callbacks return CancelCode. When Work returns, the done message
 * flushes what is pending and lets Finish keep the window open or close it with Work's code.
 */
#include "ui/process_windows.h"

#include <chrono>
#include <condition_variable>

#include "app/display_format.h"
#include "app/language_table.h"
#include "app/program_scan_context.h"
#include "app/recover_names.h"
#include "base/status.h"
#include "core/file_category.h"
#include "engines/engine_factory.h"
#include "platform/platform.h"
#include "ui/message_box.h"
#include "ui/results_browser.h"
#include "ui/window_texts.h"

namespace keldrin::ui {
namespace {

// Private message that wakes the GUI thread to show a question the worker is waiting on; it sits
// beside kMsgProgress and kMsgWorkerDone.
constexpr int kMsgWorkerQuestion = 1042;

// Returns a reference to the language table's text, so callers copy it when they keep it.
const std::string& Msg(const std::string& key) {
  return LanguageTable::Get().Lookup("Messages", key);
}

std::string FileNameOf(const std::string& path) {
  // Both separators count, so "C:\img\card.img" and "/mnt/card.img" both give "card.img"; a path
  // without a separator comes back whole.
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Percent(const std::string& key, int percent) {
  // The key's text gets the number as its only fill-in, for example 42 for a bar at 42 percent.
  return FillText(Msg(key), {std::to_string(percent)});
}

// "Scanning partition E:", "... 2", "... image file card.img" (and the same for searching).
std::string StageText(const SourceDescriptor& s, const char* letter_key, const char* number_key,
                      const char* image_key) {
  // An image source is named by its file name alone, whatever its partition fields hold.
  if (s.is_image) return FillText(Msg(image_key), {FileNameOf(s.image_path)});
  // Linux volumes carry numbers where letters would stand; a real letter keeps its own text.
  uint16_t letter = s.partition.drive_letter;
  // The check is on ASCII ranges of the 16-bit field, so any other value, zero included, falls to
  // the partition number.
  if ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) {
    return FillText(Msg(letter_key), {std::string(1, static_cast<char>(letter))});
  }
  return FillText(Msg(number_key), {std::to_string(s.partition.partition_number)});
}

}  // namespace

// ---- Shared window ----

ProcessWindow::ProcessWindow(IWindowHost& host, std::string section, std::string question_key)
    : host_(host), section_(std::move(section)), question_key_(std::move(question_key)) {}

// The worker lambda captures this, so it must end before the members it uses are destroyed.
ProcessWindow::~ProcessWindow() { Join(); }

void ProcessWindow::Join() {
  if (worker_.joinable()) worker_.join();
}

void ProcessWindow::OnEvent(const Event& e) {
  if (window_ == nullptr) return;
  // Each init clears the flags of any earlier run, lays out the texts, lets the subclass hide or
  // set controls, and only then starts the worker, so no report can arrive before Prepare.
  if (e.type == "windowinit") {
    cancel_ = false;
    done_ = false;
    ApplyWindowTexts(*window_, section_);
    Prepare();
    worker_ = std::thread([this] {
      int code = Work();
      // done_ is set before the done message is posted, so AskStop's wait loop ends even when the
      // window was handed off and nothing is posted.
      done_ = true;
      if (!HandedOff()) window_->Post(kMsgWorkerDone, code);
    });
    return;
  }
  // Several spellings of the cancel button are accepted, so each window's layout may name it any
  // of these.
  if (e.type == "click" && (e.control == "cancelbtn" || e.control == "closebtn" ||
                            e.control == "BtnCancel" || e.control == "CancelBtn")) {
    AskStop();
    return;
  }
  OnOtherEvent(e);
}

void ProcessWindow::OnMessage(int message, int64_t value) {
  if (window_ == nullptr) return;
  // One message may stand for many reports: ShowPending takes everything stored since the last
  // one.
  if (message == kMsgProgress) {
    ShowPending();
  } else if (message == kMsgWorkerQuestion) {
    std::string text;
    std::pair<std::string, std::string> buttons;
    {
      std::lock_guard<std::mutex> lock(question_mutex_);
      text = worker_question_;
      buttons = worker_buttons_;
    }
    int answer = ShowMessageBox(host_, window_, MessageBoxKind::kQuestion, text, buttons.first,
                                buttons.second);
    {
      std::lock_guard<std::mutex> lock(question_mutex_);
      worker_answer_ = answer;
    }
    // The worker wakes on the notify, or within 50 ms on its own timed wait.
    question_answered_.notify_all();
  } else if (message == kMsgWorkerDone) {
    // Reports made just before Work returned are shown before Finish changes the controls.
    ShowPending();
    showing_result_ = Finish(static_cast<int>(value));
    // With Finish false, the window ends with Work's code, for example kEndNoEngine when no engine
    // could be built.
    if (!showing_result_) window_->Close(static_cast<int>(value));
  }
}

bool ProcessWindow::AskStop() {
  if (showing_result_) {
    // Once Finish has kept the window open, the work is over and the close button simply ends it
    // with kEndFinished.
    window_->Close(kEndFinished);  // the result has been seen; closing asks nothing
    return true;
  }
  if (done_ || cancel_) return true;
  // The message box can deliver a second click while its question is open; that click returns
  // false instead of opening another box.
  if (asking_) return false;                         // the question is open already
  // A worker inside Report or waiting for this lock makes no progress until the user answers, so
  // the work does not run on behind the question.
  std::unique_lock<std::mutex> lock(report_mutex_);  // the worker stops at its next report
  std::string stop = stop_key_.empty() ? std::string() : Msg(stop_key_);
  std::string keep = keep_key_.empty() ? std::string() : Msg(keep_key_);
  asking_ = true;
  int answer =
      ShowMessageBox(host_, window_, MessageBoxKind::kQuestion, Msg(question_key_), stop, keep);
  asking_ = false;
  // Button 1 is the stop button; any other answer lets the work go on.
  if (answer != 1) return false;
  cancel_ = true;
  // The lock is released before the wait, or the worker could never reach the Report that sees
  // cancel_ and returns.
  lock.unlock();
  while (!done_) host_.Sleep(50);
  return true;
}

int ProcessWindow::AskFromWorker(const std::string& text, const std::string& yes,
                                 const std::string& no) {
  std::unique_lock<std::mutex> lock(question_mutex_);
  worker_question_ = text;
  worker_buttons_ = {yes, no};
  // Zero means no answer yet; the message box answers 1 or 2.
  worker_answer_ = 0;
  window_->Post(kMsgWorkerQuestion, 0);
  // A cancel confirmed meanwhile waits for this worker without serving the question.
  while (worker_answer_ == 0 && !cancel_) {
    question_answered_.wait_for(lock, std::chrono::milliseconds(50));
  }
  // Cancelled without an answer counts as 2, the second button.
  return worker_answer_ != 0 ? worker_answer_ : 2;
}

bool ProcessWindow::Report(const std::function<void()>& update) {
  std::lock_guard<std::mutex> lock(report_mutex_);
  // After a cancel the update is not run, so nothing more is shown and the caller learns to stop.
  if (cancel_) return false;
  bool post = false;
  {
    std::lock_guard<std::mutex> state(state_mutex_);
    update();
    // Only the first report since the last ShowPending posts a message; later ones just add to
    // what is stored.
    post = !posted_;
    posted_ = true;
  }
  if (post) window_->Post(kMsgProgress, 0);
  return true;
}

// The setters run inside Report's update, under the state lock.
void ProcessWindow::SetText(const std::string& control, const std::string& text) {
  // A later text for the same control replaces an earlier one that was never shown.
  texts_[control] = text;
}
void ProcessWindow::SetShown(const std::string& control, bool visible) {
  shown_[control] = visible;
}
void ProcessWindow::SetProgress(int percent) { progress_ = percent; }
void ProcessWindow::AddDetail(const std::string& path, const std::string& result, bool failed) {
  details_.push_back({path, result, failed});
}

// Everything pending is swapped out under the state lock, so the slow work on the controls runs
// without it and the worker can store new reports meanwhile.
void ProcessWindow::ShowPending() {
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> shown;
  std::vector<Detail> details;
  int progress;
  {
    std::lock_guard<std::mutex> state(state_mutex_);
    texts.swap(texts_);
    shown.swap(shown_);
    details.swap(details_);
    progress = progress_;
    // -1 marks that no new progress came in, so the bar keeps its value.
    progress_ = -1;
    // Clearing posted_ here lets the next Report post again.
    posted_ = false;
  }
  for (const auto& [name, text] : texts) {
    if (IControl* c = window_->Find(name)) c->SetText(text);
  }
  for (const auto& [name, visible] : shown) {
    if (IControl* c = window_->Find(name)) c->SetVisible(visible);
  }
  if (progress >= 0) {
    if (IControl* bar = window_->Find("progress")) bar->SetValue(progress);
  }
  // Tag 1 marks a failed row, both in the rows already listed and in the new ones.
  if (IControl* list = window_->Find("DetailList"); list != nullptr && !details.empty()) {
    // Failed rows go on top, in the order they failed: each new one below the earlier ones.
    int failed_rows = 0;
    for (int i = 0; i < list->RowCount(); ++i) {
      if (list->Row(i).tag == 1) ++failed_rows;
    }
    std::vector<ListRow> rows;
    for (int i = 0; i < list->RowCount(); ++i) rows.push_back(list->Row(i));
    for (const Detail& d : details) {
      ListRow row;
      row.cells = {d.path, d.failed ? "{c #FF0000}" + d.result + "{/c}" : d.result};
      row.tag = d.failed ? 1 : 0;
      // With two failed rows listed, the next failed row goes to index 2 and the one after it to
      // 3; successful rows go to the end.
      if (d.failed)
        rows.insert(rows.begin() + failed_rows++, row);
      else
        rows.push_back(row);
    }
    // The list is rebuilt from the merged rows, since new failed rows can go in between existing
    // ones.
    list->ClearRows();
    for (const ListRow& row : rows) list->AddRow(row);
  }
}

// ---- Scan ----

std::unique_ptr<IFileRecoveryParse> MakeEngine(const SourceDescriptor& s, bool deep) {
  // The same source fields choose the engine: an image by path and image number, a disk by sectors
  // and drive letter.
  if (s.is_image) {
    return CreateEngineForImage(ProgramScanContext(), s.image_path,
                                static_cast<uint16_t>(s.image_number), deep);
  }
  return CreateEngineForDisk(ProgramScanContext(), s.partition.disk_number,
                             s.partition.first_sector, s.partition.length, s.partition.drive_letter,
                             deep);
}

CScanProcessWnd::CScanProcessWnd(IWindowHost& host, std::vector<SourceDescriptor*> sources,
                                 bool deep, EngineFactory factory, ResumeHooks resume)
    : ProcessWindow(host, "ScanWnd", "MSG0709"),
      sources_(std::move(sources)),
      deep_(deep),
      factory_(std::move(factory)),
      resume_(std::move(resume)) {
  // The cancel question of a scan gets its own button texts instead of the default pair.
  stop_key_ = "MSG1233";
  keep_key_ = "MSG1234";
}

void CScanProcessWnd::Prepare() {
  for (const char* name : {"sectors", "totalfile"}) {
    // Sector and file counts stay hidden until a progress report carries a sector total.
    if (IControl* c = window_->Find(name)) c->SetVisible(false);
  }
}

int CScanProcessWnd::Work() {
  for (SourceDescriptor* source : sources_) {
    std::string stage = StageText(*source, "MSG0701", "MSG0702", "MSG0703");
    if (!Report([&] { SetText("stage", stage); })) break;
    // The old engine is released before its successor is built.
    source->engine.reset();
    source->engine = factory_(*source, deep_);
    if (source->engine == nullptr) return kEndNoEngine;  // 1025 is not posted
    // An image made by a rescue copy: its map says which sectors never came off the medium. A
    // map that cannot be read leaves the files unmarked, as an image without one.
    source->unread = UnreadAreas();
    if (source->is_image) {
      const std::string map = FindImageMap(source->image_path);
      std::string ignored;
      if (!map.empty() &&
          LoadUnreadAreas(source->image_path, map, &source->unread, &ignored) != 0) {
        source->unread = UnreadAreas();
      }
    }
    if (!deep_) {
      // A fast scan only moves the history to a new folder and never asks about resuming.
      ProgramScanContext().History().NextFolder();
    } else if (resume_.history_found && resume_.history_found(*source, *source->engine)) {
      int answer = AskFromWorker(Msg("MSG1206"), Msg("MSG1235"), Msg("MSG1236"));
      // A cancel confirmed during the question ends the scan before any engine work.
      if (cancel_) break;
      // Answer 1 keeps the unfinished scan; any other answer forgets it and rebuilds the engine,
      // if a start_over hook is given.
      if (answer != 1 && resume_.start_over) {
        resume_.start_over(*source);
        source->engine = factory_(*source, deep_);
        if (source->engine == nullptr) return kEndNoEngine;
      }
    }
    IFileRecoveryParse& scanner = *source->engine;
    // Progress receives this window as its user pointer; 100 is passed as the callback's scale.
    scanner.SetCallbacks(&CScanProcessWnd::Progress, nullptr, this, 100);
    int32_t status = scanner.Scan(nullptr);
    KeepNotes(*source, scanner, status);
    // A cancelled source ends the loop, so later sources are not scanned, yet the notes of this
    // one are kept.
    if (status == CancelCode) break;
  }
  // Ending with 1 also after a cancel: the owner then shows what was found so far.
  return kEndFinished;
}

void CScanProcessWnd::KeepNotes(const SourceDescriptor& source, IFileRecoveryParse& engine,
                                int32_t status) {
  std::vector<std::string> found = engine.ScanNotes();
  // A status that is neither success nor a cancel adds a sentence of its own, worded for a deep or
  // a fast scan.
  if (status != 0 && status != CancelCode) {
    found.push_back(FillText(Msg(deep_ ? "MSG1239" : "MSG1240"), {StatusText(status)}));
  }
  std::string medium =
      source.is_image ? FileNameOf(source.image_path) : source.partition.device_path;
  std::lock_guard<std::mutex> lock(notes_mutex_);
  for (std::string& note : found) {
    // An ASCII lowercase first letter is raised by 32, so "map skipped" on card.img is kept as
    // "card.img: Map skipped".
    if (!note.empty() && note[0] >= 'a' && note[0] <= 'z')
      note[0] = static_cast<char>(note[0] - 32);
    notes_.push_back(medium.empty() ? note : medium + ": " + note);
  }
}

std::vector<std::string> CScanProcessWnd::Notes() const {
  std::lock_guard<std::mutex> lock(notes_mutex_);
  // A copy is returned, so callers never hold the lock.
  return notes_;
}

int32_t CScanProcessWnd::Progress(void* user, int32_t step, int32_t scale, int32_t seconds_left,
                                  uint64_t current, uint64_t total, uint64_t found, int32_t) {
  auto* self = static_cast<CScanProcessWnd*>(user);
  // The product is taken in 64 bits so a large step times scale cannot overflow; step 37 at scale
  // 200 gives 74.
  int percent = static_cast<int>(static_cast<int64_t>(step) * scale / 100);
  std::string time =
      seconds_left < 0 ? Msg("MSG0705") : FillText(Msg("MSG0708"), {FormatDuration(seconds_left)});
  // The found count is stored outside Report, so it keeps changing even while a cancel question is
  // open.
  self->found_ = found;
  bool go_on = self->Report([&] {
    self->SetProgress(percent);
    self->SetText("time", time);
    self->SetText("percent", Percent("MSG0704", percent));
    // Counts are shown only when the engine reports a sector total, and hidden again on a report
    // without one.
    bool sectors = total != 0;
    if (sectors) {
      self->SetText("sectors",
                    FillText(Msg("MSG0706"), {GroupedNumber(current), GroupedNumber(total)}));
      self->SetText("totalfile", FillText(Msg("MSG0707"), {GroupedNumber(found)}));
    }
    self->SetShown("sectors", sectors);
    self->SetShown("totalfile", sectors);
  });
  return go_on ? 0 : CancelCode;
}

// ---- Search ----

std::string SearchExpression(const std::map<std::string, std::string>& chosen) {
  // With nothing chosen, the five category lists are joined by '|' into one pattern.
  if (chosen.empty()) {
    std::string pattern;
    for (FileCategory c : {FileCategory::kImage, FileCategory::kAudio, FileCategory::kVideo,
                           FileCategory::kDocument, FileCategory::kArchive}) {
      if (!pattern.empty()) pattern += '|';
      pattern += CategoryList(c);
    }
    return PatternToExpression(pattern);
  }
  std::vector<std::string> keys;
  for (const auto& entry : chosen) keys.push_back(entry.first);
  return PatternToExpression(PatternFromExtensions(keys));
}

CSearchProcessWnd::CSearchProcessWnd(IWindowHost& host, std::vector<SourceDescriptor*> sources,
                                     std::string expression, ResultsBrowser& results)
    : ProcessWindow(host, "SearchProcessWnd", "MSG1205"),
      sources_(std::move(sources)),
      expression_(std::move(expression)),
      results_(results) {}

int CSearchProcessWnd::Work() {
  for (SourceDescriptor* source : sources_) {
    // A source without an engine ends the whole search with kEndFinished, and later sources are
    // not searched.
    if (source->engine == nullptr) return kEndFinished;
    std::string stage = StageText(*source, "MSG1201", "MSG1202", "MSG1203");
    if (!Report([&] { SetText("stage", stage); })) break;
    // Results go straight into the browser's records, and MarkSource then records which source was
    // searched.
    source->engine->SetSearchCallback(&CSearchProcessWnd::Progress, this);
    source->engine->SearchByType(expression_, results_.Records());
    results_.MarkSource(source);
    if (cancel_) break;  // the search itself reports success when stopped
  }
  return kEndFinished;
}

int32_t CSearchProcessWnd::Progress(void* user, int32_t percent, int32_t) {
  auto* self = static_cast<CSearchProcessWnd*>(user);
  bool go_on = self->Report([&] {
    self->SetText("percent", Percent("MSG1204", percent));
    self->SetProgress(percent);
  });
  return go_on ? 0 : CancelCode;
}

// ---- Recover ----

std::string RecoverTarget(const std::string& destination, const ScanRecord& record) {
  // The category folder is created before the name is made unique inside it.
  std::string folder = destination + "/" + std::string(RecoverCategoryFolder(record.Name()));
  platform::CreateDirectories(folder);
  return UniquePath(folder + "/" + SafeFileName(record.Name()));
}

CRecoverProcessWnd::CRecoverProcessWnd(IWindowHost& host, ResultsBrowser& results, RecoverJob job)
    : ProcessWindow(host, "RecoverProcessWnd", "MSG1103"),
      results_(results),
      job_(std::move(job)) {}

int CRecoverProcessWnd::Work() {
  // Separator count of the destination, passed to each Recover call.
  int base_level = CountSeparators(job_.destination);
  for (uint32_t index : job_.records) {
    // An index past the result list is skipped without a row.
    if (index >= results_.Records().size()) continue;
    const ScanRecord& record = results_.Records()[index];
    SourceDescriptor* source = results_.SourceOf(index);
    if (source == nullptr || source->engine == nullptr) {
      // Nothing can copy it any more; say so rather than skip it silently.
      std::string path = job_.destination + "/" +
                         std::string(RecoverCategoryFolder(record.Name())) + "/" +
                         SafeFileName(record.Name());
      // The Report result is ignored here, so a cancel is noticed only at the next record that is
      // copied.
      Report([&] {
        ++failed_files_;
        ++done_files_;
        AddDetail(path, platform::ErrorText(87), true);
      });
      continue;
    }
    IFileRecoveryParse& engine = *source->engine;
    std::vector<DataPlace> missing;
    // Missing parts are looked for only on sources with unread areas and for files; when
    // LocateData fails, the file is copied as if whole.
    if (!source->unread.Empty() && !record.IsFolder()) {
      std::vector<DataPlace> places;
      if (engine.LocateData(record, places)) missing = source->unread.MissingParts(places);
    }
    // Without include_damaged, a file with parts never read is listed as failed with the count of
    // missing bytes and is not written.
    if (!missing.empty() && !job_.include_damaged) {
      std::string path = job_.destination + "/" +
                         std::string(RecoverCategoryFolder(record.Name())) + "/" +
                         SafeFileName(record.Name());
      std::string why = MissingBytesReason(TotalLength(missing));
      Report([&] {
        ++failed_files_;
        ++done_files_;
        AddDetail(path, why, true);
      });
      continue;
    }
    std::string target = RecoverTarget(job_.destination, record);
    // A failed callback setup ends the job, and Work still returns kEndFinished.
    if (engine.SetCallbacks(nullptr, &CRecoverProcessWnd::CopyProgress, this, 100) != 0) break;
    // The progress report of a damaged file waits until its missing parts are zeros: the image
    // holds whatever its file held where the rescue copy never read.
    zeroing_ = missing.empty() ? nullptr : &missing;
    zero_target_ = target;
    int32_t status = engine.Recover(&record, target, base_level);
    zeroing_ = nullptr;
    // Either a cancel status from the engine or the flag alone ends the job as cancelled.
    if (status == CancelCode || cancel_) return kEndCancelled;
  }
  return kEndFinished;
}

int32_t CRecoverProcessWnd::CopyProgress(void* user, int32_t percent, int32_t hundred,
                                         int32_t error, const char* path) {
  auto* self = static_cast<CRecoverProcessWnd*>(user);
  // Same scaling as the scan: the copy's percent times hundred, divided by 100.
  int p = static_cast<int>(static_cast<int64_t>(percent) * hundred / 100);
  std::string where = path != nullptr ? path : "";
  // Zeroing runs once per damaged file, only on its final error-free report and only for the path
  // recorded as its target.
  if (p == 100 && error == 0 && self->zeroing_ != nullptr && where == self->zero_target_) {
    error = ZeroMissingParts(where, *self->zeroing_);
    // A file whose zeroing failed is removed, and the error is listed in its row.
    if (error != 0) platform::RemoveFile(where);
  }
  bool go_on = self->Report([&] {
    // Only the 100 percent report of a file adds a row and counts it as done.
    if (p == 100) {
      if (error != 0) {
        self->AddDetail(where, platform::ErrorText(error), true);
        ++self->failed_files_;
      } else {
        self->AddDetail(where, "Success", false);
      }
      ++self->done_files_;
    }
    self->ShowCounts(p, where);
  });
  return go_on ? 0 : CancelCode;
}

void CRecoverProcessWnd::ShowCounts(int percent, const std::string& path) {
  SetProgress(percent);
  SetText("current", path);
  SetText("percent", Percent("MSG1101", percent));
  int total = static_cast<int>(job_.records.size());
  // Done, total, recovered and failed: 5 done with 2 failed out of 8 gives 5, 8, 3 and 2.
  SetText("recovered", FillText(Msg("MSG1102"), {std::to_string(done_files_), std::to_string(total),
                                                 std::to_string(done_files_ - failed_files_),
                                                 std::to_string(failed_files_)}));
}

void CRecoverProcessWnd::Prepare() {
  for (const char* name : {"DetailList", "FinishBtn", "OpenBtn"}) {
    if (IControl* c = window_->Find(name)) c->SetVisible(false);
  }
}

// The window stays with what was recovered, what failed and why, and the way to the folder.
bool CRecoverProcessWnd::Finish(int code) {
  // The counts are read on the GUI thread after the worker has ended, so no lock is needed.
  int failed = failed_files_;
  int recovered = done_files_ - failed;
  auto text = [&](const char* name, const std::string& value) {
    if (IControl* c = window_->Find(name)) c->SetText(value);
  };
  text("recovered", FillText(Msg(code == kEndCancelled ? "MSG1105" : "MSG1104"),
                             {std::to_string(recovered), std::to_string(failed)}));
  text("current", FillText(Msg("MSG1106"), {job_.destination}));
  // A cancelled recovery leaves the bar and percent where they stopped.
  if (code != kEndCancelled) {
    text("percent", Percent("MSG1101", 100));
    if (IControl* bar = window_->Find("progress")) bar->SetValue(100);
  }
  for (const char* name : {"FinishBtn", "OpenBtn"}) {
    if (IControl* c = window_->Find(name)) c->SetVisible(true);
  }
  if (IControl* c = window_->Find("CancelBtn")) c->SetVisible(false);
  if (failed > 0) ShowDetail(true);  // failed files lead the list, each with its reason
  // Returning true keeps the window open until the Finish button or a close click.
  return true;
}

void CRecoverProcessWnd::ShowDetail(bool on) {
  detail_shown_ = on;
  if (IControl* list = window_->Find("DetailList")) list->SetVisible(on);
  // The list needs room of its own; without it the window goes back to its opening size.
  window_->Resize(kRecoverWidth, on ? kRecoverDetailHeight : kRecoverHeight);
}

// The Detail button toggles the list and the window's size with it.
void CRecoverProcessWnd::OnOtherEvent(const Event& e) {
  if (e.type != "click") return;
  if (e.control == "OpenBtn") {
    host_.OpenFolder(job_.destination);
  } else if (e.control == "FinishBtn") {
    window_->Close(kEndFinished);
  } else if (e.control == "DetailBtn") {
    ShowDetail(!detail_shown_);
  }
}

}  // namespace keldrin::ui
