/*
 * Drives the main window: it answers the window's events and posted messages, moves between the
 * four pages (mode choice, media, file types, results) and keeps the media list with its source
 * objects. Disks and files are reached through MediaServices, and the long jobs (scan, search,
 * recovery, image copy) through WorkflowWindows, whose base versions here run nothing.
 * FillDiskList rebuilds the list from the current disks and loaded images while keeping each
 * surviving source object, because the results page and a running preview hold pointers to them.
 * Sources of media that went away wait in retired_sources_ until a new scan drops the old results.
 * chosen_ maps each chosen extension to the option that chose it and is handed to the results
 * browser when a scan ends.
 */
#include "ui/main_wnd.h"

#include <algorithm>

#include "app/display_format.h"
#include "app/language_table.h"
#include "app/program_scan_context.h"
#include "keldrin/build_info.h"
#include "platform/platform.h"
#include "ui/layouts.h"
#include "ui/message_box.h"
#include "ui/preview.h"
#include "ui/results_browser.h"
#include "ui/window_texts.h"

namespace keldrin::ui {

// The help pages installed with the program: beside it in a build, below share/ when installed.
std::string CMainWnd::HelpUrl(const std::string& anchor) {
  std::string page = platform::DataFolder() + "help/index.html";
  return "file://" + page + (anchor.empty() ? "" : "#" + anchor);
}

const char* CMainWnd::Version() { return kVersion; }

void CMainWnd::ShowAbout() {
  // The licence is the file installed with the program, so the box never claims another one.
  std::string folder = platform::ProgramFolder();
  // The fallback text, used when neither file exists; the path beside the program is checked first
  // and the first one found wins.
  std::string licence = Msg("MSG1232");
  for (const std::string& path : {folder + "LICENSE", folder + "../share/doc/keldrin/copyright"}) {
    if (platform::PathExists(path)) {
      licence = FillText(Msg("MSG1231"), {path});
      break;
    }
  }
  Box(static_cast<int>(MessageBoxKind::kInformation),
      FillText(Msg("MSG1230"), {Version()}) + "\n" + licence);
}

namespace {

constexpr int kRowHeight = 30;
constexpr const char* kImageGroup = "ImageFile";

// Either separator counts, so both C:\a\b.img and /a/b.img give b.img; a path with neither
// separator comes back whole.
std::string FileNameOf(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SizeText(uint64_t bytes) { return FormatByteSize(static_cast<int64_t>(bytes)); }

// The identity a source keeps across list rebuilds: "i:" plus the path for a plain image file,
// otherwise the disk number and first sector, as in "d:2:2048". A partitioned image's volumes use
// the second form, because they are disk records.
std::string SourceKey(const SourceDescriptor& s) {
  if (s.is_image) return "i:" + s.image_path;
  return "d:" + std::to_string(s.partition.disk_number) + ":" +
         std::to_string(s.partition.first_sector);
}

// Splits at each '|' and drops empty pieces: "jpg|jpeg" gives jpg and jpeg, "a||b" gives a and b,
// and an empty string gives nothing.
std::vector<std::string> SplitBars(const std::string& list) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t bar = list.find('|', start);
    if (bar == std::string::npos) bar = list.size();
    if (bar > start) parts.push_back(list.substr(start, bar - start));
    start = bar + 1;
  }
  return parts;
}

}  // namespace

// ---- Services over the real disks and files ----

void MediaServices::BuildDiskList(DiskList& list) { keldrin::BuildDiskList(list); }
bool MediaServices::IsRemovableDisk(int32_t disk) { return keldrin::IsRemovableDisk(disk) == 1; }
// Any failure reads as 0 bytes; ReadStatus is the variant that also returns the platform status.
uint64_t MediaServices::FileSize(const std::string& path) {
  uint64_t bytes = 0;
  return platform::FileSize(path, &bytes) == 0 ? bytes : 0;
}
// bytes starts at 0, so a failing call that writes nothing leaves it at 0; the status, 0 on
// success, is returned to the caller.
int32_t MediaServices::ReadStatus(const std::string& path, uint64_t* bytes) {
  *bytes = 0;
  return platform::FileSize(path, bytes);
}
ImageLayout MediaServices::ClassifyImage(const std::string& path) {
  return keldrin::ClassifyImage(path);
}
int32_t MediaServices::RegisterImageDisk(const std::string& path) {
  return keldrin::RegisterImageDisk(path);
}
uint64_t MediaServices::DiskLength(int32_t disk) {
  uint64_t bytes = 0;
  return GetDiskLength(disk, &bytes) == 0 ? bytes : 0;
}
// Gathers facts about where the output goes and what is read, then judges whether image_bytes fits
// there; CreateImage turns each verdict into a refusal.
DestinationVerdict MediaServices::JudgeImageDestination(const std::string& source_path,
                                                        const std::string& output,
                                                        uint64_t image_bytes) {
  return JudgeDestination(GatherDestinationFacts(source_path, output), image_bytes);
}
std::string MediaServices::CurrentScanFolder() { return ProgramScanContext().ScanFolder(); }
void MediaServices::RemoveScanFolder(const std::string& folder) {
  ProgramScanContext().History().Remove(folder);
}

// The base versions run no window. RunScan and RunCreateImage return -1, which their callers take
// as no outcome, leaving the results and the list as they were.
int WorkflowWindows::RunScan(IWindow&, std::vector<SourceDescriptor*>, bool) { return -1; }
int WorkflowWindows::RunCreateImage(IWindow&, const SourceDescriptor&, const std::string&, bool,
                                    bool) {
  return -1;
}
void WorkflowWindows::RunSearchAndFillResults(IWindow&, std::vector<SourceDescriptor*>) {}
void WorkflowWindows::RunRecover(IWindow&) {}

// ---- The window ----

CMainWnd::CMainWnd(IWindowHost& host, MediaServices& media, WorkflowWindows& workflow)
    : host_(host), media_(media), workflow_(workflow) {}

CMainWnd::~CMainWnd() = default;

const std::string& CMainWnd::Msg(const std::string& key) {
  return LanguageTable::Get().Lookup("Messages", key);
}

int CMainWnd::Box(int kind, const std::string& text) {
  return ShowMessageBox(host_, window_, static_cast<MessageBoxKind>(kind), text);
}

// Events that arrive before the window is attached are dropped. After each handled event, a
// pending close is carried out once the workflow has stopped.
void CMainWnd::OnEvent(const Event& e) {
  if (window_ == nullptr) return;
  HandleEvent(e);
  CloseIfStopped();
}

// A first request while a job runs only asks the job to stop and refuses to close. closing_ then
// lets CloseIfStopped close the window once a later event or message finds the workflow idle. A
// repeated request closes at once only when nothing runs any more.
bool CMainWnd::OnCloseRequest() {
  if (closing_) return !workflow_.Busy();
  if (!workflow_.Busy()) return true;
  closing_ = workflow_.AskStop();
  return false;
}

// Notes exist only while results are held. With none, the label is emptied and hidden; otherwise
// it shows the heading text followed by one bulleted line per note.
void CMainWnd::ShowScanNotes() {
  IControl* label = Ctl("ScanNotes");
  if (label == nullptr) return;
  std::vector<std::string> notes =
      has_results_ ? workflow_.ScanNotes() : std::vector<std::string>();
  std::string text = Msg("MSG1241");
  for (const std::string& note : notes) text += "\n\u2022 " + note;
  label->SetText(notes.empty() ? std::string() : text);
  label->SetVisible(!notes.empty());
}

void CMainWnd::CloseIfStopped() {
  if (closing_ && !workflow_.Busy()) window_->Close(0);
}

// On the results page the results browser sees each event first, and an event it handles goes no
// further.
void CMainWnd::HandleEvent(const Event& e) {
  if (ResultsBrowser* results = workflow_.Results(); results != nullptr && page_ == 3) {
    if (results->OnEvent(*window_, e)) return;
  }
  const std::string& c = e.control;
  if (e.type == "windowinit") {
    Initialise();
  } else if (e.type == "click") {
    // BtnStart and BtnDeepRecovery share one mode text, and each of the three buttons sets a deep
    // scan.
    if (c == "BtnStart" || c == "BtnFormattedRecovery" || c == "BtnDeepRecovery") {
      mode_key_ = c == "BtnFormattedRecovery" ? "MSG0516" : "MSG0515";
      SetMode(true, false, false);
    } else if (c == "BtnDeletedRecovery") {
      mode_key_ = "MSG0514";
      SetMode(false, false, false);
    } else if (c == "BtnCreateImageMode") {
      // Passes the current deep setting and keeps it, so only the image-creation flag changes.
      SetMode(deep_scan_, true, true);
    } else if (c == "BtnScan") {
      // In image-creation mode the button shows the image picture and does what it shows.
      if (image_creation_)
        CreateImage();
      else if (Ctl("DiskList") != nullptr)
        StartScan();
    } else if (c == "BtnRecover") {
      workflow_.RunRecover(*window_);
    } else if (c == "BtnPrev") {
      OnPrev();
    } else if (c == "BtnNext") {
      OnNext();
    } else if (c == "BtnLoadImage") {
      FileDialog dialog{"", Msg("MSG0523"), "*.img", "", ""};
      std::string path = host_.OpenFile(*window_, dialog);
      if (!path.empty()) LoadImage(path);
    } else if (c == "BtnCreateImage") {
      CreateImage();
    } else if (c == "BtnAssist") {
      OpenAssistMenu();
    }
  } else if (e.type == "selectchanged") {
    // ChkSkipBad, ChkRescue and ChkAllListSel also start with Chk, so they reach OnCategoryBox,
    // which ignores any box that is neither the master nor a category box.
    if (c == "TabScan")
      ShowPage(1);
    else if (c == "TabFileType")
      ShowPage(2);
    else if (c == "TabRecover")
      ShowPage(3);
    else if (c == "ChkRecoverAll" || c.rfind("Chk", 0) == 0)
      OnCategoryBox(c);
    else if (IControl* option = Ctl(c); option != nullptr && !option->UserData().empty()) {
      // A single file-type option: when it is checked, each of its extensions is added to chosen_
      // under the option's name, and when cleared each is removed.
      for (const std::string& ext : SplitBars(option->UserData())) {
        if (option->IsChecked())
          chosen_[ext] = c;
        else
          chosen_.erase(ext);
      }
    }
  } else if (e.type == "itemselect" && c == "DiskList") {
    ShowSelectedDetails(e.row);
  } else if (e.type == "list_item_dbclick" && c == "DiskList") {
    OnListDoubleClick(e.row);
  } else if (e.type == "onhot") {
    // Hovering a mode button shows its description in the home page's info line; other controls
    // leave that line unchanged.
    static const std::map<std::string, std::string> hints = {{"BtnStart", "MSG0105"},
                                                             {"BtnDeletedRecovery", "MSG0101"},
                                                             {"BtnFormattedRecovery", "MSG0102"},
                                                             {"BtnDeepRecovery", "MSG0103"},
                                                             {"BtnCreateImageMode", "MSG0104"}};
    auto it = hints.find(c);
    if (it != hints.end()) {
      if (IControl* info = Ctl("TxtMainInfo")) info->SetText(Msg(it->second));
    }
  } else if (e.type == "timer" && c == "PartitionListBar") {
    // The timer id tells an arrival from a removal. The timer is stopped after this tick, so each
    // start refreshes the list once.
    FillDiskList(e.id == kTimerArrival ? Refresh::kArrival : Refresh::kRemoval);
    if (IControl* bar = Ctl("PartitionListBar")) bar->StopTimer(e.id);
  }
}

void CMainWnd::OnMessage(int message, int64_t) {
  if (window_ == nullptr) return;
  if (closing_) {
    // What a stopped window would have led to (the search after the scan) is not started.
    CloseIfStopped();
    return;
  }
  // The scan finished. The results browser gets the chosen extensions and whether ChkOther is
  // checked, taken as checked when the box is absent, before the search runs over the same
  // selected sources.
  if (message == kMsgScanDone) {
    if (ResultsBrowser* results = workflow_.Results()) {
      IControl* other = Ctl("ChkOther");
      results->SetChosen(chosen_, other == nullptr || other->IsChecked());
    }
    workflow_.RunSearchAndFillResults(*window_, SelectedSources());
  } else if (message == kMsgSearchDone) {
    // The search finished. The old rows and preview are cleared before the browser rebuilds, and
    // found_count_ is set here so the results page's heading can show it.
    if (IControl* list = Ctl("FileList")) list->ClearRows();
    if (IControl* preview = Ctl("PreviewEdit")) preview->SetText("");
    if (IControl* tab = Ctl("TabRecover")) tab->SetEnabled(true);
    if (ResultsBrowser* results = workflow_.Results()) {
      results->Rebuild(*window_);
      found_count_ = results->Records().size();
    }
    ShowScanNotes();
    ShowPage(3);
  } else if (message == kMsgLanguageChanged) {
    // Re-showing the current page rebuilds the texts that ShowPage sets, so they too come in the
    // new language.
    ApplyTexts();
    ShowScanNotes();
    ShowPage(page_);
  } else if (message == kMsgPlayerFailed) {
    Box(static_cast<int>(MessageBoxKind::kInformation), Msg("MSG1207"));
  }
}

void CMainWnd::OnDeviceArrival() {
  // Devices are not listed at once: the bar's timer, handled in HandleEvent, refreshes the list
  // after kDeviceRefreshMs.
  if (IControl* bar = Ctl("PartitionListBar")) bar->StartTimer(kTimerArrival, kDeviceRefreshMs);
}

void CMainWnd::OnDeviceRemoval() {
  if (IControl* bar = Ctl("PartitionListBar")) bar->StartTimer(kTimerRemoval, kDeviceRefreshMs);
}

void CMainWnd::Initialise() {
  window_->SetTitle("Norvenda Keldrin");
  // Buttons with nothing behind them in this program are not shown; the scan's notes only
  // when there are some.
  for (const char* name : {"BtnLikeIt", "BtnAdvanceScan", "ScanNotes"}) {
    if (IControl* control = Ctl(name)) control->SetVisible(false);
  }
  ApplyTexts();
  // chosen_ starts with every extension of every group, matching the category boxes, which all
  // start checked.
  chosen_.clear();
  for (const CategoryBinding& binding : CategoryBindings()) UpdateGroup(binding.group, true);
  UpdateStartEnabled();
  // The list is filled before page 0 shows, so it is ready when the user moves to the media page.
  FillDiskList(Refresh::kInitial);
  ShowPage(0);
}

void CMainWnd::ApplyTexts() {
  ApplyMainWindowTexts(*window_, "MainWnd");
  static const std::pair<const char*, const char*> fixed[] = {
      {"LblProductName", "MSG1209"}, {"AllDes", "MSG1212"},      {"AllTitle", "MSG1220"},
      {"PhotoDes", "MSG1213"},       {"PhotoTitle", "MSG1221"},  {"MusicDes", "MSG1214"},
      {"MusicTitle", "MSG1222"},     {"DocumentDes", "MSG1215"}, {"DocumentTitle", "MSG1223"},
      {"VideoDes", "MSG1216"},       {"VideoTitle", "MSG1224"},  {"ArchiveDes", "MSG1217"},
      {"ArchiveTitle", "MSG1225"},   {"OthersDes", "MSG1218"},   {"OthersTitle", "MSG1226"},
      {"BtnStart", "MSG1219"},
  };
  for (const auto& [control, key] : fixed) {
    if (IControl* target = Ctl(control)) target->SetText(Msg(key));
  }
  if (IControl* disks = Ctl("DiskList")) {
    // Three headers, matching the three cells FillDiskList gives each row.
    disks->SetColumnHeaders({Msg("MSG0814"), Msg("MSG1243"), Msg("MSG0815")});
  }
  // The results page's column titles and category nodes, before any search fills them.
  if (IControl* list = Ctl("FileList")) {
    list->SetColumnHeaders({Msg("MSG0814"), Msg("MSG0815"), Msg("MSG0816"), Msg("MSG0817"),
                            Msg("MSG0818"), Msg("MSG0819"), Msg("MSG0826")});
  }
  static const std::pair<const char*, const char*> nodes[] = {
      {"NodePhoto", "MSG0807"},  {"NodeAudio", "MSG0808"}, {"NodeVideo", "MSG0809"},
      {"NodeOffice", "MSG0810"}, {"NodeZip", "MSG0811"},   {"NodeOther", "MSG0812"}};
  for (const auto& [node, key] : nodes) {
    // Only controls of kind kOther take the item text; a node of any other kind is left as it is.
    if (IControl* target = Ctl(node); target != nullptr && target->Kind() == ControlKind::kOther)
      target->SetItemText(Msg(key));
  }
  // Each mode says what it does before it is chosen.
  static const std::pair<const char*, const char*> tips[] = {{"BtnStart", "MSG0105"},
                                                             {"BtnDeletedRecovery", "MSG0101"},
                                                             {"BtnFormattedRecovery", "MSG0102"},
                                                             {"BtnDeepRecovery", "MSG0103"},
                                                             {"BtnCreateImageMode", "MSG0104"}};
  for (const auto& [control, key] : tips) {
    if (IControl* target = Ctl(control)) target->SetToolTip(Msg(key));
  }
}

void CMainWnd::ShowPage(int page) {
  // page_ is recorded first, so OnPrev, OnNext and HandleEvent see the new page even when the work
  // below returns early.
  page_ = page;
  auto show = [&](const char* name, bool on) {
    if (IControl* control = Ctl(name)) control->SetVisible(on);
  };
  auto text = [&](const char* name, const std::string& value) {
    if (IControl* control = Ctl(name)) control->SetText(value);
  };
  if (IControl* tabs = Ctl("TabPage")) tabs->SetValue(page);
  // Index 0 is empty because page 0 has no tab; pages 1 to 3 check their own tab option and clear
  // the others.
  static const char* tab_options[] = {nullptr, "TabScan", "TabFileType", "TabRecover"};
  for (int i = 1; i <= 3; ++i) {
    if (IControl* option = Ctl(tab_options[i])) option->SetChecked(i == page);
  }
  // Page 0 hides the wizard's bars, shows SubBar1 and stops, so the button and text settings below
  // apply only to pages 1 to 3.
  if (page == 0) {
    for (const char* name : {"ToolBar2", "ToolBar3", "ToolBtn", "Txt1", "Txt2", "SubBar2"}) {
      show(name, false);
    }
    show("SubBar1", true);
    return;
  }
  for (const char* name : {"ToolBar2", "ToolBar3", "ToolBtn", "Txt1", "Txt2", "SubBar2"}) {
    show(name, true);
  }
  show("SubBar1", false);
  show("SelectedFileInfo", page == 3);
  // The skip and rescue boxes matter only to an image copy, so they show only on the media page in
  // image-creation mode.
  show("ChkSkipBad", page == 1 && image_creation_);
  show("ChkRescue", page == 1 && image_creation_);
  show("BtnScan", page != 3);
  show("BtnRecover", page == 3);
  show("BtnNext", page != 3);  // the results page is the last: nothing follows it
  IControl* txt1 = Ctl("Txt1");
  IControl* txt2 = Ctl("Txt2");
  // Only the results page's Txt2 carries markup: the count built below.
  if (txt2 != nullptr) txt2->SetShowMarkup(page == 3);
  IControl* banner = Ctl("ToolBar2");
  IControl* logo = Ctl("ToolBar2Logo");
  if (page == 1) {
    if (IControl* scan = Ctl("BtnScan")) {
      scan->SetImage(image_creation_ ? "file='btn_create_image.png' dest='49,5,77,37'"
                                     : "file='btn_scan.png' dest='49,5,81,37'");
    }
    if (txt1 != nullptr) txt1->SetTextColor(0xFF0089BE);
    if (banner != nullptr) banner->SetImage("file='banner_bg.png' corner='0,0,0,70'");
    if (logo != nullptr) logo->SetImage("file='scan_files.png' dest='15,5,65,55'");
    text("TabScan", Msg(image_creation_ ? "MSG0211" : "MSG0503"));
    // The chosen mode leads the page, and the button names what it will do.
    std::string mode = Msg(image_creation_ ? "MSG0517" : mode_key_);
    text("Txt1", FillText(Msg("MSG0513"), {mode, Msg(image_creation_ ? "MSG0212" : "MSG0501")}));
    text("BtnScan", Msg(image_creation_ ? "MSG0518" : "MSG0519"));
    IControl* disks = Ctl("DiskList");
    // An empty list replaces the page's hint with MSG0520 in either mode, while a missing list
    // counts as not empty.
    bool no_media = disks != nullptr && disks->RowCount() == 0;
    text("Txt2", Msg(no_media ? "MSG0520" : image_creation_ ? "MSG0213" : "MSG0502"));
  } else if (page == 2) {
    if (txt1 != nullptr) txt1->SetTextColor(0xFFE47100);
    if (banner != nullptr) banner->SetImage("file='banner_bg2.png' corner='0,0,0,70'");
    if (logo != nullptr) logo->SetImage("file='advance_scan.png' dest='15,5,65,55'");
    text("Txt1", Msg("MSG0601"));
    text("Txt2", Msg("MSG0602"));
  } else if (page == 3) {
    if (txt1 != nullptr) txt1->SetTextColor(0xFF316D1E);
    if (banner != nullptr) banner->SetImage("file='banner_bg1.png' corner='0,0,0,70'");
    if (logo != nullptr) logo->SetImage("file='recover_file.png' dest='15,5,65,55'");
    text("Txt1", Msg("MSG0801"));
    // The markup sets the number's font and colour, and FillText puts the count where %d stands;
    // 42 found files show as a coloured 42.
    std::string count = FillText("{f 7}{c #316D1E}%d{/c}{/f}", {std::to_string(found_count_)});
    text("Txt2", FillText(Msg("MSG0802"), {count}));
  }
}

// When keep_deep is set, deep is ignored and deep_scan_ stays as it was. The list is rebuilt
// before the page shows, because image-creation mode hides the image group's rows and the
// selection may move.
void CMainWnd::SetMode(bool deep, bool image_creation, bool keep_deep) {
  if (!keep_deep) deep_scan_ = deep;
  image_creation_ = image_creation;
  FillDiskList(Refresh::kInitial);
  ShowPage(1);
}

// Each non-group row's tag is its index into sources_. Group rows, rows out of range and tags
// outside sources_ all give nullptr.
SourceDescriptor* CMainWnd::SourceOfRow(int row) {
  IControl* list = Ctl("DiskList");
  if (list == nullptr || row < 0 || row >= list->RowCount()) return nullptr;
  ListRow r = list->Row(row);
  if (r.group || r.tag < 0 || r.tag >= static_cast<int64_t>(sources_.size())) return nullptr;
  return sources_[static_cast<std::size_t>(r.tag)].get();
}

// A source row gives just its own source. A selected group row gives the sources of every row
// whose parent is that group, in list order, and no selection gives an empty vector.
std::vector<SourceDescriptor*> CMainWnd::SelectedSources() {
  std::vector<SourceDescriptor*> out;
  IControl* list = Ctl("DiskList");
  if (list == nullptr) return out;
  int row = list->SelectedRow();
  if (row < 0) return out;
  if (SourceDescriptor* own = SourceOfRow(row)) {
    out.push_back(own);
    return out;
  }
  for (int i = 0; i < list->RowCount(); ++i) {
    if (list->Row(i).parent == row) {
      if (SourceDescriptor* child = SourceOfRow(i)) out.push_back(child);
    }
  }
  return out;
}

// Rebuilds every row from the current disks and loaded images. Old sources are moved into previous
// by key and add_source takes matching ones back; whatever is left afterwards belongs to media
// that went away.
void CMainWnd::FillDiskList(Refresh kind) {
  IControl* list = Ctl("DiskList");
  if (list == nullptr) return;
  // What was there, to keep engines, the selection, and to find the newcomers.
  std::string selected_key;
  if (SourceDescriptor* selected = SourceOfRow(list->SelectedRow())) {
    selected_key = SourceKey(*selected);
  }
  std::map<std::string, std::unique_ptr<SourceDescriptor>> previous;
  for (auto& source : sources_) previous[SourceKey(*source)] = std::move(source);
  // A selected group is remembered by name, since groups have no source. It is read before
  // ClearRows empties the list.
  std::string selected_group = list->SelectedRow() >= 0 && list->Row(list->SelectedRow()).group
                                   ? list->Row(list->SelectedRow()).name
                                   : "";
  // The loaded images as they were, copied: listing them takes the old objects over.
  struct LoadedImage {
    bool is_image = false;
    std::string path;
    int number = 0;
    int32_t disk_number = 0;
    uint64_t first_sector = 0;
  };
  // Only sources from loaded images carry image_path. A plain file adds one entry, and a
  // partitioned image adds one entry per volume.
  std::vector<LoadedImage> images;
  for (auto& [key, source] : previous) {
    if (source->image_path.empty()) continue;
    images.push_back({source->is_image, source->image_path, source->image_number,
                      source->partition.disk_number, source->partition.first_sector});
  }
  // Sorted by load order first and then, within one image, by first sector, so images appear in
  // the order they were loaded.
  std::sort(images.begin(), images.end(), [](const LoadedImage& x, const LoadedImage& y) {
    return x.number != y.number ? x.number < y.number : x.first_sector < y.first_sector;
  });

  DiskList disks;
  media_.BuildDiskList(disks);
  sources_.clear();
  list->ClearRows();
  int first_new_row = -1;
  int first_removable_row = -1;
  int restore_row = -1;
  // Adds one source row and returns its index. A key that was listed before keeps its old object:
  // the refreshed partition and image fields are copied in, and the rest of that object, such as
  // its engine, carries over. previous keeps a null entry for that key, so a second fresh source
  // with the same key stays a fresh object.
  auto add_source = [&](std::unique_ptr<SourceDescriptor> fresh, const ListRow& row_base) {
    std::string key = SourceKey(*fresh);
    bool is_new = previous.count(key) == 0;
    if (!is_new && previous[key]) {
      // The same object stays: the results page and a running preview hold pointers to it.
      std::unique_ptr<SourceDescriptor> kept = std::move(previous[key]);
      kept->partition = fresh->partition;
      kept->is_image = fresh->is_image;
      kept->image_path = std::move(fresh->image_path);
      kept->image_number = fresh->image_number;
      fresh = std::move(kept);
    }
    ListRow row = row_base;
    row.tag = static_cast<int64_t>(sources_.size());
    sources_.push_back(std::move(fresh));
    int index = list->AddRow(row);
    // The first unseen source is remembered for selection only on an arrival, and only for
    // partition rows, which have a parent set.
    if (is_new && first_new_row < 0 && row.parent >= 0 && kind == Refresh::kArrival) {
      first_new_row = index;
    }
    if (key == selected_key) restore_row = index;
    return index;
  };

  for (const auto& [disk, records] : disks.disks) {
    // Disks numbered from kFirstImageDisk are registered images, listed below under the image
    // group; disks that are not removable are left out of the list.
    if (disk >= kFirstImageDisk || !media_.IsRemovableDisk(disk)) continue;
    ListRow group;
    group.name = "Disk" + std::to_string(disk);
    group.group = true;
    group.height = kRowHeight;
    group.cells = {FillText("{f 5}{x 5}{i removable_drive.png 1 0}{x 2}%s %d{/5}",
                            {Msg("MSG0202"), std::to_string(disk + 1)}),
                   "", ""};
    int group_row = list->AddRow(group);
    if (group.name == selected_group) restore_row = group_row;
    for (const PartitionRecord& record : records) {
      auto source = std::make_unique<SourceDescriptor>();
      source->partition = record;
      ListRow row;
      row.parent = group_row;
      row.height = kRowHeight;
      row.icon = "file='drive_usb.png' dest='28,0,50,24'";
      std::string first = record.IsVolume()
                              ? FillText("{f 4}{x 2}%d: %s{/f}",
                                         {std::to_string(record.partition_number), record.label})
                              : std::string("{f 45}{x 2}*{/f}");
      // Sizes here use the list's sector size: 1,000,000 sectors of 512 bytes show as 512,000,000
      // bytes, in the unit FormatByteSize picks.
      row.cells = {first, FillText("{f 4}%s{/f}", {record.file_system}),
                   FillText("{f 4}%s{/f}", {SizeText(record.length * disks.sector_size)})};
      int index = add_source(std::move(source), row);
      if (first_removable_row < 0) first_removable_row = index;
    }
  }

  // Loaded image files, in load order; a partitioned image lists the volumes of its disk.
  if (!images.empty()) {
    ListRow group;
    group.name = kImageGroup;
    group.group = true;
    group.height = kRowHeight;
    // In image-creation mode the image group and its rows are still added but hidden, and a hidden
    // row is not restored as the selection.
    group.visible = !image_creation_;
    group.cells = {FillText("{f 7}{x 5}{i image_files.png 1 0}{x 2}%s{/f}", {Msg("MSG0522")}), "",
                   ""};
    int group_row = list->AddRow(group);
    if (group.name == selected_group) restore_row = group_row;
    std::set<std::string> done;
    for (const LoadedImage& old : images) {
      ListRow row;
      row.parent = group_row;
      row.height = kRowHeight;
      row.visible = !image_creation_;
      row.icon = "file='image_file.png' dest='26,0,50,24'";
      if (old.is_image) {
        auto source = std::make_unique<SourceDescriptor>();
        source->is_image = true;
        source->image_path = old.path;
        source->image_number = old.number;
        row.cells = {FillText("{f 5}%s{/f}", {FileNameOf(old.path)}), "",
                     FillText("{f 5}%s{/f}", {ImageSizeText(old.path)})};
        add_source(std::move(source), row);
        continue;
      }
      // A volume of a partitioned image: list the image disk's current records once.
      if (!done.insert(old.path).second) continue;
      auto it = disks.disks.find(old.disk_number);
      if (it == disks.disks.end()) continue;
      for (const PartitionRecord& record : it->second) {
        auto source = std::make_unique<SourceDescriptor>();
        source->partition = record;
        source->image_path = old.path;
        source->image_number = old.number;
        row.cells = {
            FillText("{f 5}%s: %d %s{/f}",
                     {FileNameOf(old.path), std::to_string(record.partition_number), record.label}),
            FillText("{f 5}%s{/f}", {record.file_system}),
            FillText("{f 5}%s{/f}", {SizeText(record.length * 512)})};
        add_source(std::move(source), row);
      }
    }
  }

  // A medium that went away may still have records on the results page; its object lives on
  // until those results are dropped.
  for (auto& [key, source] : previous) {
    // retired_sources_ is emptied only when StartScan drops the old results.
    if (source) retired_sources_.push_back(std::move(source));
  }

  // The selection is the first of these that applies: a newly arrived medium (not while a scan
  // runs), the row selected before if it is still visible, the first removable partition, then row
  // 1 if it is visible. When none applies, the detail labels are cleared.
  int select = -1;
  if (first_new_row >= 0 && !scanning_) {
    select = first_new_row;
  } else if (restore_row >= 0 && list->Row(restore_row).visible) {
    select = restore_row;
  } else if (first_removable_row >= 0) {
    select = first_removable_row;
  } else if (list->RowCount() > 1 && list->Row(1).visible) {
    select = 1;
  }
  if (select >= 0) {
    list->SelectRow(select);
  } else {
    ShowSelectedDetails(-1);
  }
}

// A partitioned image becomes a disk registered with the media layer, whose records FillDiskList
// lists as volumes; any other image is a single source. The pushed source reaches FillDiskList
// through sources_, which turns it into one of the loaded images.
void CMainWnd::LoadImage(const std::string& path) {
  auto source = std::make_unique<SourceDescriptor>();
  source->image_path = path;
  source->image_number = next_image_number_++;
  if (media_.ClassifyImage(path) == ImageLayout::kPartitioned) {
    source->partition.disk_number = media_.RegisterImageDisk(path);
  } else {
    source->is_image = true;
  }
  sources_.push_back(std::move(source));
  FillDiskList(Refresh::kInitial);
}

// Fills Label1 to Label6: two lines for an image file, six for a partition, and all six empty for
// a group row or no row, so no old details remain.
void CMainWnd::ShowSelectedDetails(int row) {
  std::string texts[6];
  SourceDescriptor* source = SourceOfRow(row);
  if (source != nullptr && source->is_image) {
    texts[0] = FillText("%s %s", {Msg("MSG0209"), source->image_path});
    texts[1] = FillText("%s %s", {Msg("MSG0210"), ImageSizeText(source->image_path)});
  } else if (source != nullptr) {
    const PartitionRecord& p = source->partition;
    texts[0] = FillText("%s %d", {Msg("MSG0203"), std::to_string(p.partition_number)});
    texts[1] = p.label.empty() ? Msg("MSG0204") : FillText("%s %s", {Msg("MSG0204"), p.label});
    texts[2] = FillText("%s %s", {Msg("MSG0205"), p.file_system});
    texts[3] = FillText("%s %s", {Msg("MSG0206"), SizeText(p.total_bytes)});
    texts[4] = FillText("%s %s", {Msg("MSG0207"), SizeText(p.used_bytes)});
    texts[5] = FillText("%s %s", {Msg("MSG0208"), SizeText(p.free_bytes)});
  }
  for (int i = 0; i < 6; ++i) {
    if (IControl* label = Ctl("Label" + std::to_string(i + 1))) {
      label->SetText(texts[i]);
      label->SetToolTip(texts[i]);
    }
  }
}

// Adds or drops every extension of every option in the group, whatever each option's own check
// state. chosen_ maps an extension to an option name, so when two options list the same extension,
// the later one in the group wins on add.
void CMainWnd::UpdateGroup(const std::string& group, bool add) {
  IControl* box = Ctl(group);
  if (box == nullptr) return;
  for (const std::string& option_name : box->ChildControls()) {
    IControl* option = Ctl(option_name);
    if (option == nullptr) continue;
    for (const std::string& ext : SplitBars(option->UserData())) {
      if (add)
        chosen_[ext] = option_name;
      else
        chosen_.erase(ext);
    }
  }
}

// BtnStart is enabled while at least one of the six category boxes is checked.
void CMainWnd::UpdateStartEnabled() {
  bool any = false;
  for (const CategoryBinding& binding : CategoryBindings()) {
    if (IControl* box = Ctl(binding.box)) any = any || box->IsChecked();
  }
  if (IControl* start = Ctl("BtnStart")) start->SetEnabled(any);
}

// Clearing ChkPhoto, for example, drops the photo group's extensions and clears the master.
// Checking the master checks all six boxes, re-adds every group and leaves the master checked.
void CMainWnd::OnCategoryBox(const std::string& name) {
  IControl* master = Ctl("ChkRecoverAll");
  const auto& bindings = CategoryBindings();
  bool is_member = std::any_of(bindings.begin(), bindings.end(),
                               [&](const CategoryBinding& b) { return name == b.box; });
  if (name == "ChkRecoverAll" && master != nullptr) {
    // The master sets its members; each group then follows its own box.
    for (const CategoryBinding& binding : bindings) {
      if (IControl* box = Ctl(binding.box)) box->SetChecked(master->IsChecked());
    }
  } else if (!is_member) {
    // Any other box, such as ChkSkipBad, is ignored.
    return;
  }
  bool all = true;
  for (const CategoryBinding& binding : bindings) {
    IControl* box = Ctl(binding.box);
    bool checked = box != nullptr && box->IsChecked();
    all = all && checked;
    if (name == "ChkRecoverAll" || name == binding.box) UpdateGroup(binding.group, checked);
  }
  if (master != nullptr) master->SetChecked(all);
  UpdateStartEnabled();
}

// The results page goes back to the media page only when its scan started there; after a scan
// started from the file-type page, Back does nothing.
void CMainWnd::OnPrev() {
  if (page_ == 1)
    ShowPage(0);
  else if (page_ == 2)
    ShowPage(1);
  else if (page_ == 3 && !scan_from_file_type_page_)
    ShowPage(1);
}

void CMainWnd::OnNext() {
  if (page_ == 0) {
    ShowPage(1);
  } else if (page_ == 1) {
    IControl* scan = Ctl("BtnScan");
    // A disabled or missing scan button blocks moving on from the media page.
    if (scan == nullptr || !scan->IsEnabled()) {
      Box(2, "Please select disk media for next step!");
    } else {
      ShowPage(2);
    }
  } else if (page_ == 2) {
    ShowPage(3);
  }
}

// Double-clicking a group folds or unfolds it, and the image group's children stay hidden in
// image-creation mode. A partition or image row is selected and scanned, except in image-creation
// mode, where nothing happens.
void CMainWnd::OnListDoubleClick(int row) {
  IControl* list = Ctl("DiskList");
  if (list == nullptr || row < 0 || row >= list->RowCount()) return;
  ListRow r = list->Row(row);
  if (r.group) {
    r.expanded = !r.expanded;
    list->SetRow(row, r);
    for (int i = 0; i < list->RowCount(); ++i) {
      ListRow child = list->Row(i);
      if (child.parent != row) continue;
      child.visible = r.expanded && !(image_creation_ && r.name == kImageGroup);
      list->SetRow(i, child);
    }
  } else if (!image_creation_) {
    list->SelectRow(row);
    StartScan();
  }
}

void CMainWnd::StartScan() {
  std::vector<SourceDescriptor*> sources = SelectedSources();
  if (sources.empty()) {
    Box(2, Msg("MSG0505"));
    return;
  }
  scan_from_file_type_page_ = page_ == 2;
  // A new scan drops the old results first: the browser lets go, each engine is released and the
  // retired sources are freed. A non-deep scan's folder is also removed from the history.
  if (has_results_) {
    // The results page and its preview let go of the engines before they close.
    if (ResultsBrowser* results = workflow_.Results()) results->Clear();
    for (auto& source : sources_) source->engine.reset();
    retired_sources_.clear();
    if (!last_scan_deep_ && !last_scan_folder_.empty()) {
      media_.RemoveScanFolder(last_scan_folder_);
    }
    has_results_ = false;
  }
  // While a scan window runs, scanning_ keeps FillDiskList from jumping to a newly arrived medium.
  scanning_ = true;
  int code = workflow_.RunScan(*window_, sources, deep_scan_);
  // A negative code leaves has_results_ false; any other code, failures included, counts as having
  // results.
  if (code >= 0) {
    has_results_ = true;
    last_scan_deep_ = deep_scan_;
    last_scan_folder_ = deep_scan_ ? "" : media_.CurrentScanFolder();
  }
  scanning_ = false;
  // Code 3 is retried as a deep scan only when ExplainScanFailure finds the media readable and the
  // user agrees. The retry sets deep_scan_, so a second failure stops at the deep check and the
  // recursion goes at most one level.
  if (code == 3 && !closing_ && ExplainScanFailure(sources)) {
    deep_scan_ = true;  // the same media, now read by content
    StartScan();
  }
}

// An image the program cannot read has no size to show: say why instead of "0 Bytes".
std::string CMainWnd::ImageSizeText(const std::string& path) {
  uint64_t bytes = 0;
  int32_t status = media_.ReadStatus(path, &bytes);
  if (status != 0) return FillText(Msg("MSG0512"), {platform::ErrorText(status)});
  return SizeText(bytes);
}

// Returns true only when every source reads fine, the scan was not deep and the user answers the
// question with 1. Every other outcome shows an error and returns false.
bool CMainWnd::ExplainScanFailure(const std::vector<SourceDescriptor*>& sources) {
  // The smallest medium a file system fits on: the boot area the engines read first.
  constexpr uint64_t kSmallestMedium = 16 * 1024;
  constexpr int kError = static_cast<int>(MessageBoxKind::kError);
  for (SourceDescriptor* source : sources) {
    // A partition's device path is used whenever it is present; only an image source without one
    // is checked by its file path.
    const std::string& path = source->image_path.empty() || !source->partition.device_path.empty()
                                  ? source->partition.device_path
                                  : source->image_path;
    if (path.empty()) continue;
    uint64_t bytes = 0;
    int32_t status = media_.ReadStatus(path, &bytes);
    bool device = path.rfind("/dev/", 0) == 0;
    if (platform::IsAccessDenied(status)) {
      Box(kError, FillText(Msg(device ? "MSG0506" : "MSG0507"), {path}));
      return false;
    }
    if (status != 0) {
      Box(kError, FillText(Msg("MSG0508"), {path, platform::ErrorText(status)}));
      return false;
    }
    if (bytes == 0) {
      Box(kError, FillText(Msg("MSG0509"), {path}));
      return false;
    }
    // A 10,000-byte file, for example, is below 16,384 bytes and gets MSG0510 with its size.
    if (bytes < kSmallestMedium) {
      Box(kError, FillText(Msg("MSG0510"), {path, SizeText(bytes)}));
      return false;
    }
  }
  if (deep_scan_) {
    Box(kError, Msg("MSG0504"));
    return false;
  }
  // Readable, but neither FAT nor NTFS: the deep scan still finds files by their content.
  std::string name;
  for (SourceDescriptor* source : sources) {
    if (!name.empty()) name += ", ";
    name += source->is_image ? FileNameOf(source->image_path) : source->partition.device_path;
  }
  return Box(static_cast<int>(MessageBoxKind::kQuestion), FillText(Msg("MSG0511"), {name})) == 1;
}

void CMainWnd::CreateImage() {
  std::vector<SourceDescriptor*> selected = SelectedSources();
  IControl* list = Ctl("DiskList");
  // If a group row is selected, SourceOfRow gives nullptr while SelectedSources returns the
  // group's children; the copy then covers the disk of the first child.
  if (selected.empty() || list == nullptr) {
    Box(2, Msg("MSG0216"));
    return;
  }
  // A group row stands for its whole disk.
  SourceDescriptor whole;
  const SourceDescriptor* source = SourceOfRow(list->SelectedRow());
  uint64_t size = 0;
  std::string proposed;
  if (source != nullptr) {
    const PartitionRecord& p = source->partition;
    // A partition's size assumes 512-byte sectors, so 2,048 sectors propose 1,048,576 bytes.
    size = source->is_image ? media_.FileSize(source->image_path) : p.length * 512;
    proposed =
        FillText("%d (%s, %s)", {std::to_string(p.partition_number), p.label, SizeText(size)});
  } else {
    int32_t disk = selected.front()->partition.disk_number;
    whole.partition.disk_number = disk;
    size = media_.DiskLength(disk);
    whole.partition.length = 0;  // to the disk's end, whatever its sector size
    whole.partition.device_path = DiskPath(disk);
    source = &whole;
    proposed = "Physical Disk " + std::to_string(disk + 1);
  }
  FileDialog dialog{"", Msg("MSG0523"), "*.img", "img", proposed};
  std::string path;
  // The dialog opens again after each refusal, until the destination passes or the dialog is
  // cancelled.
  for (;;) {
    path = host_.SaveFile(*window_, dialog);
    if (path.empty()) return;
    // Judged against what the copy reads: a partition is read through its disk, and an image
    // on another partition of that disk would be written to the medium being rescued.
    std::string device =
        source->is_image ? source->image_path : DiskPath(source->partition.disk_number);
    const char* refusal = nullptr;
    switch (media_.JudgeImageDestination(device, path, size)) {
      case DestinationVerdict::kOk:
        break;
      case DestinationVerdict::kOnSource:
        refusal = "MSG0218";
        break;
      case DestinationVerdict::kFatFileLimit:
        refusal = "MSG0219";
        break;
      case DestinationVerdict::kFat32FileLimit:
        refusal = "MSG0220";
        break;
      case DestinationVerdict::kNotEnoughSpace:
        refusal = "MSG0221";
        break;
      case DestinationVerdict::kNotAFile:
        refusal = "MSG0217";
        break;
    }
    if (refusal == nullptr) break;
    Box(2, Msg(refusal));
  }
  IControl* skip_bad = Ctl("ChkSkipBad");
  IControl* rescue = Ctl("ChkRescue");
  int code = workflow_.RunCreateImage(*window_, *source, path,
                                      skip_bad != nullptr && skip_bad->IsChecked(),
                                      rescue != nullptr && rescue->IsChecked());
  // A negative code means no copy ran.
  if (code < 0) return;
  if (code == 3) {
    host_.Sleep(100);
    std::string why = workflow_.ImageFailureText();
    Box(2, why.empty() ? Msg("MSG0217") : Msg("MSG0217") + "\n" + why);
    return;
  }
  // A stopped copy is no finished image: offering to scan it would promise what is not there.
  if (code == 2) return;
  // An answer of 1 switches to a deep scan, loads the image and selects the last row. The new
  // image has the highest load number, so its rows sort to the end of the image group, which is
  // the last group in the list.
  if (Box(4, Msg("MSG0214")) == 1) {
    SetMode(true, false, false);
    LoadImage(path);
    list->SelectRow(list->RowCount() - 1);
  }
}

// items[4] is item_language, and each language becomes its child, with the current one marked by a
// point. Choosing a language sets it and posts kMsgLanguageChanged, whose handler reapplies the
// texts.
void CMainWnd::OpenAssistMenu() {
  LanguageTable& table = LanguageTable::Get();
  TextSection& texts = table.Section("MenuWnd");
  std::vector<MenuItem> items;
  for (const char* name :
       {"item_help", "item_faq", "item_about", "item_support", "item_language", "item_exit"}) {
    items.push_back({name, LanguageTable::Text(texts, name), "", {}});
  }
  for (const auto& [base, display] : table.Languages()) {
    items[4].children.push_back({base,
                                 display,
                                 base == table.CurrentLanguage()
                                     ? "file='point.png' source='0,0,16,16' dest='0,4,16,20'"
                                     : "",
                                 {}});
  }
  std::string chosen = host_.ShowMenu(*window_, "BtnAssist", items);
  if (chosen.empty()) return;
  if (chosen == "item_help")
    host_.OpenUrl(HelpUrl("start"));
  else if (chosen == "item_faq")
    host_.OpenUrl(HelpUrl("faq"));
  else if (chosen == "item_support")
    host_.OpenUrl(HelpUrl("support"));
  else if (chosen == "item_about")
    ShowAbout();
  else if (chosen == "item_exit")
    window_->Close(0);
  else {
    for (const MenuItem& language : items[4].children) {
      if (language.name != chosen) continue;
      table.SetLanguage(chosen);
      window_->Post(kMsgLanguageChanged, 0);
    }
  }
}

}  // namespace keldrin::ui
