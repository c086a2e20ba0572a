/*
 * Shows a wizard's progress as a tree of groups and sub-steps above two links. The list steps_ is
 * the source: visibility and status change there, and the tree follows only when BuildStepTree
 * makes it anew or UpdateStepTree adjusts it entry by entry. Each entry carries its step's number,
 * which is how an update finds it again. A delegate wraps the captions to the tree's width. The
 * order of steps_ matters, since it sets the order of the entries and the numbering in the state
 * file.
 */
#include "StepPanel.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPainter>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QtMath>
#include <algorithm>

#include "Ini.h"
#include "Registry.h"
#include "WizardControls.h"

namespace wizard {

namespace {

// Counted in QString characters: MakeEntry keeps the first 259 of a longer string, before any
// wrapping.
constexpr int kMaxCaption = 259;
// Holds the step's number; the role after it holds the index of the picture shown, which
// UpdateStepTree compares with the step's status.
constexpr int kStepRole = Qt::UserRole;

// The top byte numbers the group and the next byte the sub-step: 0x02000000 is a group, 0x02010000
// a sub-step whose GroupOf is 0x02000000. The low 16 bits play no part in this test.
bool IsGroup(uint32_t id) { return (id & 0x00FF0000u) == 0 && (id & 0xFF000000u) != 0; }
uint32_t GroupOf(uint32_t id) { return id & 0xFF000000u; }
uint32_t StepOf(const QTreeWidgetItem* entry) { return entry->data(0, kStepRole).toUInt(); }

constexpr int kPad = 2;  // around a step's picture and caption
constexpr int kGap = 4;  // between the picture and the caption

// Lays a caption out in lines of the width: broken at word boundaries, and
// inside a word only where the word alone is wider than a line. The height.
int LayOutCaption(QTextLayout* layout, int width) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->beginLayout();
    qreal y = 0;
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout->endLayout();
    // Rounded up, so that a fractional height such as 30.4 gets 31 pixels and the last line is not
    // clipped.
    return qCeil(y);
}

// Draws each step as its picture and its whole caption, wrapped to the
// tree's width: a caption is never cut or shortened, its row grows instead.
class StepCaptionDelegate : public QStyledItemDelegate {
public:
    explicit StepCaptionDelegate(QTreeView* tree) : QStyledItemDelegate(tree), tree_(tree) {}

    // The height depends on the width, so the row's width is worked out from the viewport and the
    // depth. With a viewport of 159, an indentation of 20 and a 24-pixel picture, a sub-step has a
    // row of 139 and a caption width of 139 - 4 - 24 - 4 = 107. The row is at least 28 high, the
    // picture plus its padding.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        int depth = 0;
        for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) ++depth;
        const int row = std::max(1, tree_->viewport()->width() - depth * tree_->indentation());
        QTextLayout layout(opt.text, opt.font);
        const int text = LayOutCaption(&layout, CaptionWidth(row, opt.decorationSize));
        return {row, std::max(opt.decorationSize.height(), text) + 2 * kPad};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QRect r = opt.rect;
        const QSize picture = opt.decorationSize;
        opt.icon.paint(painter, QRect(r.left() + kPad, r.top() + kPad, picture.width(), picture.height()));
        QTextLayout layout(opt.text, opt.font);
        // The caption is laid out by the same functions as in sizeHint; if the two differed, the
        // lines would no longer fit the height reserved for the row.
        const int height = LayOutCaption(&layout, CaptionWidth(r.width(), picture));
        painter->save();
        painter->setPen(opt.palette.color(QPalette::Text));
        // A caption lower than the picture is centred on it: 16 pixels beside 24 start 4 lower. A
        // taller one starts level with the picture's top.
        const int top = r.top() + kPad + std::max(0, (picture.height() - height) / 2);
        layout.draw(painter, QPointF(r.left() + kPad + picture.width() + kGap, top));
        painter->restore();
    }

private:
    // Never below 1, so a very narrow tree still gives the layout a positive line width.
    static int CaptionWidth(int row, QSize picture) { return std::max(1, row - 2 * kPad - picture.width() - kGap); }

    QTreeView* tree_;
};

}  // namespace

bool BrowserInstalled() {
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Internet Explorer", KEY_READ) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    // With no buffer passed, only the type and size are asked for; the value's content does not
    // matter, and ERROR_MORE_DATA also proves that it exists.
    const LSTATUS rc = RegQueryValueExW(key.get(), L"Version", nullptr, &type, nullptr, &size);
    return rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA;
}

CStatusCtrl::CStatusCtrl(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    setRootIsDecorated(false);
    // This stops the user from folding groups; the code can still expand them through setExpanded.
    setItemsExpandable(false);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setIconSize(QSize(24, 24));
    // Captions wrap to the width instead of running past it.
    setItemDelegate(new StepCaptionDelegate(this));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUniformRowHeights(false);
    // The rows' heights follow the width their captions wrap to.
    connect(header(), &QHeaderView::sectionResized, this, [this] { doItemsLayout(); });
    // Who had the focus before it came here gets it back.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        // Moves into and out of the tree itself are left out, so previous_ keeps the last outside
        // holder. It becomes null when the focus leaves the application or that widget is
        // destroyed.
        if (now != this && old != this) previous_ = now;
    });
}

// Accepting without calling the base class keeps the tree from reacting and the event from
// travelling on to the parent.
void CStatusCtrl::mousePressEvent(QMouseEvent* event) { event->accept(); }
void CStatusCtrl::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void CStatusCtrl::keyPressEvent(QKeyEvent* event) { event->accept(); }

void CStatusCtrl::focusInEvent(QFocusEvent* event) {
    event->accept();
    // The focus policy does not stop a direct setFocus call, so focus that still arrives is passed
    // back. With no previous holder it stays here.
    if (previous_) previous_->setFocus(Qt::OtherFocusReason);
}

CNavationCtrl::CNavationCtrl(const StepPanelProfile& profile, QWidget* parent)
    : QWidget(parent),
      profile_(profile),
      tree_(new CStatusCtrl(this)),
      first_(new CStaticLink(this)),
      second_(new CStaticLink(this)),
      showLinks_(profile.showLinksWithBrowser ? BrowserInstalled() : profile.showLinks) {
    SetControlId(tree_, profile_.treeId);
    // No target is given yet, so until one is set Navigate starts with the string numbered like
    // the control.
    first_->SubclassLink(profile_.firstLinkId, nullptr);
    second_->SubclassLink(profile_.secondLinkId, nullptr);
    first_->SetPurpleOnNavigate(profile_.purpleOnNavigate);
    second_->SetPurpleOnNavigate(profile_.purpleOnNavigate);
    steps_ = profile_.defaultSteps;
    // The reset works on steps_, so it has to follow the copy of the default steps.
    ResetStepStates();

    // The panel's own look: its colour under the tree, the links and itself.
    QPalette p = tree_->palette();
    p.setColor(QPalette::Base, background_);
    p.setColor(QPalette::Text, text_);
    tree_->setPalette(p);
    setAutoFillBackground(false);
    first_->setText(LoadText(profile_.firstLinkText));
    second_->setText(LoadText(profile_.secondLinkText));
    resize(179, 440);
    tree_->setGeometry(10, 10, 159, 360);
    first_->setGeometry(10, 390, 159, 18);
    second_->setGeometry(10, 412, 159, 18);
    ShowLinks(showLinks_);

    const QPixmap strip = LoadBitmap(profile_.stepBitmap);
    // The strip holds pictures 24 pixels wide, of which at most four are taken: a width of 72
    // gives three. A bitmap that could not be loaded has width 0 and gives none.
    for (int i = 0; i * 24 < strip.width() && i < 4; ++i) {
        QPixmap image = strip.copy(i * 24, 0, 24, 24);
        // Black becomes transparent, so the panel's colour shows through around the picture.
        image.setMask(image.createMaskFromColor(Qt::black));
        images_.push_back(image);
    }
    // Comes last because entries take their pictures from images_ when they are made.
    BuildStepTree();
}

// The first step in the list becomes the current one, whatever its number. The tree is not
// touched; the caller refreshes it.
void CNavationCtrl::ResetStepStates() {
    for (size_t i = 0; i < steps_.size(); ++i) {
        steps_[i].bVisible = profile_.resetShowsOnlyFirstGroup ? steps_[i].nStepId == 0x01000000u : TRUE;
        steps_[i].nStatus = i == 0 ? kStepCurrent : kStepPending;
    }
}

QPixmap CNavationCtrl::StatusImage(int status) const {
    const size_t index = static_cast<size_t>(ImageOf(status));
    if (index < images_.size()) return images_[index];
    // With three pictures in the strip, status 3 falls back to the pending one; with fewer than
    // three, a missing picture comes back as a null pixmap.
    if (images_.size() > static_cast<size_t>(kStepPending)) return images_[kStepPending];
    return QPixmap();
}

// Statuses follow from comparing numbers, not places in the list. For 0x02010000, that step and
// its group 0x02000000 become current and visible, 0x01010000 completed and 0x02020000 pending.
// Completed and pending steps keep their visibility.
void CNavationCtrl::SetCurrentStep(uint32_t c) {
    const uint32_t g = GroupOf(c);
    for (_tagStateItem& s : steps_) {
        if (s.nStepId == c || s.nStepId == g) {
            s.nStatus = kStepCurrent;
            s.bVisible = TRUE;
        } else if (s.nStepId < c) {
            s.nStatus = kStepCompleted;
        } else {
            s.nStatus = kStepPending;
        }
    }
    UpdateStepTree();
}

// The first step with this caption wins; an unknown number leaves everything as it was.
void CNavationCtrl::SetCurrentStepByText(int textId) {
    for (const _tagStateItem& s : steps_)
        if (s.nTextId == textId) {
            SetCurrentStep(s.nStepId);
            return;
        }
}

// Only the first match changes. Passing FALSE for refresh lets a caller change several steps and
// update the tree once at the end.
void CNavationCtrl::ShowStepByText(int textId, BOOL show, BOOL refresh) {
    for (_tagStateItem& s : steps_)
        if (s.nTextId == textId) {
            s.bVisible = show ? TRUE : FALSE;
            break;
        }
    if (refresh) UpdateStepTree();
}

void CNavationCtrl::ShowStep(uint32_t stepId, BOOL show, BOOL refresh) {
    const int i = FindStepIndex(stepId);
    if (i >= 0) steps_[static_cast<size_t>(i)].bVisible = show ? TRUE : FALSE;
    if (refresh) UpdateStepTree();
}

// Both ends are included: 0x01000000 to 0x01FFFFFF covers group 1 with all its sub-steps.
void CNavationCtrl::ShowStepRange(uint32_t first, uint32_t last, BOOL show, BOOL refresh) {
    for (_tagStateItem& s : steps_)
        if (s.nStepId >= first && s.nStepId <= last) s.bVisible = show ? TRUE : FALSE;
    if (refresh) UpdateStepTree();
}

int CNavationCtrl::FindStepIndex(uint32_t stepId) const {
    for (size_t i = 0; i < steps_.size(); ++i)
        if (steps_[i].nStepId == stepId) return static_cast<int>(i);
    return -1;
}

void CNavationCtrl::SetLook(QTreeWidgetItem* entry, const _tagStateItem& step, const QPixmap& image) {
    entry->setIcon(0, QIcon(image));
    // Must be stored along with the icon, or UpdateStepTree would judge the entry by an outdated
    // picture.
    entry->setData(0, Qt::UserRole + 1, ImageOf(step.nStatus));
    QFont f = entry->font(0);
    f.setBold(ImageOf(step.nStatus) == kStepCurrent);
    entry->setFont(0, f);
}

// The entry belongs to no tree yet; the caller must insert it, and the tree then owns it.
QTreeWidgetItem* CNavationCtrl::MakeEntry(const _tagStateItem& step) const {
    auto* entry = new QTreeWidgetItem;
    entry->setText(0, LoadText(static_cast<UINT>(step.nTextId)).left(kMaxCaption));
    entry->setData(0, kStepRole, step.nStepId);
    SetLook(entry, step, StatusImage(step.nStatus));
    if (IsGroup(step.nStepId)) entry->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    return entry;
}

void CNavationCtrl::BuildStepTree() {
    // Deletes all entries, so pointers to them from before this call are no longer valid.
    tree_->clear();
    for (const _tagStateItem& g : steps_) {
        if (!g.bVisible || !IsGroup(g.nStepId)) continue;
        QTreeWidgetItem* entry = MakeEntry(g);
        tree_->addTopLevelItem(entry);
        for (const _tagStateItem& s : steps_)
            if (s.bVisible && GroupOf(s.nStepId) == g.nStepId && s.nStepId != g.nStepId) entry->addChild(MakeEntry(s));
        // Expanding works only on an entry that is already in the tree, hence after the insertion.
        entry->setExpanded(true);
    }
}

// Takes an index into steps_ but searches the tree by step number, through the groups and their
// children. Null means an index out of range or a step that has no entry.
QTreeWidgetItem* CNavationCtrl::FindStepTreeItem(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= steps_.size()) return nullptr;
    const uint32_t id = steps_[static_cast<size_t>(index)].nStepId;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* root = tree_->topLevelItem(i);
        if (StepOf(root) == id) return root;
        for (int j = 0; j < root->childCount(); ++j)
            if (StepOf(root->child(j)) == id) return root->child(j);
    }
    return nullptr;
}

// Brings the tree in line with steps_ in one pass, keeping entries that still fit. A group has to
// stand before its sub-steps in the list: when it is shown again, its entry must exist by the time
// the loop reaches them.
void CNavationCtrl::UpdateStepTree() {
    for (size_t i = 0; i < steps_.size(); ++i) {
        const _tagStateItem& step = steps_[i];
        QTreeWidgetItem* e = FindStepTreeItem(static_cast<int>(i));
        if (step.bVisible && e) {
            if (e->data(0, Qt::UserRole + 1).toInt() != ImageOf(step.nStatus))
                SetLook(e, step, StatusImage(step.nStatus));
        } else if (step.bVisible && IsGroup(step.nStepId)) {
            // After the entry of the nearest earlier visible group.
            int at = 0;
            // Counts down from i - 1 to 0 without the unsigned index wrapping into the body; for i
            // = 0 the loop does not run and the entry goes first.
            for (size_t k = i; k-- > 0;) {
                QTreeWidgetItem* before = steps_[k].bVisible ? FindStepTreeItem(static_cast<int>(k)) : nullptr;
                if (before && !before->parent()) {
                    at = tree_->indexOfTopLevelItem(before) + 1;
                    break;
                }
            }
            QTreeWidgetItem* entry = MakeEntry(step);
            tree_->insertTopLevelItem(at, entry);
            entry->setExpanded(true);
        } else if (step.bVisible) {
            const uint32_t group = GroupOf(step.nStepId);
            const int groupIndex = FindStepIndex(group);
            QTreeWidgetItem* parent = groupIndex >= 0 ? FindStepTreeItem(groupIndex) : nullptr;
            // A sub-step of a hidden group stays out of the tree, as a build
            // of the tree leaves it.
            if (groupIndex >= 0 && !parent) continue;
            int at = 0;
            for (size_t k = i; k-- > 0;) {
                const uint32_t id = steps_[k].nStepId;
                // Only visible steps numbered between the group and this step can stand before it:
                // for 0x01030000 that may be 0x01010000, but not the group 0x01000000 itself.
                if (!steps_[k].bVisible || id <= group || id >= step.nStepId) continue;
                QTreeWidgetItem* before = FindStepTreeItem(static_cast<int>(k));
                if (before && before->parent() == parent) {
                    at = (parent ? parent->indexOfChild(before) : tree_->indexOfTopLevelItem(before)) + 1;
                    break;
                }
            }
            QTreeWidgetItem* entry = MakeEntry(step);
            if (parent) {
                parent->insertChild(at, entry);
                parent->setExpanded(true);
            } else {
                tree_->insertTopLevelItem(at, entry);
            }
        } else if (e) {
            // The destructor takes the entry out of the tree and deletes its children too.
            // Sub-steps of a group hidden this way are looked up afresh on their turn, so no stale
            // pointer is used.
            delete e;
        }
    }
}

void CNavationCtrl::LoadStepState(const std::wstring& path) {
    // A Number of 0, also the default, or a negative one leaves all steps unchanged. Otherwise
    // Number=5 with three steps reads Item0 to Item2, and an item missing among them counts as 0
    // and hides its step. The tree needs an UpdateStepTree afterwards.
    const int number = static_cast<int>(plat::GetPrivateProfileInt(L"Status", L"Number", 0, path));
    // Keys beyond the panel's steps change nothing: they are not read at all,
    // so a huge Number costs nothing.
    const int count = std::min(number, static_cast<int>(steps_.size()));
    for (int i = 0; i < count; ++i) {
        const int value =
            static_cast<int>(plat::GetPrivateProfileInt(L"Status", L"Item" + std::to_wstring(i), 0, path));
        steps_[static_cast<size_t>(i)].bVisible = value != 0 ? TRUE : FALSE;
    }
}

void CNavationCtrl::SaveStepState(const std::wstring& path) const {
    // Items are numbered by place in steps_, not by step number, so a file fits only a list in the
    // same order. Statuses are not saved.
    std::vector<std::wstring> lines{L"Number=" + std::to_wstring(steps_.size())};
    for (size_t i = 0; i < steps_.size(); ++i)
        lines.push_back(L"Item" + std::to_wstring(i) + L"=" + (steps_[i].bVisible ? L"1" : L"0"));
    (void)plat::WritePrivateProfileSection(L"Status", lines, path);
}

void CNavationCtrl::SetFirstLinkTarget(const std::wstring& target) { first_->SetTarget(target); }
void CNavationCtrl::SetSecondLinkTarget(const std::wstring& target) { second_->SetTarget(target); }

void CNavationCtrl::ShowLinks(BOOL show) {
    showLinks_ = show != FALSE;
    // The first link needs both the profile's flag and showLinks_; the second follows showLinks_
    // alone.
    first_->setVisible(profile_.firstLinkFollowsFlag && showLinks_);
    second_->setVisible(showLinks_);
}

void CNavationCtrl::RepositionControls() {
    // Moves both links so that 8 pixels stay free below the second, keeping the distance between
    // them. At height 440 the second link's bottom is 412 + 18 - 1 = 429, so the shift is 432 -
    // 429 - 1 = 2. A repeated call at the same height shifts by 0.
    const int shift = (height() - 8) - second_->geometry().bottom() - 1;
    first_->move(first_->x(), first_->y() + shift);
    second_->move(second_->x(), second_->y() + shift);
    QRect t = tree_->geometry();
    // The tree takes up the height that is left, so the links must have moved first.
    t.setBottom(first_->y() - 2);
    tree_->setGeometry(t);
}

void CNavationCtrl::resizeEvent(QResizeEvent*) { RepositionControls(); }

void CNavationCtrl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), background_);
}

}  // namespace wizard
