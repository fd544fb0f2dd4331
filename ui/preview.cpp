/*
 * Prepares and shows previews of found files. A modal CPreviewProcessWnd runs the engine's copy on
 * its worker, while Progress reports percentages and, for large audio or video, hands the partial
 * copy to a player early. Convert then turns the copy into a picture, text or a media kind.
 * PreviewSession owns the temporary files, the player and any copy still running, and stops and
 * deletes the earlier ones before each new preview. CPreviewWnd steps through a list of record
 * indices and drives the session, while ChildPlayer runs mpv with a watcher thread that tells a
 * start from the percentage in its output.
 */
#include "ui/preview.h"

#include <cctype>
#include <cstdio>
#include <fstream>

#include "app/document_text.h"
#include "app/language_table.h"
#include "app/startup.h"
#include "base/status.h"
#include "core/file_category.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "ui/message_box.h"
#include "ui/results_browser.h"
#include "ui/window_texts.h"

namespace keldrin::ui {
namespace {

// These patterns are matched by ExtensionInList; PreviewFlagsOf tests the Word list, then the
// presentation list, then the spreadsheet list, so the first list that holds an extension sets its
// converter.
constexpr std::string_view kWordList = "*.doc|*.dot|*.docx|*.dotx|*.docm|*.dotm|*.rtf|*.odt";
constexpr std::string_view kPptList = "*.ppt|*.pptx|*.pptm|*.pps|*.ppsx|*.ppsm|*.odp";
constexpr std::string_view kExcelList =
    "*.xls|*.xlsx|*.xlsm|*.csv|*.odc|*.vsd|*.vsdm|*.vsdx|*.pub|*.mpp|*.ics|*.vcf|*.msg";
// The rendered first page of a PDF, beside the copy of the PDF.
constexpr const char* kPageFileName = "tmp.jpg";
// Where the video player puts its window: right of the results list, over the preview box.
constexpr const char* kVideoGeometry = "--geometry=326x189+845+260";
// A player that has ended gets this many more reads of its output before it is judged.
constexpr int kPassesAfterEnd = 100;

const std::string& Msg(const std::string& key) {
  return LanguageTable::Get().Lookup("Messages", key);
}

// A picture that did not decode is damaged or of a variant with no decoder here; either way
// its type tells the user which file it was.
std::string NoPreviewText(std::string_view name) {
  // For "photo.jpeg" the type becomes "JPEG" and fills the placeholder of the typed message; a
  // name with no extension gets the general message instead.
  std::string type = PreviewExtension(name);
  if (type.empty()) return Msg("MSG1242");
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return FillText(Msg("MSG1238"), {type});
}

std::vector<uint8_t> HeadOfFile(const std::string& path) {
  // Reads at most kRawPreviewBytes and shrinks the buffer to what was read, so a short file gives
  // a short head and a file that will not open gives an empty one, which ShowRaw treats as having
  // no raw view.
  std::vector<uint8_t> data(kRawPreviewBytes);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return data;
}

std::string FolderOf(const std::string& path) {
  // The trailing slash is kept, so "/tmp/x/copy.pdf" gives "/tmp/x/" and the page name can be
  // appended directly; a path with no slash gives an empty folder.
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The comparison is exact and case-sensitive, so callers pass the lower-cased extension.
bool OneOf(std::string_view ext, std::initializer_list<std::string_view> list) {
  for (std::string_view e : list) {
    if (ext == e) return true;
  }
  return false;
}

// The words of the plain-text kinds, as they are: the first bytes of the file.
bool PlainText(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  std::string text(kDocumentTextLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // An empty file, or one holding only whitespace, counts as having no text, so the caller shows
  // the raw characters instead.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  out = std::move(text);
  return true;
}

bool StartsWithZipHeader(const std::string& path) {
  char head[4] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(head, sizeof head);
  // A file shorter than four bytes is never taken for a zip container.
  return in.gcount() == 4 && std::string_view(head, 4) == std::string_view("PK\x03\x04", 4);
}

// LibreOffice prints a document's text; its profile goes in a folder of its own so that it
// never meets a running office of the user.
int32_t OfficeSuiteText(const std::string& path, std::string& out,
                        const std::function<bool()>& stop) {
  std::string profile = "file://" + platform::RuntimeFolder() + "keldrin-office-profile";
  return ExtractorText({"soffice", "-env:UserInstallation=" + profile, "--headless", "--cat", path},
                       out, stop, 60000);
}

}  // namespace

std::string PreviewExtension(std::string_view name) { return LowerAscii(ExtensionOf(name)); }

std::string HexView(const uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // With 20 bytes, the first line starts "00000000  " and holds 16 hex pairs. The second line
  // starts "00000010  " with 4 pairs and 12 blank slots, so its character column lines up with the
  // line above.
  for (std::size_t line = 0; line < size; line += 16) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "%08zx  ", line);
    out += offset;
    std::string characters;
    for (std::size_t i = line; i < line + 16; ++i) {
      if (i < size) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
        out += ' ';
        // Only printable ASCII is shown as itself; control bytes and bytes of 0x7f and above
        // become dots.
        characters += data[i] >= 0x20 && data[i] < 0x7f ? static_cast<char>(data[i]) : '.';
      } else {
        out += "   ";
      }
      if (i == line + 7) out += ' ';
    }
    out += " |" + characters + "|\n";
  }
  return out;
}

PreviewFlags PreviewFlagsOf(std::string_view name) {
  PreviewFlags f;
  std::string ext = PreviewExtension(name);
  if (ext.empty()) return f;
  f.audio = ExtensionInList(ext, CategoryList(FileCategory::kAudio));
  f.media = f.audio || ExtensionInList(ext, CategoryList(FileCategory::kVideo));
  f.document = ExtensionInList(ext, PreviewDocumentList());
  f.pdf = ext == "pdf";
  // Only extensions in the preview-document list get a converter, tested in this order so the
  // first matching list wins; the media flags above are set independently of it.
  if (f.document) {
    if (ExtensionInList(ext, kWordList))
      f.converter = PreviewConverter::kWord;
    else if (ExtensionInList(ext, kPptList))
      f.converter = PreviewConverter::kPpt;
    else if (ExtensionInList(ext, kExcelList))
      f.converter = PreviewConverter::kExcel;
    else if (f.pdf)
      f.converter = PreviewConverter::kPdf;
    else if (ExtensionInList(ext, CategoryList(FileCategory::kArchive)))
      f.converter = PreviewConverter::kZip;
  }
  return f;
}

bool DocumentText(const std::string& path, std::string_view ext, PreviewConverter converter,
                  std::string& out, const std::function<bool()>& stop) {
  switch (converter) {
    // Archives get a listing of their entries rather than text. Both kNone and kPdf give false, so
    // the caller falls back to raw characters; PDFs are rendered in Convert before this is
    // reached.
    case PreviewConverter::kZip:
      return ArchiveListing(path, out) == 0;
    case PreviewConverter::kNone:
    case PreviewConverter::kPdf:
      return false;
    default:
      break;
  }
  // A zip container is read as one whatever its name says: a recovered short name turns
  // "letter.docx" into "letter~1.doc".
  if ((StartsWithZipHeader(path) ||
       OneOf(ext, {"docx", "dotx", "docm", "dotm", "odt", "pptx", "pptm", "ppsx", "ppsm", "odp",
                   "xlsx", "xlsm", "vsdx", "vsdm"})) &&
      OpenXmlText(path, out) == 0) {
    // When OpenXmlText fails, the file still goes on to the checks below and can end at the office
    // suite.
    return true;
  }
  // Plain-text kinds return here with whatever PlainText gives; they never reach the office suite.
  if (OneOf(ext, {"csv", "ics", "vcf"})) return PlainText(path, out);
  // Starts as a failure, so extensions with no small extractor, such as "odc" or "pub", go
  // straight to the office suite.
  int32_t s = kStatusBadArgument;
  if (OneOf(ext, {"doc", "dot", "rtf"})) {
    s = ExtractorText({"catdoc", "-w", path}, out, stop);
  } else if (OneOf(ext, {"xls"})) {
    s = ExtractorText({"xls2csv", path}, out, stop);
  } else if (OneOf(ext, {"ppt", "pps"})) {
    s = ExtractorText({"catppt", path}, out, stop);
  }
  if (s == 0) return true;
  // A cancel from the extractor or from stop() returns at once instead of starting the slower
  // office suite.
  if (s == ECANCELED || (stop && stop())) return false;
  // The office suite reads the rest, and what the small extractors could not.
  return OfficeSuiteText(path, out, stop) == 0;
}

// ---- Player ----

ChildPlayer::ChildPlayer(std::vector<std::string> program) : program_(std::move(program)) {}

// Stop ends any child and joins the watcher before the members the watcher uses are destroyed.
ChildPlayer::~ChildPlayer() { Stop(); }

void ChildPlayer::Play(const std::string& path, const std::string& title, bool audio,
                       std::function<void()> failed) {
  // Only one player and one watcher exist at a time; Stop has joined the earlier watcher, so stop_
  // can be reset below without that watcher seeing false.
  Stop();
  std::vector<std::string> argv = program_;
  if (!title.empty()) argv.push_back("--force-media-title=" + title);
  if (audio) {
    argv.insert(argv.end(), {"--no-video", "--force-window=no"});
  } else {
    argv.push_back(kVideoGeometry);
  }
  // The fixed status message always contains '%', which the watcher looks for; "--" keeps a path
  // that starts with '-' from being read as an option.
  argv.insert(argv.end(), {"--term-playing-msg=Playing 0%", "--", path});
  platform::ChildProcess child;
  if (platform::StartProcess(argv, child) != 0) {
    if (failed) failed();
    return;
  }
  pid_ = child.pid;
  ViewerProcesses::Get().Add(child.pid);
  stop_ = false;
  watcher_ = std::thread([this, child = std::move(child), failed = std::move(failed)]() mutable {
    bool playing = false;
    bool ended = false;
    int after_end = 0;
    std::string output;
    // Reads until Stop asks, or until the child has ended and kPassesAfterEnd further reads have
    // drained its output. It leaves sooner when a read after the end returns an error.
    while (!stop_ && (!ended || after_end++ < kPassesAfterEnd)) {
      int got = platform::ReadChildOutput(child, output, 5);
      // Once a '%' has been seen, the player counts as started for the rest of its run; the
      // failure report below depends on this alone.
      if (!playing && output.find('%') != std::string::npos) playing = true;
      // Once playing, its status lines are read and dropped, so that it never blocks on them.
      if (output.size() > 4096) output.erase(0, output.size() - 16);
      if (!ended) ended = platform::ChildEnded(child.pid, nullptr);
      if (ended && got < 0) break;
    }
    if (!ended) ended = platform::ChildEnded(child.pid, nullptr);
    if (ended) {
      // Reaped: its id may be given to another process now, so it must never be ended.
      int64_t mine = child.pid;
      // Clears pid_ only while it still holds this child; when Stop has already taken the id, pid_
      // stays as Stop left it.
      pid_.compare_exchange_strong(mine, 0);
      ViewerProcesses::Get().Forget(child.pid);
    }
    // A stopped player never reports failure, so replacing or closing a preview posts no message.
    if (!playing && !stop_ && failed) failed();
  });
}

bool ChildPlayer::Stop() {
  // Because the id is taken with exchange, this and the watcher's compare-exchange never both act
  // on one id, and a second Stop finds 0 and returns false.
  int64_t pid = pid_.exchange(0);
  stop_ = true;
  if (pid != 0) {
    platform::EndProcess(pid);
    ViewerProcesses::Get().Forget(pid);
  }
  if (watcher_.joinable()) watcher_.join();
  return pid != 0;
}

// ---- Preparation ----

CPreviewProcessWnd::CPreviewProcessWnd(IWindowHost& host, IFileRecoveryParse& engine,
                                       const ScanRecord& record, PreviewViewers* viewers)
    : ProcessWindow(host, "PreviewProcessWnd", "MSG0903"),
      engine_(engine),
      record_(record),
      viewers_(viewers) {}

int CPreviewProcessWnd::Work() {
  std::string name(record_.Name());
  // Report returns false when the user cancelled, which ends the work before any copy starts.
  if (!Report([&] { SetText("FileName", FillText(Msg("MSG0902"), {name})); })) {
    return kEndCancelled;
  }
  PreviewFlags flags = PreviewFlagsOf(name);

  std::vector<uint8_t> buffer(kRawPreviewBytes);
  // Only large media stream: a 10 MiB video is copied whole first, while one of 32 MiB or more may
  // start playing once 8 MiB are copied.
  if (flags.media && record_.size >= kStreamFromBytes) {
    // The copy's path is the engine's choice; an empty copy made first tells it, so that the
    // player can be pointed at the file while it grows.
    ScanRecord probe = record_;
    probe.size = 0;
    uint64_t none = 0;
    // On failure the path is cleared, so Progress never hands off and the preview waits for the
    // full copy.
    if (engine_.ReadForPreview(&probe, stream_path_, buffer.data(), &none, nullptr, nullptr) != 0) {
      stream_path_.clear();
    }
  }
  uint64_t size = buffer.size();
  std::string temp;
  int32_t status = engine_.ReadForPreview(&record_, temp, buffer.data(), &size,
                                          &CPreviewProcessWnd::Progress, this);
  // Handed off: the session has the result already and the window is gone.
  if (handed_off_) return kEndStreaming;
  // A cancel from either the engine's status or the window's flag discards whatever was copied.
  if (status == CancelCode || cancel_) return kEndCancelled;
  if (status != 0) {
    // Nothing readable: the box says so rather than showing an earlier file.
    result_.text = NoPreviewText(name);
    return kEndFinished;
  }
  result_.temp_path = temp;
  if (temp.empty()) {
    // The data came back in memory: the reported size is clamped to the buffer, and the same bytes
    // serve as both the text and the raw view's head.
    std::size_t got = static_cast<std::size_t>(std::min<uint64_t>(size, buffer.size()));
    result_.text = RawCharacterView(buffer.data(), got);
    result_.head.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    return kEndFinished;
  }
  // Media get no head, so their raw view shows the no-preview message; other kinds keep the copy's
  // first bytes.
  if (!flags.media) result_.head = HeadOfFile(temp);
  Convert(flags);
  // Conversion polls cancel_, so a cancel during it ends the window as cancelled even though a
  // result was built.
  return cancel_ ? kEndCancelled : kEndFinished;
}

void CPreviewProcessWnd::Convert(const PreviewFlags& flags) {
  const std::string& temp = result_.temp_path;
  if (flags.media) {
    result_.kind = flags.audio ? PreviewKind::kAudio : PreviewKind::kVideo;
    return;
  }
  if (flags.pdf) {
    std::string png;
    // The page is written beside the copy so that RemoveFiles can delete it through page_file_.
    // Any failure to write it removes the partial file and falls back to the raw characters of the
    // PDF.
    if (viewers_ != nullptr && viewers_->RenderPdfPage(temp, png)) {
      std::string page = FolderOf(temp) + kPageFileName;
      platform::UniqueFd fd;
      std::size_t written = 0;
      if (platform::OpenForWriting(page, platform::CreateMode::kCreateOrTruncate, fd, 0600) == 0 &&
          platform::WriteAll(fd.get(), png.data(), png.size(), &written) == 0 &&
          platform::CloseFile(fd) == 0) {
        result_.kind = PreviewKind::kPicture;
        result_.picture = page;
        result_.picture_ok = viewers_->LoadPicture(page);
        return;
      }
      platform::RemoveFile(page);
    }
    result_.text = RawViewOfFile(temp);
    return;
  }
  if (flags.document) {
    std::string text;
    // The stop callback reads cancel_, which lets a long extractor or office-suite run end when
    // the user cancels.
    if (DocumentText(temp, PreviewExtension(record_.Name()), flags.converter, text,
                     [this] { return cancel_.load(); })) {
      result_.text = std::move(text);
    } else {
      result_.text = RawViewOfFile(temp);
    }
    return;
  }
  // Anything left is treated as a picture of the copy itself; without viewers it is marked
  // undecoded, which shows the no-preview message.
  result_.kind = PreviewKind::kPicture;
  result_.picture = temp;
  result_.picture_ok = viewers_ != nullptr && viewers_->LoadPicture(temp);
}

std::string CPreviewProcessWnd::RawViewOfFile(const std::string& path) const {
  std::vector<uint8_t> data(kRawPreviewBytes);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return RawCharacterView(data.data(), static_cast<std::size_t>(in.gcount()));
}

int32_t CPreviewProcessWnd::Progress(void* user, int32_t percent, int32_t) {
  auto* self = static_cast<CPreviewProcessWnd*>(user);
  // After the hand-off the window is gone, so the copy only checks whether the session or the user
  // asked it to stop, and nothing is reported.
  if (self->handed_off_) return self->stop_copy_ || self->cancel_ ? CancelCode : 0;
  // Bytes done are estimated from the percentage. For 40 MiB, size / 100 is 419430, so 20% gives
  // 8388600, just under 8 MiB, and 21% gives 8808030, which hands off.
  uint64_t done = self->record_.size / 100 * static_cast<uint64_t>(std::max(percent, 0));
  if (!self->stream_path_.empty() && done >= kStreamStartBytes) {
    // Enough is copied to start playing; the copy goes on behind the player. Under the report
    // lock, so that an open cancel question is answered first.
    bool audio = PreviewFlagsOf(self->record_.Name()).audio;
    bool handed = self->Report([&] {
      self->result_.kind = audio ? PreviewKind::kAudio : PreviewKind::kVideo;
      self->result_.temp_path = self->stream_path_;
      self->handed_off_ = true;
    });
    // A refused report means a cancel came first, so the copy stops instead of handing off.
    if (!handed) return CancelCode;
    // Posting kEndStreaming closes the modal window while the worker keeps copying; Show then
    // keeps this object alive in copy_.
    self->window_->Post(kMsgWorkerDone, kEndStreaming);
    return 0;
  }
  bool go_on = self->Report([&] {
    self->SetText("percent", FillText(Msg("MSG0901"), {std::to_string(percent)}));
    self->SetProgress(percent);
  });
  return go_on ? 0 : CancelCode;
}

// ---- Session ----

PreviewSession::PreviewSession(IWindowHost& host, ResultsBrowser& results)
    : host_(host), results_(results) {}

PreviewSession::~PreviewSession() { Finish(); }

void PreviewSession::RemoveFiles() {
  for (std::string* file : {&temp_file_, &page_file_}) {
    // Each path is cleared after removal, so a second call, as from Finish after Show, removes
    // nothing twice.
    if (!file->empty()) platform::RemoveFile(*file);
    file->clear();
  }
}

void PreviewSession::StopCopy() {
  if (!copy_) return;
  // The flag makes Progress return the cancel code at its next call; the reset below then joins
  // the worker through the window's destructor.
  copy_->StopCopy();
  copy_.reset();  // waits for the copy to end
}

void PreviewSession::Finish() {
  // The player is stopped before the copy and before the files are removed, so it is never left
  // reading a file that is deleted.
  player_->Stop();
  StopCopy();
  RemoveFiles();
}

bool PreviewSession::Show(IWindow& window, uint32_t index) {
  IControl* box = window.Find("PreviewEdit");
  // An index beyond the result list, or a window without the box, leaves everything unchanged and
  // returns false.
  if (box == nullptr || index >= results_.Records().size()) return false;
  const ScanRecord& record = results_.Records()[index];
  shown_ = {};
  shown_name_ = std::string(record.Name());
  if (record.IsFolder()) {
    shown_.text = Msg("MSG0904");
    box->SetText(shown_.text);
    return true;
  }
  // One preview at a time: the earlier player and copy end before anything else happens.
  player_->Stop();
  StopCopy();
  RemoveFiles();
  SourceDescriptor* source = results_.SourceOf(index);
  // A record whose source has no engine cannot be read; the box is emptied and the call still
  // counts as done.
  if (source == nullptr || source->engine == nullptr) {
    box->SetText("");
    return true;
  }
  auto wnd = std::make_unique<CPreviewProcessWnd>(host_, *source->engine, record, viewers_);
  // Set only for the modal run, so Preparing() is non-null exactly while the window is open.
  preparing_ = wnd.get();
  int code = host_.RunModal("PreviewProcessWnd", &window, 450, 250, *wnd,
                            [&](IWindow& w) { wnd->Attach(w); });
  preparing_ = nullptr;
  // A streamed preview ends the window while its worker still copies, so the worker is not joined
  // here and the preview counts as finished.
  if (code == kEndStreaming) {
    code = kEndFinished;
  } else {
    wnd->Join();
  }
  // The result is copied before wnd may be moved into copy_. The file paths are recorded even when
  // the preview was cancelled, so the next RemoveFiles still deletes them.
  const PreparedPreview p = wnd->Result();
  if (wnd->HandedOff()) copy_ = std::move(wnd);
  temp_file_ = p.temp_path;
  // A picture that differs from the copy is the rendered PDF page, the one extra file to delete.
  if (p.kind == PreviewKind::kPicture && p.picture != p.temp_path) page_file_ = p.picture;
  if (code != kEndFinished) {
    box->SetText("");
    return false;
  }
  shown_ = p;
  Display(window, shown_name_, p, true);
  return true;
}

void PreviewSession::Display(IWindow& window, const std::string& name, const PreparedPreview& p,
                             bool play) {
  IControl* box = window.Find("PreviewEdit");
  if (box == nullptr) return;
  switch (p.kind) {
    case PreviewKind::kPicture:
      if (p.picture_ok && viewers_ != nullptr) {
        viewers_->ShowPicture(window, "PreviewEdit", Msg("MSG0905"));
      } else {
        box->SetText(NoPreviewText(name));
      }
      break;
    case PreviewKind::kAudio:
    case PreviewKind::kVideo:
      box->SetText("");
      // ShowPreview passes false, so switching back from the raw view leaves a running player
      // alone instead of restarting it.
      if (!play) break;
      // A copy still being written is read as a growing file.
      player_->Play((copy_ ? "appending://" : "") + p.temp_path, name,
                    p.kind == PreviewKind::kAudio, [&window] { window.Post(kMsgPlayerFailed, 0); });
      break;
    default:
      box->SetText(p.text);
  }
}

void PreviewSession::ShowRaw(IWindow& window) {
  // Media, and records whose read failed, have no head, so they get the no-preview message instead
  // of an empty hex view.
  std::string text = shown_.head.empty() ? NoPreviewText(shown_name_)
                                         : HexView(shown_.head.data(), shown_.head.size());
  if (viewers_ != nullptr) {
    viewers_->ShowRaw(window, "PreviewEdit", text);
  } else if (IControl* box = window.Find("PreviewEdit")) {
    box->SetText(text);
  }
}

void PreviewSession::ShowPreview(IWindow& window) { Display(window, shown_name_, shown_, false); }

void PreviewSession::SetPictureFit(IWindow& window, bool fit) {
  if (viewers_ != nullptr) viewers_->SetPictureFit(window, "PreviewEdit", fit);
}

void PreviewSession::OpenWindow(IWindow& owner, std::vector<uint32_t> order, std::size_t position) {
  // An empty order, or a position past its end, opens nothing.
  if (position >= order.size()) return;
  CPreviewWnd wnd(*this, std::move(order), position);
  host_.RunModal("PreviewWnd", &owner, 760, 520, wnd, [&](IWindow& w) { wnd.Attach(w); });
  // The player posts to the window it played for; that window is gone now.
  player_->Stop();
  StopCopy();
}

// ---- Preview window ----

CPreviewWnd::CPreviewWnd(PreviewSession& session, std::vector<uint32_t> order, std::size_t position)
    : session_(session), order_(std::move(order)), position_(position) {}

void CPreviewWnd::ShowCurrent() {
  if (IControl* name = window_->Find("FileName")) {
    // position_ stays within order_: the buttons below are disabled at the ends, and the click
    // handlers check the bounds as well.
    const uint32_t index = order_[position_];
    std::string text(session_.Results().Records()[index].Name());
    const std::string source = session_.Results().NameSourceText(index);
    if (!source.empty()) text = FillText(Msg("MSG0831"), {text, source});
    name->SetText(text);
  }
  if (IControl* prev = window_->Find("PrevBtn")) prev->SetEnabled(position_ > 0);
  if (IControl* next = window_->Find("NextBtn")) next->SetEnabled(position_ + 1 < order_.size());
  // A kept raw mode is applied again after each successful preview; a cancelled one leaves the box
  // empty.
  if (session_.Show(*window_, order_[position_]) && raw_) session_.ShowRaw(*window_);
  if (IControl* fit = window_->Find("FitBtn")) session_.SetPictureFit(*window_, fit->IsChecked());
}

void CPreviewWnd::OnEvent(const Event& e) {
  if (window_ == nullptr) return;
  if (e.type == "windowinit") {
    ApplyWindowTexts(*window_, "PreviewWnd");
    ShowCurrent();
    return;
  }
  if (e.type == "selectchanged" && e.control == "RawBtn") {
    IControl* raw = window_->Find("RawBtn");
    raw_ = raw != nullptr && raw->IsChecked();
    if (raw_)
      session_.ShowRaw(*window_);
    else
      session_.ShowPreview(*window_);
    return;
  }
  if (e.type == "selectchanged" && e.control == "FitBtn") {
    IControl* fit = window_->Find("FitBtn");
    // A missing fit control counts as fitted.
    session_.SetPictureFit(*window_, fit == nullptr || fit->IsChecked());
    return;
  }
  if (e.type != "click") return;
  // PrevBar and NextBar step like the buttons; at either end a click does nothing.
  if (e.control == "PrevBtn" || e.control == "PrevBar") {
    if (position_ == 0) return;
    --position_;
    ShowCurrent();
  } else if (e.control == "NextBtn" || e.control == "NextBar") {
    if (position_ + 1 >= order_.size()) return;
    ++position_;
    ShowCurrent();
  } else if (e.control == "RecoveryBtn") {
    session_.Recover(*window_, order_[position_]);
  } else if (e.control == "CancelBtn" || e.control == "closebtn") {
    window_->Close(kEndFinished);
  }
}

void CPreviewWnd::OnMessage(int message, int64_t) {
  // The player's failure callback posts this from the watcher thread; the box opens when the
  // window handles the message.
  if (message == kMsgPlayerFailed && window_ != nullptr) {
    ShowMessageBox(session_.Host(), window_, MessageBoxKind::kInformation, Msg("MSG1207"));
  }
}

}  // namespace keldrin::ui
