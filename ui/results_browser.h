// The results page: the records a search found, grouped by extension under the six category
// nodes of the type tree, listed a page at a time with check boxes, sorted by column, and the
// summary of what is checked. Rows are built for the page shown only, so a result of a hundred
// thousand files costs one page of rows, not one row per file.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/record_extra.h"
#include "core/scan_record.h"
#include "ui/window.h"

namespace keldrin::ui {

struct SourceDescriptor;
class PreviewSession;

inline constexpr int kRowsPerPage = 100;
inline constexpr const char* kNoTime = "    ----    ";

// Extension key of a record name: lower-cased text after the last '.', "unknow" without one,
// with the usual spellings folded together (jpeg -> jpg, docx -> doc, ...).
std::string ExtensionKey(std::string_view name);
// The "Type" column: "folder", the text after the last '.', or "file".
std::string TypeText(const ScanRecord& record);
// "FileIcon/<name>.png" by type and content check.
std::string RowIcon(const std::string& type, bool content_ok);
// "%d-%d-%d %02d:%02d:%02d" of a FILETIME as stored, or kNoTime for 0.
std::string TimeText(uint64_t filetime);

// Each byte as the character of that code (a zero byte as '.'), a line break after every 1024
// characters and one at the end: the preview of data nothing better can show.
std::string RawCharacterView(const uint8_t* data, std::size_t size);

class ResultsBrowser {
 public:
  // The search appends here; each record remembers the source whose engine found it.
  std::vector<ScanRecord>& Records() { return records_; }
  const std::vector<ScanRecord>& Records() const { return records_; }
  void MarkSource(SourceDescriptor* source);  // records appended since the last call
  SourceDescriptor* SourceOf(std::size_t index) const;
  void Clear();
  ~ResultsBrowser();

  // The extensions chosen on the file-type page (extension -> option control) and whether
  // extensions without an option are shown under "other".
  void SetChosen(std::map<std::string, std::string> chosen, bool show_other) {
    chosen_ = std::move(chosen);
    show_other_ = show_other;
  }
  const std::map<std::string, std::string>& Chosen() const { return chosen_; }

  // Where a selected row is previewed (the box of the page) and a double-clicked one (the
  // preview window); without one, rows are not previewed.
  void SetPreview(PreviewSession* preview) { preview_ = preview; }

  // After a search: groups, tree, empty check set, first page of the first category shown.
  void Rebuild(IWindow& window);
  // Events of the results page; false when the event is not the browser's.
  bool OnEvent(IWindow& window, const Event& event);

  const std::set<uint32_t>& Checked() const { return checked_; }
  // Bytes of record index on sectors its image's rescue copy never read (0 without a map).
  uint64_t MissingBytes(uint32_t index) const;
  const std::map<std::string, std::vector<uint32_t>>& Groups() const { return groups_; }
  // Records of the list in its current order, and the page shown (1-based).
  const std::vector<uint32_t>& View() const { return view_; }
  int Page() const { return page_; }
  int PageCount() const;
  // Where record index's name came from, in the user's language (empty before Rebuild).
  std::string NameSourceText(uint32_t index) const;

 private:
  struct TreeNode {
    int category;     // index into the category bindings
    std::string key;  // extension group; empty for the category node itself
  };

  int CategoryOfKey(const std::string& key, std::string* option) const;
  void ShowNode(IWindow& window, int tree_row);
  void CheckNode(IWindow& window, int tree_row, bool on);
  std::vector<uint32_t> RecordsOfNode(int tree_row) const;
  int TreeRowOf(IWindow& window, const Event& event) const;
  void Sort(IWindow& window, int column);
  void FillPage(IWindow& window, int page);
  ListRow MakeRow(uint32_t index) const;
  void SetChecked(uint32_t index, bool on);
  void UpdateSummary(IWindow& window);
  std::vector<std::string> ColumnTitles(int sorted) const;
  void Preview(IWindow& window, uint32_t index);

  std::vector<ScanRecord> records_;
  std::vector<std::pair<std::size_t, SourceDescriptor*>> source_ranges_;  // end, source
  std::map<std::string, std::string> chosen_;
  bool show_other_ = true;
  std::vector<std::string> folders_;      // by record: the folder it was found in, where known
  std::vector<NameSource> name_sources_;  // by record: where its name came from
  std::map<std::string, std::vector<uint32_t>> groups_;
  std::vector<TreeNode> tree_;
  std::set<uint32_t> checked_;
  uint64_t checked_bytes_ = 0;
  std::vector<uint32_t> view_;
  int page_ = 1;
  PreviewSession* preview_ = nullptr;
  mutable std::map<uint32_t, uint64_t> missing_;  // MissingBytes, as rows ask for them
  int sort_column_ = -1;
  bool sort_ascending_ = true;
};

}  // namespace keldrin::ui
