/*
 * Defines, as static tables, each layout the windows are built from and the controls the window
 * logic looks up in it, each with its kind and, for file-type options, its group and extensions.
 * AllLayouts builds the table once on first use and hands back the same vector on every later
 * call. FindLayout searches that table by name, and CategoryBindings pairs each home-page category
 * box with the file-type group it switches. The main window reads extensions from the options'
 * user data and walks groups in the order the bindings give, so both tables must name the same
 * groups.
 */
#include "ui/layouts.h"

namespace keldrin::ui {
namespace {

using K = ControlKind;

// The main window's controls: the frame first, then each of the four pages, then the file-type
// options appended at the end. The six category boxes and the master box start checked, which
// matches the main window's start, where every extension of every group is marked as chosen.
std::vector<ControlSpec> SkinControls() {
  // Specs that give no last value start unchecked, since the default of checked is false;
  // ChkSkipBad and ChkRescue are among them.
  std::vector<ControlSpec> c = {
      // Frame of the main window.
      {"TabPage", K::kTabs},
      {"LblProductName", K::kLabel},
      {"BtnAssist", K::kButton},
      {"BtnLikeIt", K::kButton},
      {"ToolBar2", K::kContainer},
      {"ToolBar2Logo", K::kLabel},
      {"ToolBar3", K::kContainer},
      {"ToolBtn", K::kContainer},
      {"SubBar1", K::kContainer},
      {"SubBar2", K::kContainer},
      {"Txt1", K::kLabel},
      {"Txt2", K::kLabel},
      {"TabScan", K::kOption},
      {"TabFileType", K::kOption},
      {"TabRecover", K::kOption},
      {"BtnPrev", K::kButton},
      {"BtnNext", K::kButton},
      {"BtnScan", K::kButton},
      {"BtnRecover", K::kButton},
      {"SelectedFileInfo", K::kLabel},
      // Page 0: what to recover.
      {"ChkRecoverAll", K::kCheckBox, "", "", true},
      {"ChkPhoto", K::kCheckBox, "", "", true},
      {"ChkMusic", K::kCheckBox, "", "", true},
      {"ChkOffice", K::kCheckBox, "", "", true},
      {"ChkVideo", K::kCheckBox, "", "", true},
      {"ChkArchive", K::kCheckBox, "", "", true},
      {"ChkOther", K::kCheckBox, "", "", true},
      {"AllTitle", K::kLabel},
      {"AllDes", K::kLabel},
      {"PhotoTitle", K::kLabel},
      {"PhotoDes", K::kLabel},
      {"MusicTitle", K::kLabel},
      {"MusicDes", K::kLabel},
      {"DocumentTitle", K::kLabel},
      {"DocumentDes", K::kLabel},
      {"VideoTitle", K::kLabel},
      {"VideoDes", K::kLabel},
      {"ArchiveTitle", K::kLabel},
      {"ArchiveDes", K::kLabel},
      {"OthersTitle", K::kLabel},
      {"OthersDes", K::kLabel},
      {"BtnStart", K::kButton},
      {"BtnDeletedRecovery", K::kButton},
      {"BtnFormattedRecovery", K::kButton},
      {"BtnDeepRecovery", K::kButton},
      {"BtnCreateImageMode", K::kButton},
      {"TxtMainInfo", K::kLabel},
      // Page 1: media.
      {"PartitionListBar", K::kContainer},
      {"DiskList", K::kList},
      {"BtnLoadImage", K::kButton},
      {"BtnCreateImage", K::kButton},
      {"ChkSkipBad", K::kCheckBox},
      {"ChkRescue", K::kCheckBox},
      {"Label1", K::kLabel},
      {"Label2", K::kLabel},
      {"Label3", K::kLabel},
      {"Label4", K::kLabel},
      {"Label5", K::kLabel},
      {"Label6", K::kLabel},
      {"Label7", K::kLabel},
      {"Label8", K::kLabel},
      {"Label9", K::kLabel},
      {"Label10", K::kLabel},
      // Page 2: file types.
      {"BtnAdvanceScan", K::kButton},
      {"FileTypePhoto", K::kContainer},
      {"FileTypeAudio", K::kContainer},
      {"FileTypeVideo", K::kContainer},
      {"FileTypeOffice", K::kContainer},
      {"FileTypeZip", K::kContainer},
      {"FileTypeOther", K::kContainer},
      // Page 3: results.
      {"TypeTree", K::kTree},
      {"NodePhoto", K::kOther},
      {"NodeAudio", K::kOther},
      {"NodeVideo", K::kOther},
      {"NodeOffice", K::kOther},
      {"NodeZip", K::kOther},
      {"NodeOther", K::kOther},
      {"ScanNotes", K::kLabel},
      {"FileList", K::kList},
      {"Pagination", K::kPagination},
      {"ChkAllListSel", K::kCheckBox},
      {"PreviewEdit", K::kEdit},
  };
  // The options of the file-type page; each one's user data lists the extensions it stands for.
  const ControlSpec options[] = {
      {"OptJpg", K::kCheckBox, "FileTypePhoto", "jpg|jpeg|heic|heif|avif", true},
      {"OptPng", K::kCheckBox, "FileTypePhoto", "png|webp", true},
      {"OptGif", K::kCheckBox, "FileTypePhoto", "gif", true},
      {"OptBmp", K::kCheckBox, "FileTypePhoto", "bmp", true},
      {"OptTif", K::kCheckBox, "FileTypePhoto", "tif|tiff", true},
      {"OptPsd", K::kCheckBox, "FileTypePhoto", "psd", true},
      {"OptRaw", K::kCheckBox, "FileTypePhoto",
       "cr2|cr3|crw|nef|nrw|arw|sr2|srf|orf|raf|rw2|pef|dng|x3f|mrw|kdc|dcr|erf|mef|mos|raw", true},
      {"OptMp3", K::kCheckBox, "FileTypeAudio", "mp3", true},
      {"OptWav", K::kCheckBox, "FileTypeAudio", "wav|aiff", true},
      {"OptWma", K::kCheckBox, "FileTypeAudio", "wma", true},
      {"OptM4a", K::kCheckBox, "FileTypeAudio", "m4a|m4p|m4r", true},
      {"OptOgg", K::kCheckBox, "FileTypeAudio", "ogg|opus|oga|spx|flac|ape|amr|mid|midi", true},
      {"OptMp4", K::kCheckBox, "FileTypeVideo", "mp4|m4v|mov|3gp|3g2", true},
      {"OptAvi", K::kCheckBox, "FileTypeVideo", "avi|divx", true},
      {"OptMkv", K::kCheckBox, "FileTypeVideo", "mkv|ogv", true},
      {"OptMpg", K::kCheckBox, "FileTypeVideo", "mpeg|mpg|vob|mts|mod|tod", true},
      {"OptWmv", K::kCheckBox, "FileTypeVideo", "wmv|asf|flv|swf|rm|rmvb", true},
      {"OptDoc", K::kCheckBox, "FileTypeOffice", "doc|docx|odt|wps", true},
      {"OptXls", K::kCheckBox, "FileTypeOffice", "xls|xlsx|ods|et", true},
      {"OptPpt", K::kCheckBox, "FileTypeOffice", "ppt|pptx|dps", true},
      {"OptPdf", K::kCheckBox, "FileTypeOffice", "pdf", true},
      {"OptTxt", K::kCheckBox, "FileTypeOffice", "txt|xml|html|htm|chm|svg|rtf|ps|eps", true},
      {"OptZip", K::kCheckBox, "FileTypeZip", "zip", true},
      {"OptRar", K::kCheckBox, "FileTypeZip", "rar", true},
      {"Opt7z", K::kCheckBox, "FileTypeZip", "7z", true},
      {"OptGz", K::kCheckBox, "FileTypeZip", "gz|tgz|bz2|xz|zst|tar|cab", true},
      {"OptExe", K::kCheckBox, "FileTypeOther", "exe|dll", true},
      {"OptPst", K::kCheckBox, "FileTypeOther", "pst|dbx|mdb|accdb", true},
      {"OptSqlite", K::kCheckBox, "FileTypeOther", "sqlite|db", true},
  };
  // The options follow the page controls. Each option's parent names one of page 2's FileType
  // containers, which the main window walks to add or drop a whole group's extensions. Its user
  // data is split at each '|' into extensions, such as jpg and jpeg from the first option.
  c.insert(c.end(), std::begin(options), std::end(options));
  return c;
}

// Each of the five message-box layouts below gets its own copy of these five controls.
std::vector<ControlSpec> MessageBoxControls() {
  return {{"title", K::kLabel},
          {"message", K::kLabel},
          {"okbtn", K::kButton},
          {"cancelbtn", K::kButton},
          {"closebtn", K::kButton}};
}

}  // namespace

// The function-local static is built on the first call, with initialisation the language makes
// thread-safe, and lives until the program ends, so the pointers FindLayout returns into it stay
// valid.
const std::vector<LayoutSpec>& AllLayouts() {
  static const std::vector<LayoutSpec> layouts = {
      {"skin", SkinControls()},
      {"MessageBox_Error", MessageBoxControls()},
      {"MessageBox_Confirm", MessageBoxControls()},
      {"MessageBox_Information", MessageBoxControls()},
      {"MessageBox_Warning", MessageBoxControls()},
      {"MessageBox_Question", MessageBoxControls()},
      {"ScanProcessWnd",
       {{"title", K::kLabel},
        {"stage", K::kLabel},
        {"percent", K::kLabel},
        {"time", K::kLabel},
        {"progress", K::kProgress},
        {"sectors", K::kLabel},
        {"totalfile", K::kLabel},
        {"cancelbtn", K::kButton},
        {"closebtn", K::kButton}}},
      {"SearchProcessWnd",
       {{"title", K::kLabel},
        {"stage", K::kLabel},
        {"percent", K::kLabel},
        {"progress", K::kProgress},
        {"cancelbtn", K::kButton},
        {"closebtn", K::kButton}}},
      {"RecoverProcessWnd",
       {{"title", K::kLabel},
        {"current", K::kLabel},
        {"recovered", K::kLabel},
        {"percent", K::kLabel},
        {"progress", K::kProgress},
        {"OpenBtn", K::kButton},
        {"FinishBtn", K::kButton},
        {"CancelBtn", K::kButton},
        {"DetailBtn", K::kButton},
        {"DetailList", K::kList},
        {"closebtn", K::kButton}}},
      {"PreviewProcessWnd",
       {{"title", K::kLabel},
        {"stage", K::kLabel},
        {"FileName", K::kLabel},
        {"percent", K::kLabel},
        {"progress", K::kProgress},
        {"CancelBtn", K::kButton},
        {"closebtn", K::kButton}}},
      {"PreviewWnd",
       {{"title", K::kLabel},
        {"FileName", K::kLabel},
        {"PreviewEdit", K::kEdit},
        {"PrevBar", K::kContainer},
        {"NextBar", K::kContainer},
        {"PrevBtn", K::kButton},
        {"NextBtn", K::kButton},
        {"FitBtn", K::kOption, "", "", true},
        {"RawBtn", K::kOption},
        {"RecoveryBtn", K::kButton},
        {"CancelBtn", K::kButton},
        {"closebtn", K::kButton}}},
      {"CreateImageProcessWnd",
       {{"title", K::kLabel},
        {"stage", K::kLabel},
        {"percent", K::kLabel},
        {"time", K::kLabel},
        {"progress", K::kProgress},
        {"sectors", K::kLabel},
        {"unreadable", K::kLabel},
        {"mapbar", K::kLabel},
        {"cancelbtn", K::kButton},
        {"closebtn", K::kButton}}},
      {"menu_assist",
       {{"item_help", K::kOther},
        {"item_faq", K::kOther},
        {"item_about", K::kOther},
        {"item_support", K::kOther},
        {"item_language", K::kOther},
        {"item_exit", K::kOther}}},
  };
  return layouts;
}

// A linear search by exact name. The first layout with that name wins, and an unknown name gives
// nullptr, which callers must check.
const LayoutSpec* FindLayout(const std::string& name) {
  for (const LayoutSpec& layout : AllLayouts()) {
    if (name == layout.name) return &layout;
  }
  return nullptr;
}

// Six boxes in a fixed order. ChkRecoverAll is not among them, so the master box is handled by its
// own code rather than by walking this list. Each group here is a FileType container whose child
// options carry the extensions.
const std::vector<CategoryBinding>& CategoryBindings() {
  static const std::vector<CategoryBinding> bindings = {
      {"ChkPhoto", "FileTypePhoto"},   {"ChkMusic", "FileTypeAudio"}, {"ChkVideo", "FileTypeVideo"},
      {"ChkOffice", "FileTypeOffice"}, {"ChkArchive", "FileTypeZip"}, {"ChkOther", "FileTypeOther"},
  };
  return bindings;
}

}  // namespace keldrin::ui
