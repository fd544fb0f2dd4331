/*
 * Adapts Qt widgets loaded from .ui layouts to the program's ui::IWindow and ui::IControl
 * interfaces. LoadLayout builds widgets from the compiled resources and sets up their list
 * columns, splitters and stacked pages. QtWindow wraps a root widget, turns the signals and events
 * of its named children into ui::Event values for its handler, and creates QtControl wrappers by
 * name when Find first asks for them. A QtControl keeps its own copy of its text, rows, style and
 * timers and pushes them to its widget or tree item, so list rows are rebuilt from rows_ rather
 * than read back from Qt. QtHost runs dialogs, menus and file pickers, and the palette functions
 * fill the style sheet with colours derived from the desktop's palette.
 */
#include "gui/qt_window.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QUiLoader>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/images.h"
#include "gui/markup.h"
#include "platform/platform.h"

// The layouts and the style sheet are compiled into this static library; its resource
// initialiser is not linked unless something names it.
static void InitialiseResources() { Q_INIT_RESOURCE(resources); }

namespace keldrin::gui {
namespace {

using ui::ControlKind;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Rich text loads "{i file}" images through a file URL built from the skin image's path.
QString ImagePathForMarkup(const QString& file) {
  return QUrl::fromLocalFile(SkinImagePath(file)).toString();
}

// Any '{' counts, so a plain text that holds a brace also goes through MarkupToHtml, which escapes
// tags it does not know.
bool HasMarkup(const std::string& text) { return text.find('{') != std::string::npos; }

}  // namespace

// The step colours are dark for light surfaces; on dark ones they are lightened to stay legible.
QColor ReadableColour(const QColor& colour) {
  // Only dark colours on a dark palette change: a colour of lightness 60 is shown lighter(180),
  // while one of 120 or more, or any colour on a light palette, is returned as it is. MarkupToHtml
  // compares the result with the input to see whether a colour was changed.
  if (!IsDarkPalette(QApplication::palette()) || colour.lightness() >= 120) return colour;
  return colour.lighter(180);
}

namespace {

// Order matters: QCheckBox is also a QAbstractButton, so it is tested before buttons. Tree items
// and actions are always kOther; a QTreeWidget is a list only when its layout's "kind" property
// says "list"; anything unmatched is a container, the only kind ApplyStyle gives a background
// image.
ControlKind KindOf(QObject* object, QTreeWidgetItem* item) {
  if (item != nullptr || qobject_cast<QAction*>(object) != nullptr) return ControlKind::kOther;
  QString declared = object->property("kind").toString();
  if (qobject_cast<QLabel*>(object)) return ControlKind::kLabel;
  if (qobject_cast<QCheckBox*>(object)) return ControlKind::kCheckBox;
  if (auto* button = qobject_cast<QAbstractButton*>(object)) {
    return button->isCheckable() || qobject_cast<QRadioButton*>(object) ? ControlKind::kOption
                                                                        : ControlKind::kButton;
  }
  if (qobject_cast<QTreeWidget*>(object)) {
    return declared == "list" ? ControlKind::kList : ControlKind::kTree;
  }
  if (qobject_cast<QListWidget*>(object)) return ControlKind::kList;
  if (qobject_cast<QStackedWidget*>(object) || qobject_cast<QTabWidget*>(object)) {
    return ControlKind::kTabs;
  }
  if (qobject_cast<QProgressBar*>(object)) return ControlKind::kProgress;
  if (qobject_cast<QSpinBox*>(object)) {
    return declared == "pagination" ? ControlKind::kPagination : ControlKind::kOther;
  }
  if (qobject_cast<QTextEdit*>(object) || qobject_cast<QLineEdit*>(object)) {
    return ControlKind::kEdit;
  }
  return ControlKind::kContainer;
}

// Matches column 0's whatsThis in every tree under root, in order; the first match wins and sets
// *owner, and *owner is left alone when nothing matches.
QTreeWidgetItem* FindNode(QWidget* root, const QString& name, QTreeWidget** owner) {
  for (QTreeWidget* tree : root->findChildren<QTreeWidget*>()) {
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
      if ((*it)->whatsThis(0) == name) {
        *owner = tree;
        return *it;
      }
    }
  }
  return nullptr;
}

}  // namespace

QSettings& UserSettings() {
  // One settings object for the whole process, created on first use; every splitter saves its
  // state into it.
  static QSettings settings(QString::fromStdString(platform::UserConfigFolder() + "/window.ini"),
                            QSettings::IniFormat);
  return settings;
}

QWidget* LoadLayout(const QString& name, QWidget* parent) {
  // The static runs InitialiseResources once, on the first call.
  static const bool initialised = (InitialiseResources(), true);
  (void)initialised;
  QFile file(":/layouts/" + name + ".ui");
  if (!file.open(QIODevice::ReadOnly)) return nullptr;
  QUiLoader loader;
  // When parent is null the caller owns the returned widget.
  QWidget* widget = loader.load(&file, parent);
  if (widget == nullptr) return nullptr;
  // Long names keep their start and their extension.
  for (QTreeWidget* tree : widget->findChildren<QTreeWidget*>())
    tree->setTextElideMode(Qt::ElideMiddle);
  // Lists give their first column the room that is left.
  for (QTreeWidget* tree : widget->findChildren<QTreeWidget*>()) {
    // Only trees whose layout marks them "list" and that have at least two columns are changed.
    if (tree->property("kind").toString() != "list" || tree->columnCount() < 2) continue;
    QHeaderView* header = tree->header();
    // Lists of more than four columns size their columns themselves; smaller ones stretch the name
    // column.
    if (tree->columnCount() > 4) {
      // A wide list keeps its names readable: the name column has room of its own and the
      // others take what their texts need; a narrow window scrolls sideways.
      header->setStretchLastSection(true);
      header->setSectionResizeMode(QHeaderView::Interactive);
      header->setMinimumSectionSize(60);
      tree->setColumnWidth(0, 240);
      // Room for a date with its time in the desktop's font.
      int cell = std::max(130, tree->fontMetrics().horizontalAdvance("0000-00-00 00:00:00") + 24);
      for (int column = 1; column < tree->columnCount(); ++column)
        tree->setColumnWidth(column, cell);
      continue;
    }
    // Four columns or fewer: the name column takes all room left and every other column is 100
    // pixels.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < tree->columnCount(); ++column) tree->setColumnWidth(column, 100);
  }
  // Splitters start with the tree narrow and the list widest, and keep where the user put them.
  for (QSplitter* splitter : widget->findChildren<QSplitter*>()) {
    if (splitter->objectName().isEmpty() || splitter->count() < 2) continue;
    // Room that is gained goes to the list and the preview; the type tree needs little more.
    for (int i = 0; i < splitter->count(); ++i) {
      // Three panes get factors 0, 3 and 2, so the first pane keeps its width as the window grows;
      // splitters of other sizes give the second pane 2 and the rest 1.
      splitter->setStretchFactor(i, splitter->count() == 3 ? (i == 0   ? 0
                                                              : i == 1 ? 3
                                                                       : 2)
                                                           : (i == 1 ? 2 : 1));
    }
    // The starting sizes apply only to three-pane splitters; a saved state then overrides them.
    if (splitter->count() == 3) splitter->setSizes({220, 560, 340});
    QString key = "splitters/" + splitter->objectName();
    QByteArray saved = UserSettings().value(key).toByteArray();
    if (!saved.isEmpty()) splitter->restoreState(saved);
    // Every move of a handle saves the state under "splitters/" plus the splitter's name, which is
    // why unnamed splitters are skipped.
    QObject::connect(splitter, &QSplitter::splitterMoved, splitter,
                     [splitter, key] { UserSettings().setValue(key, splitter->saveState()); });
  }
  // The skin names the page layouts its tab layout holds.
  for (QStackedWidget* pages : widget->findChildren<QStackedWidget*>()) {
    // The "pages" property is a comma list of layout names; each is loaded, parented to the stack
    // and added in order, and one that fails to load is left out.
    QString list = pages->property("pages").toString();
    for (const QString& page : list.split(',', Qt::SkipEmptyParts)) {
      QWidget* content = LoadLayout(page.trimmed(), pages);
      if (content != nullptr) pages->addWidget(content);
    }
  }
  return widget;
}

// ---- Controls ----

QtControl::QtControl(QtWindow* window, QObject* object, std::string name, QTreeWidgetItem* item)
    : window_(window),
      object_(object),
      name_(std::move(name)),
      tree_item_(item),
      kind_(KindOf(object, item)) {}

QTreeWidget* QtControl::Tree() const {
  // A node's control also wraps its tree widget, so the tree item decides: only a control for the
  // tree itself counts as a tree.
  return tree_item_ == nullptr ? qobject_cast<QTreeWidget*>(object_.data()) : nullptr;
}

void QtControl::SetText(const std::string& text) {
  // The text is kept so ApplyText can redo it when markup is switched, and so Text can return it.
  text_ = text;
  ApplyText();
}

void QtControl::ApplyText() {
  QString text = Q(text_);
  // A tree node shows its text in column 0, always plain.
  if (tree_item_ != nullptr) {
    tree_item_->setText(0, text);
    return;
  }
  QObject* o = object_.data();
  // With no object only text_ is updated.
  if (o == nullptr) return;
  if (auto* label = qobject_cast<QLabel*>(o)) {
    // A window's heading is its title bar's text: the window manager draws the only title bar.
    if (label->objectName() == "title" && label->window() != label) {
      label->window()->setWindowTitle(text);
    }
    if (markup_) {
      label->setTextFormat(Qt::RichText);
      label->setText(MarkupToHtml(text, ImagePathForMarkup));
    } else {
      label->setTextFormat(Qt::PlainText);
      label->setText(text);
    }
  } else if (auto* button = qobject_cast<QAbstractButton*>(o)) {
    button->setText(text);
  } else if (auto* group = qobject_cast<QGroupBox*>(o)) {
    group->setTitle(text);
  } else if (auto* edit = qobject_cast<QTextEdit*>(o)) {
    // Text replaces a picture: the picture no longer follows the box's size, and the box's own
    // font comes back after a raw view's fixed one.
    for (QObject* fit :
         edit->findChildren<QObject*>("keldrin-picture-fit", Qt::FindDirectChildrenOnly)) {
      // Cleared at once for the same reason as in ShowPicture: the fit is found by name until
      // deleteLater runs.
      edit->viewport()->removeEventFilter(fit);
      fit->setObjectName(QString());
      fit->deleteLater();
    }
    // Restores the box's own font after a raw view's fixed one.
    edit->document()->setDefaultFont(edit->font());
    if (markup_)
      edit->setHtml(MarkupToHtml(text, ImagePathForMarkup));
    else
      edit->setPlainText(text);
  } else if (auto* line = qobject_cast<QLineEdit*>(o)) {
    line->setText(text);
  } else if (auto* action = qobject_cast<QAction*>(o)) {
    action->setText(text);
  }
}

std::string QtControl::Text() const {
  // Until the program sets one, a control reads the text its layout gave it.
  if (text_.empty()) {
    if (auto* button = qobject_cast<QAbstractButton*>(object_.data()))
      return button->text().toStdString();
    if (auto* label = qobject_cast<QLabel*>(object_.data())) return label->text().toStdString();
  }
  return text_;
}

void QtControl::SetToolTip(const std::string& text) {
  if (tree_item_ != nullptr)
    tree_item_->setToolTip(0, Q(text));
  else if (QWidget* w = Widget())
    w->setToolTip(Q(text));
}

void QtControl::SetShowMarkup(bool on) {
  // Switching to the state already in force does nothing, so the text is not reapplied.
  if (markup_ == on) return;
  markup_ = on;
  ApplyText();
}

void QtControl::SetVisible(bool on) {
  if (tree_item_ != nullptr)
    tree_item_->setHidden(!on);
  else if (QWidget* w = Widget())
    w->setVisible(on);
  else if (auto* action = qobject_cast<QAction*>(object_.data()))
    action->setVisible(on);
}

bool QtControl::IsVisible() const {
  if (tree_item_ != nullptr) return !tree_item_->isHidden();
  if (QWidget* w = Widget()) return !w->isHidden();
  if (auto* action = qobject_cast<QAction*>(object_.data())) return action->isVisible();
  return false;
}

void QtControl::SetEnabled(bool on) {
  if (tree_item_ != nullptr)
    tree_item_->setDisabled(!on);
  else if (QWidget* w = Widget())
    w->setEnabled(on);
  else if (auto* action = qobject_cast<QAction*>(object_.data()))
    action->setEnabled(on);
}

bool QtControl::IsEnabled() const {
  if (tree_item_ != nullptr) return !tree_item_->isDisabled();
  if (QWidget* w = Widget()) return w->isEnabled();
  if (auto* action = qobject_cast<QAction*>(object_.data())) return action->isEnabled();
  return false;
}

void QtControl::SetChecked(bool on) {
  if (tree_item_ != nullptr) {
    QTreeWidget* tree = tree_item_->treeWidget();
    // Blocking the tree keeps itemChanged from sending a check event for a change made by the
    // program.
    QSignalBlocker block(tree);
    tree_item_->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
  } else if (auto* button = qobject_cast<QAbstractButton*>(object_.data())) {
    button->setChecked(on);  // only user clicks become events
  } else if (auto* action = qobject_cast<QAction*>(object_.data())) {
    action->setChecked(on);
  }
}

bool QtControl::IsChecked() const {
  if (tree_item_ != nullptr) return tree_item_->checkState(0) == Qt::Checked;
  if (auto* button = qobject_cast<QAbstractButton*>(object_.data())) return button->isChecked();
  if (auto* action = qobject_cast<QAction*>(object_.data())) return action->isChecked();
  return false;
}

void QtControl::SetValue(int value) {
  QObject* o = object_.data();
  if (auto* pages = qobject_cast<QStackedWidget*>(o))
    pages->setCurrentIndex(value);
  else if (auto* tabs = qobject_cast<QTabWidget*>(o))
    tabs->setCurrentIndex(value);
  else if (auto* bar = qobject_cast<QProgressBar*>(o))
    bar->setValue(value);
  else if (auto* spin = qobject_cast<QSpinBox*>(o)) {
    // Blocking keeps valueChanged from sending "updatepage" when the program sets the page.
    QSignalBlocker block(spin);
    spin->setValue(value);
  }
}

void QtControl::SetRange(int minimum, int maximum) {
  QObject* o = object_.data();
  if (auto* bar = qobject_cast<QProgressBar*>(o)) {
    bar->setRange(minimum, maximum);
  } else if (auto* spin = qobject_cast<QSpinBox*>(o)) {
    QSignalBlocker block(spin);
    spin->setRange(minimum, maximum);
    // A maximum of 12 shows a page as "3 / 12".
    spin->setSuffix(QString(" / %1").arg(maximum));
  }
}

int QtControl::Value() const {
  QObject* o = object_.data();
  if (auto* pages = qobject_cast<QStackedWidget*>(o)) return pages->currentIndex();
  if (auto* tabs = qobject_cast<QTabWidget*>(o)) return tabs->currentIndex();
  if (auto* bar = qobject_cast<QProgressBar*>(o)) return bar->value();
  if (auto* spin = qobject_cast<QSpinBox*>(o)) return spin->value();
  // Kinds without a value read as 0.
  return 0;
}

void QtControl::SetImage(const std::string& spec) {
  image_ = spec;
  // The spec is kept for ApplyStyle, which uses it as a container's background.
  ImageSpec parsed = ParseImageSpec(Q(spec));
  QObject* o = object_.data();
  if (tree_item_ != nullptr) {
    tree_item_->setIcon(0, QIcon(SkinImage(parsed.file, QSize(16, 16))));
  } else if (auto* button = qobject_cast<QAbstractButton*>(o)) {
    // A spec with no destination rectangle gives a 24x24 icon.
    QSize size = parsed.dest.isEmpty() ? QSize(24, 24) : parsed.dest.size();
    button->setIcon(QIcon(SkinImage(parsed.file, size)));
    button->setIconSize(size);
  } else if (auto* label = qobject_cast<QLabel*>(o)) {
    // Without a destination rectangle a label's picture takes the label's minimum size.
    QSize size = parsed.dest.isEmpty() ? label->minimumSize() : parsed.dest.size();
    label->setPixmap(SkinImage(parsed.file, size));
  } else if (auto* action = qobject_cast<QAction*>(o)) {
    action->setIcon(QIcon(SkinImage(parsed.file, QSize(16, 16))));
  } else {
    // Other widgets get the image as a border-image only when they are containers.
    ApplyStyle();  // a bar's background
  }
}

void QtControl::SetTextColor(uint32_t argb) {
  color_ = argb;
  ApplyStyle();
}

void QtControl::ApplyStyle() {
  QWidget* w = Widget();
  if (w == nullptr) return;
  QString rules;
  // A colour of 0 counts as none and adds no rule.
  if (color_ != 0) rules += "color: " + ReadableColour(QColor::fromRgb(color_)).name() + ";";
  if (!image_.empty() && kind_ == ControlKind::kContainer) {
    ImageSpec parsed = ParseImageSpec(Q(image_));
    // The skin image, fetched at 800x70, is stretched over the whole widget.
    rules += QString("border-image: url(%1) 0 0 0 0 stretch stretch;")
                 .arg(SkinImagePath(parsed.file, QSize(800, 70)));
  }
  // The selector names this widget, so the rules reach it and not its children; each call replaces
  // the whole sheet, which is why both colour and image are rebuilt.
  w->setStyleSheet(QString("#%1 { %2 }").arg(w->objectName(), rules));
}

std::string QtControl::UserData() const {
  QObject* o = object_.data();
  // Reads the "userdata" property set in the layout; an object that is gone gives an empty string.
  return o == nullptr ? std::string() : o->property("userdata").toString().toStdString();
}

std::vector<std::string> QtControl::ChildControls() const {
  std::vector<std::string> names;
  QWidget* w = Widget();
  if (w == nullptr) return names;
  // Collects every named button at any depth below the widget.
  for (QAbstractButton* button : w->findChildren<QAbstractButton*>()) {
    if (!button->objectName().isEmpty()) names.push_back(button->objectName().toStdString());
  }
  return names;
}

// A tree's own control sets the header of column 0; a node sets its text; other controls behave as
// SetText.
void QtControl::SetItemText(const std::string& text) {
  text_ = text;
  if (tree_item_ != nullptr)
    tree_item_->setText(0, Q(text));
  else if (QTreeWidget* tree = Tree())
    tree->headerItem()->setText(0, Q(text));
  else
    ApplyText();
}

void QtControl::Relayout() {
  QWidget* w = Widget();
  if (w != nullptr && w->parentWidget() != nullptr && w->parentWidget()->layout() != nullptr) {
    // Makes the parent's layout recompute sizes after this widget changed.
    w->parentWidget()->layout()->invalidate();
  }
}

QTreeWidgetItem* QtControl::MakeItem(const ui::ListRow& row) {
  auto* item = new QTreeWidgetItem();
  // Named nodes of a tree raise their events under their own name, as the layout's nodes do.
  if (kind_ == ControlKind::kTree && !row.name.empty()) item->setWhatsThis(0, Q(row.name));
  // The check flag goes on before ApplyRow so the item can take a check state.
  if (row.checkable) item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  return item;
}

// Puts the row's texts, icon, check and state on its item as it stands: a click on a check box
// is still being delivered to this item when the window answers it, so rows change in place.
void QtControl::ApplyRow(QTreeWidgetItem* item, const ui::ListRow& row) {
  QTreeWidget* tree = Tree();
  if (kind_ == ControlKind::kTree) item->setWhatsThis(0, Q(row.name));
  for (std::size_t c = 0; c < row.cells.size(); ++c) {
    int column = static_cast<int>(c);
    const std::string& cell = row.cells[c];
    // A markup cell is shown by a QLabel set as the item's widget; plain cells drop any such
    // label.
    QWidget* shown = tree == nullptr ? nullptr : tree->itemWidget(item, column);
    if (!HasMarkup(cell)) {
      if (shown != nullptr) tree->removeItemWidget(item, column);
      item->setText(column, Q(cell));
      continue;
    }
    // The item's own text is emptied so nothing is drawn under the label; an existing label is
    // reused.
    item->setText(column, QString());
    QString html = MarkupToHtml(Q(cell), ImagePathForMarkup);
    if (auto* label = qobject_cast<QLabel*>(shown)) {
      label->setText(html);
    } else if (tree != nullptr && item->treeWidget() == tree) {
      auto* label = new QLabel(html);
      label->setTextFormat(Qt::RichText);
      // The label lets mouse events through, so clicks still select and check the row.
      label->setAttribute(Qt::WA_TransparentForMouseEvents);
      tree->setItemWidget(item, column, label);
    }
  }
  // Cells a shorter row no longer has are emptied.
  for (int column = static_cast<int>(row.cells.size()); column < item->columnCount(); ++column) {
    item->setText(column, QString());
  }
  if (!row.icon.empty()) {
    ImageSpec spec = ParseImageSpec(Q(row.icon));
    // Row icons are drawn at 24x24.
    item->setIcon(0, QIcon(SkinImage(spec.file, QSize(24, 24))));
  } else {
    item->setIcon(0, QIcon());
  }
  // A height hint is set only for a positive height; otherwise the item keeps its current hint.
  if (row.height > 0) item->setSizeHint(0, QSize(-1, row.height));
  if (row.checkable) {
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    Qt::CheckState state = row.checked ? Qt::Checked : Qt::Unchecked;
    // The state is set only when there is none yet or it differs, so an item whose check the user
    // just clicked is not set again.
    if (item->data(0, Qt::CheckStateRole).isNull() || item->checkState(0) != state)
      item->setCheckState(0, state);
  } else {
    item->setFlags(item->flags() & ~Qt::ItemIsUserCheckable);
    // Clearing the check state role removes the check box from the item.
    item->setData(0, Qt::CheckStateRole, QVariant());
  }
  item->setHidden(!row.visible);
  item->setExpanded(row.expanded);
  // Group rows span every column.
  item->setFirstColumnSpanned(row.group);
  // Long names are elided in the middle; the whole name is in the tooltip.
  if (!row.cells.empty() && !HasMarkup(row.cells[0])) item->setToolTip(0, Q(row.cells[0]));
}

// A parent must be the index of a row placed earlier, since items_ holds only the items placed so
// far: a row at index 2 with parent 0 becomes a child of the first item, while one with parent 5
// becomes top-level.
void QtControl::Place(std::size_t index) {
  QTreeWidget* tree = Tree();
  const ui::ListRow& row = rows_[index];
  QTreeWidgetItem* item = MakeItem(row);
  if (row.parent >= 0 && static_cast<std::size_t>(row.parent) < items_.size()) {
    items_[static_cast<std::size_t>(row.parent)]->addChild(item);
  } else {
    tree->addTopLevelItem(item);
  }
  items_.push_back(item);
  // Applied after the item is in the tree, so markup labels can be set on it.
  ApplyRow(item, row);
}

void QtControl::Rebuild() {
  QTreeWidget* tree = Tree();
  if (tree == nullptr) return;
  // The selection is remembered by row index and restored to the new item at that index.
  int selected = SelectedRow();
  // Blocked so that clearing and restoring the current item send no "itemselect".
  QSignalBlocker block(tree);
  // The old items may be the ones whose event is being delivered right now: they leave the tree
  // at once and are deleted once that event has returned.
  QList<QTreeWidgetItem*> old = tree->invisibleRootItem()->takeChildren();
  // A zero-delay timer deletes them on a later pass of the event loop.
  if (!old.isEmpty()) QTimer::singleShot(0, [old] { qDeleteAll(old); });
  items_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) Place(i);
  if (selected >= 0 && selected < static_cast<int>(items_.size())) {
    tree->setCurrentItem(items_[static_cast<std::size_t>(selected)]);
  }
}

void QtControl::ClearRows() {
  rows_.clear();
  Rebuild();
}

int QtControl::AddRow(const ui::ListRow& row) {
  rows_.push_back(row);
  // Controls that are not trees only store the row.
  if (QTreeWidget* tree = Tree()) {
    QSignalBlocker block(tree);
    Place(rows_.size() - 1);
  }
  // The returned index is the row's place in rows_.
  return static_cast<int>(rows_.size()) - 1;
}

void QtControl::SetRow(int index, const ui::ListRow& row) {
  if (index < 0 || index >= RowCount()) return;
  std::size_t i = static_cast<std::size_t>(index);
  // A row with a new parent must move to another item, which only a full rebuild does.
  bool moved = rows_[i].parent != row.parent;
  rows_[i] = row;
  QTreeWidget* tree = Tree();
  // Without a tree or an item for the row, only the stored row changes.
  if (tree == nullptr || i >= items_.size()) return;
  if (moved) {
    Rebuild();
    return;
  }
  QSignalBlocker block(tree);
  ApplyRow(items_[i], row);
}

void QtControl::RemoveRow(int index) {
  if (index < 0 || index >= RowCount()) return;
  rows_.erase(rows_.begin() + index);
  // Children of the removed row become top-level and later parent indices shift down: removing row
  // 2 turns parent 2 into -1 and parent 4 into 3.
  for (ui::ListRow& row : rows_) {
    if (row.parent == index) row.parent = -1;
    if (row.parent > index) --row.parent;
  }
  Rebuild();
}

ui::ListRow QtControl::Row(int index) const {
  if (index < 0 || index >= RowCount()) return {};
  ui::ListRow row = rows_[static_cast<std::size_t>(index)];
  QTreeWidgetItem* item = items_[static_cast<std::size_t>(index)];
  // The check state comes from the item, where the user may have changed it; every other field is
  // as stored.
  if (row.checkable) row.checked = item->checkState(0) == Qt::Checked;
  return row;
}

// A null item or one not made by this control gives -1.
int QtControl::RowOfItem(QTreeWidgetItem* item) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i] == item) return static_cast<int>(i);
  }
  return -1;
}

int QtControl::SelectedRow() const {
  QTreeWidget* tree = Tree();
  return tree == nullptr ? -1 : RowOfItem(tree->currentItem());
}

void QtControl::SelectRow(int index) {
  QTreeWidget* tree = Tree();
  // Selecting the row already current does nothing.
  if (tree == nullptr || index == SelectedRow()) return;
  if (index < 0 || index >= RowCount()) {
    // An index out of range clears the selection without sending an event.
    QSignalBlocker block(tree);
    tree->setCurrentItem(nullptr);
    return;
  }
  tree->setCurrentItem(items_[static_cast<std::size_t>(index)]);  // "itemselect" follows
}

void QtControl::SetColumnHeaders(const std::vector<std::string>& headers) {
  QTreeWidget* tree = Tree();
  if (tree == nullptr) return;
  QStringList labels;
  for (const std::string& header : headers) labels << Q(header);
  tree->setHeaderLabels(labels);
}

void QtControl::StartTimer(int id, int milliseconds) {
  // operator[] adds a null entry for a new id, which is then filled. Timers are parented to the
  // window; each timeout sends a "timer" event with the control's name and the id.
  QTimer*& timer = timers_[id];
  if (timer == nullptr) {
    timer = new QTimer(window_);
    QObject::connect(timer, &QTimer::timeout, window_, [this, id] {
      window_->Send({"timer", name_, -1, id});
    });
  }
  // Starting a running timer restarts it with the new interval.
  timer->start(milliseconds);
}

void QtControl::StopTimer(int id) {
  auto it = timers_.find(id);
  // Unknown ids are ignored.
  if (it != timers_.end() && it->second != nullptr) it->second->stop();
}

// ---- Windows ----

QtWindow::QtWindow(QWidget* root, ui::IWindowHandler* handler) : root_(root), handler_(handler) {
  // Only objects present now are connected; widgets added later send no events.
  for (QObject* object : root->findChildren<QObject*>()) Connect(object);
  // A top-level window asks its logic before it closes.
  if (root->isWindow()) root->installEventFilter(this);
}

QtWindow::~QtWindow() = default;

void QtWindow::Connect(QObject* object) {
  QString name = object->objectName();
  // Unnamed objects and Qt's own "qt_" children are skipped.
  if (name.isEmpty() || name.startsWith("qt_")) return;
  std::string control = name.toStdString();
  if (auto* button = qobject_cast<QAbstractButton*>(object)) {
    // Checkable buttons report "selectchanged", all others "click"; clicked is not emitted by
    // setChecked, so the program's own changes send nothing.
    if (button->isCheckable()) {
      connect(button, &QAbstractButton::clicked, this, [this, control] {
        Send({"selectchanged", control, -1, 0});
      });
    } else {
      connect(button, &QAbstractButton::clicked, this, [this, control] {
        Send({"click", control, -1, 0});
      });
    }
    // The filter reports the pointer entering the button as "onhot".
    button->installEventFilter(this);
  } else if (auto* tree = qobject_cast<QTreeWidget*>(object)) {
    connect(tree, &QTreeWidget::currentItemChanged, this,
            [this, control, tree](QTreeWidgetItem* item) {
              if (item == nullptr) return;
              // A named node raises the event under its own name with row -1; other items raise it
              // under the tree's name with their row index.
              if (!item->whatsThis(0).isEmpty()) {
                Send({"itemselect", item->whatsThis(0).toStdString(), -1, 0});
                return;
              }
              auto* owner = static_cast<QtControl*>(Find(control));
              Send({"itemselect", control, owner->RowOfItem(item), 0});
              (void)tree;
            });
    // Header clicks are reported only for lists, whose sections are made clickable.
    if (tree->property("kind").toString() == "list") {
      connect(tree->header(), &QHeaderView::sectionClicked, this, [this, control](int column) {
        Send({"headerclick", control, column, 0});
      });
      tree->header()->setSectionsClickable(true);
    }
    connect(tree, &QTreeWidget::itemDoubleClicked, this, [this, control](QTreeWidgetItem* item) {
      auto* owner = static_cast<QtControl*>(Find(control));
      Send({"list_item_dbclick", control, owner->RowOfItem(item), 0});
    });
    // Qt emits this for any change to an item's data, not only its check; row updates made through
    // QtControl block it.
    connect(tree, &QTreeWidget::itemChanged, this, [this, control](QTreeWidgetItem* item) {
      if (!item->whatsThis(0).isEmpty()) {
        Send({"checkboxselectchanged", item->whatsThis(0).toStdString(), -1, 0});
        return;
      }
      auto* owner = static_cast<QtControl*>(Find(control));
      Send({"list_check_click", control, owner->RowOfItem(item), 0});
    });
  } else if (auto* spin = qobject_cast<QSpinBox*>(object)) {
    // Page changes made by the program are blocked in SetValue and SetRange.
    connect(spin, &QSpinBox::valueChanged, this, [this, control](int page) {
      Send({"updatepage", control, page, 0});
    });
  }
}

bool QtWindow::eventFilter(QObject* watched, QEvent* event) {
  // When the handler refuses, the close event is ignored and stops here; otherwise the window
  // closes.
  if (watched == root_ && event->type() == QEvent::Close) {
    if (handler_ != nullptr && !handler_->OnCloseRequest()) {
      event->ignore();
      return true;
    }
    return false;
  }
  // Enter events come from the watched buttons and from a top-level root, and are reported under
  // the object's name.
  if (event->type() == QEvent::Enter) Send({"onhot", watched->objectName().toStdString(), -1, 0});
  return QObject::eventFilter(watched, event);
}

// Controls are cached by name. A node's tree item is looked up again on each call because Rebuild
// replaces items; if the node is gone, null is returned.
ui::IControl* QtWindow::Find(const std::string& name) {
  auto it = controls_.find(name);
  QString qname = Q(name);
  if (it != controls_.end()) {
    if (!it->second->IsNode()) return it->second.get();
    QTreeWidget* owner = nullptr;
    QTreeWidgetItem* node = root_ == nullptr ? nullptr : FindNode(root_, qname, &owner);
    if (node == nullptr) return nullptr;
    it->second->SetTreeItem(node);
    return it->second.get();
  }
  if (root_ == nullptr) return nullptr;
  // The root is matched by name before its descendants; when no object has the name, a tree node
  // with that whatsThis gives a control on its owning tree.
  QObject* object = root_->objectName() == qname ? root_.data() : root_->findChild<QObject*>(qname);
  QTreeWidgetItem* node = nullptr;
  if (object == nullptr) {
    QTreeWidget* owner = nullptr;
    node = FindNode(root_, qname, &owner);
    if (node == nullptr) return nullptr;
    object = owner;
  }
  auto control = std::make_unique<QtControl>(this, object, name, node);
  ui::IControl* raw = control.get();
  // The window owns the control; the returned pointer lives as long as the window does.
  controls_[name] = std::move(control);
  return raw;
}

void QtWindow::SetTitle(const std::string& title) {
  if (root_ != nullptr) root_->window()->setWindowTitle(Q(title));
}

void QtWindow::Post(int message, int64_t value) {
  // Safe from any thread: the call runs on the thread this window lives in, the GUI thread.
  QMetaObject::invokeMethod(
      this, [this, message, value] { handler_->OnMessage(message, value); }, Qt::QueuedConnection);
}

void QtWindow::Close(int code) {
  // Inside RunModal the closer ends the dialog with the code; otherwise the top-level window is
  // closed, which passes through the close request in eventFilter.
  if (closer_)
    closer_(code);
  else if (root_ != nullptr)
    root_->window()->close();
}

void QtWindow::Resize(int width, int height) {
  if (root_ != nullptr) root_->window()->resize(width, height);
}

void QtWindow::Send(const ui::Event& event) {
  // Without a handler, events are dropped.
  if (handler_ != nullptr) handler_->OnEvent(event);
}

// ---- Host ----

namespace {
// Null for a null window or one that is not a QtWindow.
QWidget* RootOf(ui::IWindow* window) {
  auto* qt = dynamic_cast<QtWindow*>(window);
  return qt == nullptr ? nullptr : qt->Root();
}

// Escape and the window manager's close act as the window's own close button, so that a window
// with a worker asks before it stops instead of vanishing while the worker runs on.
class ModalDialog : public QDialog {
 public:
  using QDialog::QDialog;
  // Returns true when the window's logic took the close.
  std::function<bool()> close_button;  // true when the window handled it

  void reject() override {
    // Escape and the window manager's close both arrive here; when the logic handled them, the
    // dialog stays open until that logic closes it.
    if (close_button && close_button()) return;
    QDialog::reject();
  }
};

// Keeps the user's input from a window while one of its work windows is open, without making
// that window modal: a window blocked by a modal one never sees the window manager's close, and
// closing the main window during a scan is to ask whether to stop the scan.
class InputGuard : public QObject {
 public:
  InputGuard(QWidget* guarded, QWidget* front) : guarded_(guarded), front_(front) {
    // The filter sees events for the whole application, so it lasts only as long as the guard
    // object.
    qApp->installEventFilter(this);
  }
  ~InputGuard() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only input events are considered; painting, closing and the rest pass untouched.
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::Shortcut:
      case QEvent::ShortcutOverride:
      case QEvent::ContextMenu:
      case QEvent::TouchBegin:
        break;
      default:
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    // Only input meant for the guarded window is swallowed; a mouse press there also brings the
    // work window to the front.
    if (widget == nullptr || widget->window() != guarded_) return false;
    if (event->type() == QEvent::MouseButtonPress && front_ != nullptr) {
      front_->raise();
      front_->activateWindow();
    }
    return true;
  }

 private:
  QPointer<QWidget> guarded_;
  QPointer<QWidget> front_;
};
}  // namespace

int QtHost::RunModal(const std::string& layout, ui::IWindow* owner, int width, int height,
                     ui::IWindowHandler& handler, const std::function<void(ui::IWindow&)>& attach) {
  // Parented to the owner's root when there is one, otherwise top-level.
  ModalDialog dialog(RootOf(owner));
  dialog.setObjectName(Q(layout) + "Dialog");
  QWidget* content = LoadLayout(Q(layout), &dialog);
  // A layout that fails to load returns 2, the code used for a close.
  if (content == nullptr) return 2;
  auto* box = new QVBoxLayout(&dialog);
  box->setContentsMargins(6, 6, 6, 6);
  box->addWidget(content);
  // The window manager's title bar has the title and the close button: the layout's own header
  // would be a second one.
  if (auto* head = content->findChild<QWidget*>("BoxHead")) head->hide();
  dialog.resize(width, height);
  // The QtWindow lives on the stack and ends when this function returns; the closer and
  // close_button refer to it and to the dialog only until then.
  QtWindow window(content, &handler);
  window.SetCloser([&dialog](int code) { dialog.done(code); });
  dialog.close_button = [&window] {
    // Layouts without a "closebtn" close as a plain reject, which returns 0 and is then reported
    // as 2.
    if (window.Find("closebtn") == nullptr) return false;
    window.Send({"click", "closebtn", -1, 0});
    return true;
  };
  // attach runs before "windowinit", so its setup sees the first event.
  if (attach) attach(window);
  window.Send({"windowinit", "", -1, 0});
  // The title is read after "windowinit", so text set by the window's logic is used.
  if (ui::IControl* title = window.Find("title")) dialog.setWindowTitle(Q(title->Text()));
  int code = 0;
  QWidget* owner_window = RootOf(owner) == nullptr ? nullptr : RootOf(owner)->window();
  // Only work windows, whose layout names end in "ProcessWnd", opened over a window that is not a
  // dialog run without modality.
  if (owner_window != nullptr && qobject_cast<QDialog*>(owner_window) == nullptr &&
      Q(layout).endsWith("ProcessWnd")) {
    // A work window over the main window: the main window takes no input but still hears its
    // close button.
    InputGuard guard(owner_window, &dialog);
    QEventLoop loop;
    bool ended = false;
    // ended records a finish that happens during show, so the loop does not wait for a signal that
    // has already passed.
    QObject::connect(&dialog, &QDialog::finished, &loop, [&] {
      ended = true;
      loop.quit();
    });
    dialog.setWindowModality(Qt::NonModal);
    dialog.show();
    if (!ended) loop.exec(QEventLoop::DialogExec);
    code = dialog.result();
  } else {
    code = dialog.exec();
  }
  // A rejected dialog or done(0) both give 0, which is reported as 2.
  return code == 0 ? 2 : code;  // closed by the window manager: as the close button
}

std::string QtHost::ShowMenu(ui::IWindow& owner, const std::string& anchor,
                             const std::vector<ui::MenuItem>& items) {
  QWidget* root = RootOf(&owner);
  std::unique_ptr<QWidget> layout(LoadLayout("menu_assist"));
  QMenu menu(root);
  menu.setObjectName("menu_assist");
  for (const ui::MenuItem& item : items) {
    QString text = Q(item.text);
    // An item without text takes the text of the "menu_assist" layout's action of the same name.
    if (text.isEmpty() && layout) {
      if (auto* action = layout->findChild<QAction*>(Q(item.name))) text = action->text();
    }
    if (!item.children.empty()) {
      // Submenus are one level deep; their children's text comes only from the item itself.
      QMenu* sub = menu.addMenu(text);
      sub->menuAction()->setObjectName(Q(item.name));
      for (const ui::MenuItem& child : item.children) {
        QAction* action = sub->addAction(Q(child.text));
        action->setObjectName(Q(child.name));
        if (!child.image.empty()) {
          action->setIcon(QIcon(SkinImage(ParseImageSpec(Q(child.image)).file, QSize(16, 16))));
        }
      }
      continue;
    }
    QAction* action = menu.addAction(text);
    action->setObjectName(Q(item.name));
  }
  QWidget* at = root == nullptr ? nullptr : root->findChild<QWidget*>(Q(anchor));
  // The menu opens below the anchor's bottom-left corner, or at the cursor when the anchor is not
  // found.
  QPoint where = at != nullptr ? at->mapToGlobal(QPoint(0, at->height())) : QCursor::pos();
  QAction* chosen = menu.exec(where);
  // A cancelled menu gives an empty string; otherwise the chosen item's name.
  return chosen == nullptr ? std::string() : chosen->objectName().toStdString();
}

std::string QtHost::OpenFile(ui::IWindow& owner, const ui::FileDialog& dialog) {
  // Cancelling returns an empty path.
  QString path = QFileDialog::getOpenFileName(RootOf(&owner), Q(dialog.title), QString(),
                                              Q(dialog.filter_name));
  return path.toStdString();
}

std::string QtHost::SaveFile(ui::IWindow& owner, const ui::FileDialog& dialog) {
  QFileDialog picker(RootOf(&owner), Q(dialog.title));
  picker.setAcceptMode(QFileDialog::AcceptSave);
  picker.setNameFilter(Q(dialog.filter_name));
  picker.setDefaultSuffix(Q(dialog.default_extension));
  picker.selectFile(Q(dialog.proposed_name));
  // Cancelling or selecting nothing returns an empty path.
  if (picker.exec() != QDialog::Accepted || picker.selectedFiles().isEmpty()) return {};
  return picker.selectedFiles().first().toStdString();
}

void QtHost::OpenUrl(const std::string& url) { QDesktopServices::openUrl(QUrl(Q(url))); }

std::string QtHost::PickFolder(ui::IWindow& owner, const std::string& title) {
  // Queued folders are returned front first, without showing a dialog, until none are left.
  if (!scripted_folders.empty()) {
    std::string folder = scripted_folders.front();
    scripted_folders.erase(scripted_folders.begin());
    return folder;
  }
  return QFileDialog::getExistingDirectory(RootOf(&owner), Q(title), QString(),
                                           QFileDialog::ShowDirsOnly)
      .toStdString();
}

void QtHost::OpenFolder(const std::string& path) {
  // A set launcher is used in place of the desktop's file manager.
  if (folder_launcher) {
    folder_launcher(path);
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(Q(path)));
}

void QtHost::Sleep(int milliseconds) { QThread::msleep(static_cast<unsigned long>(milliseconds)); }

namespace {
// a, moved toward b by the fraction t.
QColor Mix(const QColor& a, const QColor& b, double t) {
  // Rounded to nearest, with no alpha: black toward white by 0.35 gives 255 * 0.35 + 0.5 = 89.75,
  // so 89.
  auto mix = [t](int x, int y) { return static_cast<int>(x + (y - x) * t + 0.5); };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}
}  // namespace

bool IsDarkPalette(const QPalette& palette) {
  // A palette is dark when its window is darker than its text, as with window lightness 45 and
  // text 230.
  return palette.color(QPalette::Window).lightness() <
         palette.color(QPalette::WindowText).lightness();
}

QString StyleSheet(const QPalette& palette, const QFont& font) {
  // Loading any layout runs the resource initialiser once; the widget is deleted at once.
  delete LoadLayout("menu_assist");  // makes sure the resources are there
  QFile file(":/style/keldrin.qss");
  if (!file.open(QIODevice::ReadOnly)) return QString();
  QString sheet = QString::fromUtf8(file.readAll());
  const bool dark = IsDarkPalette(palette);
  const QColor window = palette.color(QPalette::Window);
  const QColor base = palette.color(QPalette::Base);
  const QColor text = palette.color(QPalette::WindowText);
  const QColor accent(0x00, 0x89, 0xbe);
  const QColor warning(0xe0, 0xa0, 0x00);
  // A font sized in pixels has no point size, so 10 points are assumed; then pt(1.3) gives
  // "13.0pt".
  double points = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
  auto pt = [points](double factor) { return QString::number(points * factor, 'f', 1) + "pt"; };
  const std::pair<const char*, QString> values[] = {
      {"@window@", window.name()},
      {"@base@", base.name()},
      {"@alternate@", Mix(base, text, 0.03).name()},
      {"@text@", palette.color(QPalette::Text).name()},
      {"@button@", palette.color(QPalette::Button).name()},
      {"@button-text@", palette.color(QPalette::ButtonText).name()},
      {"@muted@", Mix(text, window, 0.35).name()},
      {"@disabled@", Mix(text, window, 0.6).name()},
      {"@border@", Mix(text, window, 0.84).name()},
      {"@control-border@", Mix(text, window, 0.7).name()},
      {"@header@", Mix(base, text, 0.05).name()},
      {"@tint@", Mix(base, accent, dark ? 0.18 : 0.08).name()},
      {"@selection@", Mix(base, accent, dark ? 0.45 : 0.18).name()},
      {"@accent-text@", (dark ? Mix(accent, text, 0.35) : accent).name()},
      {"@disabled-accent@", Mix(window, accent, 0.3).name()},
      {"@warning-back@", Mix(base, warning, dark ? 0.25 : 0.15).name()},
      // The handle stands out from its track in either palette.
      {"@track@", Mix(window, text, 0.04).name()},
      {"@handle@", Mix(window, text, 0.4).name()},
      {"@handle-hover@", Mix(window, text, 0.55).name()},
      {"@tick@", SkinImagePath("tick.png", QSize(32, 32))},
      {"@dash@", SkinImagePath("dash.png", QSize(32, 32))},
      {"@font-title@", pt(1.3)},
      {"@font-heading@", pt(1.2)},
  };
  // Each placeholder is replaced wherever it occurs; placeholders not listed stay in the sheet as
  // they are.
  for (const auto& [name, value] : values) sheet.replace(QLatin1String(name), value);
  return sheet;
}

QString StyleSheet() { return StyleSheet(QApplication::palette(), QApplication::font()); }

void FollowDesktopLook() {
  class Follower : public QObject {
   public:
    using QObject::QObject;

   protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (watched == qApp && (event->type() == QEvent::ApplicationPaletteChange ||
                              event->type() == QEvent::ApplicationFontChange)) {
        QString sheet = StyleSheet();
        // The sheet is set only when it differs from the one in force.
        if (sheet != qApp->styleSheet()) qApp->setStyleSheet(sheet);
      }
      return false;
    }
  };
  // The follower is owned by the application and returns false, so every event still reaches its
  // target.
  qApp->installEventFilter(new Follower(qApp));
}

void UseDarkPalette() {
  // The Fusion style draws its widgets from the palette set below.
  QApplication::setStyle("Fusion");
  QPalette dark;
  const QColor window(0x2b, 0x2e, 0x33), base(0x1f, 0x22, 0x26), text(0xe6, 0xe9, 0xed);
  dark.setColor(QPalette::Window, window);
  dark.setColor(QPalette::WindowText, text);
  dark.setColor(QPalette::Base, base);
  dark.setColor(QPalette::AlternateBase, window);
  dark.setColor(QPalette::ToolTipBase, base);
  dark.setColor(QPalette::ToolTipText, text);
  dark.setColor(QPalette::Text, text);
  dark.setColor(QPalette::Button, QColor(0x35, 0x39, 0x3f));
  dark.setColor(QPalette::ButtonText, text);
  dark.setColor(QPalette::BrightText, Qt::white);
  dark.setColor(QPalette::Link, QColor(0x4c, 0xb8, 0xe6));
  dark.setColor(QPalette::Highlight, QColor(0x00, 0x89, 0xbe));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x90, 0x98));
  dark.setColor(QPalette::Light, QColor(0x45, 0x4a, 0x51));
  dark.setColor(QPalette::Midlight, QColor(0x3a, 0x3e, 0x45));
  dark.setColor(QPalette::Mid, QColor(0x2f, 0x33, 0x38));
  dark.setColor(QPalette::Dark, QColor(0x18, 0x1a, 0x1d));
  dark.setColor(QPalette::Shadow, Qt::black);
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    // Disabled texts of all three roles share one grey.
    dark.setColor(QPalette::Disabled, role, QColor(0x7a, 0x80, 0x88));
  }
  QApplication::setPalette(dark);
}

}  // namespace keldrin::gui
