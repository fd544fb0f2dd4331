/*
 * Runs the results page. Records a search appended are grouped by extension key, and each group
 * sits under one of six category nodes of the type tree, placed by the extensions chosen on the
 * file-type page. The records of the selected node become view_, which the file list shows one
 * page of kRowsPerPage rows at a time. Rebuild must run after the search, while no engine is busy:
 * it caches each record's folder and name source, builds groups_ and tree_, and shows the first
 * visible category. Check state lives in checked_ and checked_bytes_, which the tree, the list and
 * the check-all box all share. OnEvent routes user actions to ShowNode, CheckNode, Sort and
 * FillPage, and MakeRow builds rows only for the page on screen.
 */
#include "ui/results_browser.h"

#include <algorithm>

#include "app/display_format.h"
#include "app/language_table.h"
#include "core/file_category.h"
#include "ui/layouts.h"
#include "ui/main_wnd.h"
#include "ui/preview.h"
#include "ui/window_texts.h"

namespace keldrin::ui {
namespace {

// Indexed by category: entry c labels node c, and kNodeNames holds the row name that tree events
// carry back. The last entry, kOtherCategory, takes extensions that have no matching group.
constexpr const char* kNodeTexts[] = {"MSG0807", "MSG0808", "MSG0809",
                                      "MSG0810", "MSG0811", "MSG0812"};
constexpr const char* kNodeNames[] = {"NodePhoto",  "NodeAudio", "NodeVideo",
                                      "NodeOffice", "NodeZip",   "NodeOther"};
constexpr int kOtherCategory = 5;
// Column titles by language key: name, size, modified, created, folder, type, name's source.
constexpr const char* kColumns[] = {"MSG0814", "MSG0815", "MSG0816", "MSG0817",
                                    "MSG0818", "MSG0819", "MSG0826"};
// Index of the size column in kColumns and in MakeRow's cells. Sort compares this column as a
// number and starts it descending.
constexpr int kSizeColumn = 1;

const std::string& Msg(const std::string& key) {
  return LanguageTable::Get().Lookup("Messages", key);
}

// Only ASCII a to z change, so the bytes of multi-byte UTF-8 characters pass through unchanged.
std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The option's parent group on the file-type page, from the layout list.
int CategoryOfOption(const std::string& option) {
  // Finds the control named option in the "skin" layout and returns the index of the category
  // binding whose group is that control's parent. Returns -1 when there is no such layout, control
  // or binding.
  const LayoutSpec* skin = FindLayout("skin");
  if (skin == nullptr) return -1;
  for (const ControlSpec& spec : skin->controls) {
    if (option != spec.name) continue;
    const auto& bindings = CategoryBindings();
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      if (std::string_view(spec.parent) == bindings[i].group) return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

std::string ExtensionKey(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "unknow";
  // Example: in "backup.tar.GZ" the last dot is at 10, so the key is "gz", and the five characters
  // from 6 are ".tar.", giving "tar.gz". "photo.JPEG" gives "jpeg", which is folded to "jpg". A
  // name ending in '.' gives an empty key.
  std::string key = LowerAscii(name.substr(dot + 1));
  // A compressed tar archive is its own type, not a plain compressed file.
  if (dot >= 4 && LowerAscii(name.substr(dot - 4, 5)) == ".tar.") return "tar." + key;
  // A key is folded at most once, and tar keys have already returned above, so they are never
  // folded.
  static const std::pair<const char*, const char*> kFolds[] = {
      {"jpeg", "jpg"}, {"tiff", "tif"}, {"scr", "pcx"},       {"midi", "mid"},
      {"m4p", "m4a"},  {"docx", "doc"}, {"xlsx", "xls"},      {"pptx", "ppt"},
      {"htm", "html"}, {"mpeg", "mpg"}, {"sqlite3", "sqlite"}};
  for (const auto& [from, to] : kFolds) {
    if (key == from) return to;
  }
  return key;
}

std::string TypeText(const ScanRecord& record) {
  if (record.IsFolder()) return "folder";
  std::string_view name = record.Name();
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "file" : std::string(name.substr(dot + 1));
}

std::string RowIcon(const std::string& type, bool content_ok) {
  std::string lower = LowerAscii(type);
  std::string base = "default";
  // Folders get the folder icon whatever content_ok says.
  if (lower == "folder") return "FileIcon/folder.png";
  // Categories are tested in this order and the first match wins; an extension in no list keeps
  // "default". Example: ("exe", false) gives "FileIcon/exe_error.png".
  if (lower == "exe") {
    base = "exe";
  } else if (ExtensionInList(lower, CategoryList(FileCategory::kImage))) {
    base = "image";
  } else if (ExtensionInList(lower, CategoryList(FileCategory::kAudio))) {
    base = "music";
  } else if (ExtensionInList(lower, CategoryList(FileCategory::kDocument))) {
    base = "doc";
  } else if (ExtensionInList(lower, CategoryList(FileCategory::kVideo))) {
    base = "video";
  } else if (ExtensionInList(lower, CategoryList(FileCategory::kArchive))) {
    base = "zip";
  }
  return "FileIcon/" + base + (content_ok ? ".png" : "_error.png");
}

std::string TimeText(uint64_t filetime) {
  std::string text = FormatFiletime(filetime);
  return text.empty() ? kNoTime : text;
}

std::string RawCharacterView(const uint8_t* data, std::size_t size) {
  std::string out;
  // Reserves one byte per input byte, plus two per 1024 bytes for line breaks (size / 512) and the
  // final break. Bytes of 0x80 and above take two bytes each and grow the string past this.
  out.reserve(size + size / 512 + 4);
  for (std::size_t i = 0; i < size; ++i) {
    uint8_t b = data[i];
    if (b == 0) {
      out += '.';
    } else if (b < 0x80) {
      out += static_cast<char>(b);
    } else {  // the character with code b, written as UTF-8
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
    if ((i + 1) % 1024 == 0) out += "\r\n";
  }
  // Adds the closing break unless the loop's last step already added one. 2048 bytes end with two
  // breaks, 1500 bytes also with two, and no data gives a lone "\r\n".
  if (size % 1024 != 0 || size == 0) out += "\r\n";
  return out;
}

// ---- Result list ----

ResultsBrowser::~ResultsBrowser() = default;

void ResultsBrowser::Preview(IWindow& window, uint32_t index) {
  if (preview_ != nullptr) preview_->Show(window, index);
}

void ResultsBrowser::MarkSource(SourceDescriptor* source) {
  // Stores the current record count as the end of this source's range, so records from the
  // previous mark up to here belong to source.
  source_ranges_.emplace_back(records_.size(), source);
}

SourceDescriptor* ResultsBrowser::SourceOf(std::size_t index) const {
  // Finds the first range whose end exceeds index. With marks (10, A) and (25, B), index 9 gives
  // A, 10 gives B, and 25 or above gives null. This relies on the ends ascending in the order they
  // were marked.
  auto it = std::upper_bound(source_ranges_.begin(), source_ranges_.end(), index,
                             [](std::size_t i, const auto& range) { return i < range.first; });
  return it == source_ranges_.end() ? nullptr : it->second;
}

void ResultsBrowser::Clear() {
  if (preview_ != nullptr) preview_->Finish();  // its files belong to the records going away
  records_.clear();
  source_ranges_.clear();
  groups_.clear();
  tree_.clear();
  checked_.clear();
  checked_bytes_ = 0;
  view_.clear();
  missing_.clear();
  page_ = 1;
}

int ResultsBrowser::PageCount() const {
  // Rounds up and never returns less than one: 0 or 100 records give 1 page, and 101 give 2.
  return std::max<int>(1, static_cast<int>((view_.size() + kRowsPerPage - 1) / kRowsPerPage));
}

int ResultsBrowser::CategoryOfKey(const std::string& key, std::string* option) const {
  // option must be non-null; it is written only when key was chosen. A chosen key whose option
  // lies in no group falls into "other". An unchosen key is hidden (-1) unless show_other_ is set.
  auto it = chosen_.find(key);
  // "tar.xz" belongs where "xz" was chosen.
  if (it == chosen_.end() && key.rfind("tar.", 0) == 0) it = chosen_.find(key.substr(4));
  if (it == chosen_.end()) return show_other_ ? kOtherCategory : -1;
  *option = it->second;
  int category = CategoryOfOption(it->second);
  return category < 0 ? kOtherCategory : category;
}

// ---- Tree ----

void ResultsBrowser::Rebuild(IWindow& window) {
  // The folder of each record, asked once while no worker uses the engines.
  folders_.assign(records_.size(), std::string());
  name_sources_.assign(records_.size(), NameSource::kUnknown);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    SourceDescriptor* source = SourceOf(i);
    if (source == nullptr || source->engine == nullptr) continue;
    std::string path;
    // A status of 0 counts as success; otherwise the folder cell stays empty.
    if (source->engine->GetFullPath(&records_[i], path) == 0) folders_[i] = path;
    RecordExtra extra;
    // On failure, default extra data is used so that ResolveNameSource still gets a value.
    if (source->engine->GetRecordExtra(records_[i], &extra) != 0) extra = RecordExtra{};
    name_sources_[i] = ResolveNameSource(records_[i], extra);
  }
  if (IControl* list = window.Find("FileList")) list->SetColumnHeaders(ColumnTitles(-1));
  groups_.clear();
  for (std::size_t i = 0; i < records_.size(); ++i) {
    // groups_ is ordered by key, so each category lists its types in key order, and each record
    // index lands in exactly one group.
    groups_[ExtensionKey(records_[i].Name())].push_back(static_cast<uint32_t>(i));
  }
  checked_.clear();
  checked_bytes_ = 0;
  tree_.clear();
  // Reset before ShowNode below, so the first node shows in group order rather than sorted.
  sort_column_ = -1;

  // Children are gathered per category first so that each sits under its node.
  struct Child {
    ListRow row;
    std::string key;
  };
  std::vector<Child> children[6];
  int counts[6] = {};
  for (const auto& [key, list] : groups_) {
    if (list.empty()) continue;
    std::string option;
    int category = CategoryOfKey(key, &option);
    // These records belong to no node, so no list, check-all or sort ever reaches them.
    if (category < 0) continue;
    // Each type under its own name: an option covers several ("TXT" also takes html), and its
    // label would name them all alike.
    std::string label = key == "unknow" ? Msg("MSG0821") : UpperAscii(key);
    std::string text = label + " (" + std::to_string(list.size()) + ")";
    ListRow row;
    row.name = "Ext_" + key;
    row.cells = {text};
    row.checkable = true;
    children[category].push_back({row, key});
    counts[category] += static_cast<int>(list.size());
  }

  IControl* tree = window.Find("TypeTree");
  if (tree == nullptr) return;
  tree->ClearRows();
  for (int c = 0; c < 6; ++c) {
    ListRow node;
    node.name = kNodeNames[c];
    node.cells = {Msg(kNodeTexts[c]) + " (" + std::to_string(counts[c]) + ")"};
    node.checkable = true;
    node.group = true;
    // Every category gets a node row, hidden when empty, so the tree always has six category rows.
    node.visible = !children[c].empty();
    int parent = tree->AddRow(node);
    // tree_ stays parallel to the tree's rows, where entry n describes row n. This assumes AddRow
    // numbers the rows of the cleared tree from zero in the order they are added.
    tree_.push_back({c, ""});
    for (Child& child : children[c]) {
      child.row.parent = parent;
      tree->AddRow(child.row);
      tree_.push_back({c, child.key});
    }
  }
  view_.clear();
  // Shows the first visible category. If there is none, FillPage below still runs with the empty
  // view to reset the list and the pagination.
  for (std::size_t row = 0; row < tree_.size(); ++row) {
    if (tree_[row].key.empty() && tree->Row(static_cast<int>(row)).visible) {
      ShowNode(window, static_cast<int>(row));
      break;
    }
  }
  if (view_.empty()) FillPage(window, 1);
  // checked_ is empty at this point, so the check-all box starts clear in either case.
  if (IControl* all = window.Find("ChkAllListSel")) all->SetChecked(false);
  UpdateSummary(window);
}

// A category row collects the groups of all its type rows in tree order; a type row collects only
// its own group. An out-of-range row gives an empty list.
std::vector<uint32_t> ResultsBrowser::RecordsOfNode(int tree_row) const {
  std::vector<uint32_t> out;
  if (tree_row < 0 || tree_row >= static_cast<int>(tree_.size())) return out;
  const TreeNode& node = tree_[static_cast<std::size_t>(tree_row)];
  for (const TreeNode& other : tree_) {
    if (other.key.empty() || other.category != node.category) continue;
    if (!node.key.empty() && other.key != node.key) continue;
    auto it = groups_.find(other.key);
    if (it != groups_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

void ResultsBrowser::ShowNode(IWindow& window, int tree_row) {
  view_ = RecordsOfNode(tree_row);
  if (IControl* all = window.Find("ChkAllListSel")) {
    all->SetText(FillText(Msg("MSG0820"), {std::to_string(view_.size())}));
    // Ticked only when the view is non-empty and every record in it is checked, across all pages.
    all->SetChecked(!view_.empty() && std::all_of(view_.begin(), view_.end(), [&](uint32_t i) {
      return checked_.count(i) != 0;
    }));
  }
  // Sorts the new node's records by the column in use. sort_column_ is cleared first so Sort takes
  // its new-column branch instead of flipping the direction. Sort fills page 1 itself.
  if (sort_column_ >= 0) {
    bool ascending = sort_ascending_;
    int column = sort_column_;
    sort_column_ = -1;
    sort_ascending_ = ascending;
    Sort(window, column);
    return;
  }
  FillPage(window, 1);
}

void ResultsBrowser::CheckNode(IWindow& window, int tree_row, bool on) {
  // checked_ changes first, for every record of the node, including records on pages not shown.
  for (uint32_t index : RecordsOfNode(tree_row)) SetChecked(index, on);
  IControl* tree = window.Find("TypeTree");
  if (tree != nullptr) {
    // The node's children follow its check.
    const TreeNode& node = tree_[static_cast<std::size_t>(tree_row)];
    // For a category row this loop covers the row and all its type rows; for a type row it covers
    // only that row. Rows already in the new state are not rewritten.
    for (std::size_t row = 0; row < tree_.size(); ++row) {
      if (tree_[row].category != node.category) continue;
      if (!node.key.empty() && tree_[row].key != node.key) continue;
      ListRow r = tree->Row(static_cast<int>(row));
      if (r.checked != on) {
        r.checked = on;
        tree->SetRow(static_cast<int>(row), r);
      }
    }
    // The category's own box shows whether all of its types are checked.
    int category_row = -1;
    bool all = true;
    // A category with no type rows counts as all checked.
    for (std::size_t row = 0; row < tree_.size(); ++row) {
      if (tree_[row].category != node.category) continue;
      if (tree_[row].key.empty())
        category_row = static_cast<int>(row);
      else
        all = all && tree->Row(static_cast<int>(row)).checked;
    }
    // Skipped when the clicked row is the category itself, whose box the loop above already set.
    if (category_row >= 0 && category_row != tree_row) {
      ListRow r = tree->Row(category_row);
      if (r.checked != all) {
        r.checked = all;
        tree->SetRow(category_row, r);
      }
    }
  }
  // Redraws the current page so its check boxes match checked_.
  FillPage(window, page_);
  UpdateSummary(window);
}

int ResultsBrowser::TreeRowOf(IWindow& window, const Event& event) const {
  if (event.control == "TypeTree") return event.row;
  IControl* tree = window.Find("TypeTree");
  if (tree == nullptr) return -1;
  // Events raised by a row's own control carry the row name ("NodePhoto", "Ext_jpg"), which is
  // searched for linearly. Returns -1 when no row has that name.
  for (int row = 0; row < tree->RowCount(); ++row) {
    if (tree->Row(row).name == event.control) return row;
  }
  return -1;
}

// ---- List ----

void ResultsBrowser::SetChecked(uint32_t index, bool on) {
  if (index >= records_.size()) return;
  // checked_bytes_ stays equal to the total size of the checked records, because bytes move only
  // when insert or erase actually changes the set. Repeated calls therefore never count a record
  // twice.
  if (on) {
    if (checked_.insert(index).second) checked_bytes_ += records_[index].size;
  } else if (checked_.erase(index) != 0) {
    checked_bytes_ -= records_[index].size;
  }
}

uint64_t ResultsBrowser::MissingBytes(uint32_t index) const {
  if (index >= records_.size()) return 0;
  SourceDescriptor* source = SourceOf(index);
  // Returns zero without caching when there is no source, engine or unread map.
  if (source == nullptr || source->engine == nullptr || source->unread.Empty()) return 0;
  // Results, zeros included, are cached per record until Clear, since rows and sorting ask
  // repeatedly.
  if (auto it = missing_.find(index); it != missing_.end()) return it->second;
  uint64_t missing = 0;
  std::vector<DataPlace> places;
  // Folders, and records whose data cannot be located, count as nothing missing.
  if (!records_[index].IsFolder() && source->engine->LocateData(records_[index], places)) {
    missing = TotalLength(source->unread.MissingParts(places));
  }
  missing_[index] = missing;
  return missing;
}

std::string ResultsBrowser::NameSourceText(uint32_t index) const {
  if (index >= name_sources_.size()) return std::string();
  switch (name_sources_[index]) {
    case NameSource::kDirectoryEntry:
      return Msg("MSG0827");
    case NameSource::kFileRecord:
      return Msg("MSG0828");
    case NameSource::kFileMetadata:
      return Msg("MSG0829");
    case NameSource::kNumbered:
      return Msg("MSG0830");
    case NameSource::kUnknown:
      break;
  }
  return std::string();
}

ListRow ResultsBrowser::MakeRow(uint32_t index) const {
  const ScanRecord& r = records_[index];
  std::string type = TypeText(r);
  const uint64_t missing = MissingBytes(index);
  // Folders leave the size cell empty. When bytes are missing, the cell is the MSG0822 template
  // filled with the size and the missing amount.
  std::string size = r.IsFolder() ? std::string() : FormatByteSize(static_cast<int64_t>(r.size));
  if (missing != 0) {
    size = FillText(Msg("MSG0822"), {size, FormatByteSize(static_cast<int64_t>(missing))});
  }
  ListRow row;
  // Cells follow kColumns' order, which Sort relies on when it indexes cells by column.
  row.cells = {std::string(r.Name()),
               size,
               TimeText(r.modified),
               TimeText(r.created),
               index < folders_.size() ? folders_[index] : std::string(),
               type,
               NameSourceText(index)};
  // A file the medium never gave whole fails the content check, whatever its header said.
  row.icon = RowIcon(type, r.content_check_passed != 0 && missing == 0);
  row.checkable = true;
  row.checked = checked_.count(index) != 0;
  // The record index travels in the tag, so list events can find the record behind any row.
  row.tag = index;
  return row;
}

void ResultsBrowser::FillPage(IWindow& window, int page) {
  // Clamps the page to the valid range. With 250 records there are 3 pages, so a request for page
  // 5 shows view_[200] to view_[249], and page 0 shows page 1.
  page_ = std::clamp(page, 1, PageCount());
  IControl* list = window.Find("FileList");
  if (list == nullptr) return;
  list->ClearRows();
  std::size_t first = static_cast<std::size_t>(page_ - 1) * kRowsPerPage;
  std::size_t last = std::min(view_.size(), first + kRowsPerPage);
  for (std::size_t i = first; i < last; ++i) list->AddRow(MakeRow(view_[i]));
  if (IControl* pages = window.Find("Pagination")) {
    pages->SetRange(1, PageCount());
    pages->SetValue(page_);
  }
}

void ResultsBrowser::Sort(IWindow& window, int column) {
  if (column < 0 || column >= static_cast<int>(std::size(kColumns))) return;
  // Clicking the sorted column again flips the direction. A new column starts ascending, except
  // size, which starts with the largest.
  if (column == sort_column_) {
    sort_ascending_ = !sort_ascending_;
  } else {
    sort_ascending_ = column != kSizeColumn;
    sort_column_ = column;
  }
  if (column == kSizeColumn) {
    // Sizes compare as numbers.
    std::stable_sort(view_.begin(), view_.end(), [&](uint32_t a, uint32_t b) {
      return sort_ascending_ ? records_[a].size < records_[b].size
                             : records_[a].size > records_[b].size;
    });
  } else {
    // The shown text of each row, computed once rather than per comparison.
    std::vector<std::string> keys(records_.size());
    for (uint32_t index : view_) keys[index] = LowerAscii(MakeRow(index).cells[column]);
    // Other columns compare by their lower-cased shown text, so dates sort as text. stable_sort
    // keeps equal keys in their previous order, so the prior sort breaks ties.
    std::stable_sort(view_.begin(), view_.end(), [&](uint32_t a, uint32_t b) {
      return sort_ascending_ ? keys[a] < keys[b] : keys[b] < keys[a];
    });
  }
  if (IControl* list = window.Find("FileList")) list->SetColumnHeaders(ColumnTitles(column));
  FillPage(window, 1);
}

std::vector<std::string> ResultsBrowser::ColumnTitles(int sorted) const {
  std::vector<std::string> titles;
  for (int c = 0; c < static_cast<int>(std::size(kColumns)); ++c) {
    std::string title = Msg(kColumns[c]);
    // An upward triangle marks ascending and a downward one descending; -1 marks no column.
    if (c == sorted) title += sort_ascending_ ? " \u25b2" : " \u25bc";
    titles.push_back(title);
  }
  return titles;
}

void ResultsBrowser::UpdateSummary(IWindow& window) {
  IControl* info = window.Find("SelectedFileInfo");
  if (info == nullptr) return;
  if (checked_.empty()) {
    info->SetText(Msg("MSG0803"));
  } else {
    info->SetText(FillText(Msg("MSG0804"), {FormatByteSize(static_cast<int64_t>(checked_bytes_)),
                                            std::to_string(checked_.size())}));
  }
}

bool ResultsBrowser::OnEvent(IWindow& window, const Event& e) {
  const std::string& c = e.control;
  // Tree rows are named "Node..." or "Ext_..." in Rebuild, so events from those row controls count
  // as tree events too.
  bool tree_event = c == "TypeTree" || c.rfind("Node", 0) == 0 || c.rfind("Ext_", 0) == 0;
  if (tree_event && e.type == "itemselect") {
    int row = TreeRowOf(window, e);
    if (row >= 0 && row < static_cast<int>(tree_.size())) ShowNode(window, row);
    return true;
  }
  if (tree_event && (e.type == "checkboxselectchanged" || e.type == "list_check_click")) {
    int row = TreeRowOf(window, e);
    IControl* tree = window.Find("TypeTree");
    if (tree != nullptr && row >= 0 && row < static_cast<int>(tree_.size())) {
      // The row's check state is read after the control has already changed it, then pushed to the
      // records and related rows.
      CheckNode(window, row, tree->Row(row).checked);
    }
    return true;
  }
  if (c == "ChkAllListSel" && e.type == "selectchanged") {
    IControl* all = window.Find("ChkAllListSel");
    bool on = all != nullptr && all->IsChecked();
    for (uint32_t index : view_) SetChecked(index, on);  // every file of the node, all pages
    FillPage(window, page_);
    UpdateSummary(window);
    return true;
  }
  if (c == "FileList" && e.type == "list_check_click") {
    IControl* list = window.Find("FileList");
    if (list != nullptr && e.row >= 0 && e.row < list->RowCount()) {
      ListRow row = list->Row(e.row);
      uint32_t index = static_cast<uint32_t>(row.tag);
      // The new state comes from checked_, not from the row, and only this row is rewritten.
      SetChecked(index, checked_.count(index) == 0);
      row.checked = checked_.count(index) != 0;
      list->SetRow(e.row, row);
      UpdateSummary(window);
    }
    return true;
  }
  if (c == "FileList" && e.type == "itemselect") {
    IControl* list = window.Find("FileList");
    if (list != nullptr && e.row >= 0 && e.row < list->RowCount()) {
      Preview(window, static_cast<uint32_t>(list->Row(e.row).tag));
    }
    return true;
  }
  if (c == "FileList" && e.type == "list_item_dbclick") {
    IControl* list = window.Find("FileList");
    if (preview_ != nullptr && list != nullptr && e.row >= 0 && e.row < list->RowCount()) {
      uint32_t index = static_cast<uint32_t>(list->Row(e.row).tag);
      auto at = std::find(view_.begin(), view_.end(), index);
      // The preview window gets the whole view and this record's position in it.
      if (at != view_.end()) preview_->OpenWindow(window, view_, at - view_.begin());
    }
    return true;
  }
  if (c == "FileList" && e.type == "headerclick") {
    // For header clicks the event's row field carries the column index; for "updatepage" it
    // carries the page number.
    Sort(window, e.row);
    return true;
  }
  if (c == "Pagination" && e.type == "updatepage") {
    FillPage(window, e.row);
    return true;
  }
  // Returns false for events that belong to other controls. Events this browser handles return
  // true even when the control or row was not found.
  return false;
}

}  // namespace keldrin::ui
