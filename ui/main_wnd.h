// The main window's logic: the four pages, the mode buttons, the media list, the category
// boxes and the file-type options, the assist menu and the device refresh. Scans, image
// creation, searches and recovery run in windows of their own, reached through WorkflowWindows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/unread_areas.h"
#include "storage/disks.h"
#include "storage/image_copy.h"
#include "ui/window.h"

namespace keldrin::ui {

// Private window messages.
inline constexpr int kMsgScanDone = 1025;
inline constexpr int kMsgSearchDone = 1026;
inline constexpr int kMsgPreview = 1027;
inline constexpr int kMsgLanguageChanged = 1030;

inline constexpr int kTimerArrival = 0;
inline constexpr int kTimerRemoval = 1;
inline constexpr int kDeviceRefreshMs = 5000;

// One medium the user can scan: a partition of a disk or a loaded image file.
struct SourceDescriptor {
  PartitionRecord partition;  // for an image: empty except what the image's disk gave
  bool is_image = false;
  std::string image_path;
  int image_number = 0;  // 1, 2, ... in load order; stands where a letter would
  std::unique_ptr<IFileRecoveryParse> engine;
  // An image's sectors that its rescue copy's map does not mark finished (empty without a map).
  UnreadAreas unread;
};

// What the window asks of disks and files; the tests give their own.
class MediaServices {
 public:
  virtual ~MediaServices() = default;
  virtual void BuildDiskList(DiskList& list);
  virtual bool IsRemovableDisk(int32_t disk_number);
  virtual uint64_t FileSize(const std::string& path);
  // Whether the file or device can be opened for reading: 0, or the error; bytes its size.
  virtual int32_t ReadStatus(const std::string& path, uint64_t* bytes);
  virtual ImageLayout ClassifyImage(const std::string& path);
  virtual int32_t RegisterImageDisk(const std::string& path);
  virtual uint64_t DiskLength(int32_t disk_number);
  // Whether output may receive an image of image_bytes copied from source_path.
  virtual DestinationVerdict JudgeImageDestination(const std::string& source_path,
                                                   const std::string& output, uint64_t image_bytes);
  virtual std::string CurrentScanFolder();
  virtual void RemoveScanFolder(const std::string& folder);
};

// The modal windows of scanning, image creation, searching and recovery. Until they exist the
// default does nothing and reports that nothing ran.
class ResultsBrowser;

class WorkflowWindows {
 public:
  virtual ~WorkflowWindows() = default;
  // Returns the scan window's end code (3: no engine could be built for a source); -1 when
  // no scan window exists.
  virtual int RunScan(IWindow& owner, std::vector<SourceDescriptor*> sources, bool deep);
  // Returns the image window's end code (1: complete, 2: stopped, 3: failed); -1 when there is
  // none. skip_bad: unreadable sectors become zeros instead of ending the copy. rescue: a
  // rescue copy kept with a map beside the image, continued when that map exists.
  virtual int RunCreateImage(IWindow& owner, const SourceDescriptor& source,
                             const std::string& path, bool skip_bad, bool rescue);
  // Why the last image copy failed, for the failure message; empty when unknown.
  virtual std::string ImageFailureText() { return {}; }
  virtual void RunSearchAndFillResults(IWindow& owner, std::vector<SourceDescriptor*> sources);
  virtual void RunRecover(IWindow& owner);
  // The results page the search fills; null without one.
  virtual ResultsBrowser* Results() { return nullptr; }
  // What the last scan set aside or could not do, for the results page.
  virtual std::vector<std::string> ScanNotes() const { return {}; }
  // Whether a scan, search, recovery or image window is open.
  virtual bool Busy() const { return false; }
  // Asks the open window's stop question; true once its work has stopped (or none runs).
  virtual bool AskStop() { return true; }
};

class CMainWnd : public IWindowHandler {
 public:
  CMainWnd(IWindowHost& host, MediaServices& media, WorkflowWindows& workflow);
  ~CMainWnd() override;

  void Attach(IWindow& window) { window_ = &window; }
  void OnEvent(const Event& event) override;
  void OnMessage(int message, int64_t value) override;
  // Closing during a scan asks the scan window's question; the window closes once it stopped.
  bool OnCloseRequest() override;
  // From the device watch: starts the 5-second refresh timer of the disk list.
  void OnDeviceArrival();
  void OnDeviceRemoval();

  int Page() const { return page_; }
  bool DeepScan() const { return deep_scan_; }
  bool ImageCreation() const { return image_creation_; }
  bool Scanning() const { return scanning_; }
  const std::map<std::string, std::string>& ChosenExtensions() const { return chosen_; }
  const std::vector<std::unique_ptr<SourceDescriptor>>& Sources() const { return sources_; }
  // The sources of the selected row: its own, or those of its children; empty without one.
  std::vector<SourceDescriptor*> SelectedSources();
  void SetFoundCount(uint64_t count) { found_count_ = count; }
  // Loads an image file into the list as "Load image" does with a chosen path.
  void LoadImage(const std::string& path);

  // Help, support and about open the user guide installed beside the program: no web address
  // is promised until the project has one of its own.
  static std::string HelpUrl(const std::string& anchor = std::string());
  static const char* Version();

 private:
  enum class Refresh { kInitial, kArrival, kRemoval };

  IControl* Ctl(const std::string& name) { return window_->Find(name); }
  const std::string& Msg(const std::string& key);
  int Box(int kind, const std::string& text);

  void HandleEvent(const Event& event);
  void CloseIfStopped();
  void ShowScanNotes();
  void Initialise();
  void ApplyTexts();
  void ShowPage(int page);
  void SetMode(bool deep, bool image_creation, bool keep_deep);
  void FillDiskList(Refresh kind);
  void ShowSelectedDetails(int row);
  void OnCategoryBox(const std::string& box);
  void UpdateGroup(const std::string& group, bool add);
  void UpdateStartEnabled();
  void StartScan();
  // Says why no engine could be built for the sources; true when a deep scan was asked for.
  bool ExplainScanFailure(const std::vector<SourceDescriptor*>& sources);
  std::string ImageSizeText(const std::string& path);
  void CreateImage();
  void OpenAssistMenu();
  void ShowAbout();
  void OnListDoubleClick(int row);
  void OnPrev();
  void OnNext();
  SourceDescriptor* SourceOfRow(int row);

  IWindowHost& host_;
  MediaServices& media_;
  WorkflowWindows& workflow_;
  IWindow* window_ = nullptr;

  int page_ = 0;
  bool deep_scan_ = true;
  std::string mode_key_ = "MSG0515";  // the name of the chosen mode
  bool image_creation_ = false;
  bool scanning_ = false;
  bool closing_ = false;  // closes as soon as the running window has ended
  bool scan_from_file_type_page_ = false;
  bool has_results_ = false;
  bool last_scan_deep_ = false;
  std::string last_scan_folder_;
  uint64_t found_count_ = 0;
  int next_image_number_ = 1;
  std::vector<std::unique_ptr<SourceDescriptor>> sources_;
  std::vector<std::unique_ptr<SourceDescriptor>> retired_sources_;  // gone, results may remain
  std::map<std::string, std::string> chosen_;                       // extension -> option control
  std::string details_[6];
};

}  // namespace keldrin::ui
