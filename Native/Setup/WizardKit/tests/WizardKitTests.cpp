// The wizard kit on Qt's offscreen platform, with the installer's resource
// library as the current module: the sheet's layout, the step and message
// panels, the links and the licence control, driven by control number.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "DataRoot.h"
#include "Files.h"
#include "Ini.h"
#include "LicenseText.h"
#include "MessagePanel.h"
#include "Registry.h"
#include "ResourceModule.h"
#include "SetupSheet.h"
#include "ShellOpen.h"
#include "StaticLink.h"
#include "StepPanel.h"
#include "TestSupport.h"
#include "Text.h"
#include "WizardControls.h"

namespace {

using namespace wizard;

// The installer's resource library, current while the tests run.
class Kit : public ::testing::Test {
protected:
    // Runs once before the first test of a suite, and again for LicenseTest, which inherits it.
    // The application object comes first because Qt widgets and pixmaps cannot be made without
    // one; when no display can be opened, the failed assertion prints the reason. The module is
    // then made current, since captions and pictures are looked up there.
    static void SetUpTestSuite() {
        std::wstring why;
        ASSERT_TRUE(EnsureApplication(&why)) << plat::ToUtf8(why);
        const std::wstring path = plat::FromUtf8(std::string(NOX_BUILD_BIN) + "/1033/libSuiteInstallerRes.so");
        ASSERT_EQ(0u, plat::ResourceModule::Load(path, &module_));
        plat::SetCurrentResourceModule(module_.get());
    }
    static void TearDownTestSuite() {
        // The current pointer is cleared before the module is freed, so that no later lookup can
        // reach a library already gone.
        plat::SetCurrentResourceModule(nullptr);
        module_.reset();
    }
    void SetUp() override {
        recorder_ = plat::DataRoot() + "/" + plat::kShellRecorderFile;
        // Emptied before each test, because some tests compare the whole record: a line left by an
        // earlier one would make them fail.
        std::ofstream(recorder_, std::ios::trunc).flush();
    }
    void TearDown() override { std::filesystem::remove(recorder_); }
    std::string Recorded() const {
        // Reads the file to its end, line breaks included, which is why the expected records end
        // in "\n".
        std::ifstream in(recorder_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A picture of the widget, saved for a look and checked not to be blank.
    static QImage Picture(QWidget* widget, const std::string& name) {
        // grab() renders the widget into a pixmap even when it is not on the screen, so panels
        // that were never shown can be pictured too.
        const QImage image = widget->grab().toImage();
        const std::string folder = nox_test::TestDataRoot() + "/pictures";
        std::filesystem::create_directories(folder);
        image.save(QString::fromStdString(folder + "/" + name + ".png"));
        return image;
    }
    // Counts the distinct colours on every second pixel of every second row. A picture of one flat
    // colour gives 1, so the tests ask for a few more than that; thin details may be missed, which
    // makes the count a lower bound.
    static int Colours(const QImage& image) {
        std::set<QRgb> seen;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2) seen.insert(image.pixel(x, y));
        return static_cast<int>(seen.size());
    }

    // Static because the suite's set-up and tear-down are static: one loaded library serves all
    // tests of a suite.
    static std::unique_ptr<plat::ResourceModule> module_;
    std::string recorder_;
};
std::unique_ptr<plat::ResourceModule> Kit::module_;

class PlainPage : public CSetupPage {
public:
    // The step number names the text that becomes the caption of the page's step. The flags are
    // or-ed in, so those set by the base class stay.
    PlainPage(int step, DWORD flags = 0) : CSetupPage(100) {
        m_nStepTextId = step;
        m_dwFlags |= flags;
    }
    int activations = 0;
    bool OnSetActive() override {
        ++activations;
        return CSetupPage::OnSetActive();
    }
};

// A sheet with one plain page per entry of flags. The pages take the step texts 301, 302, 303 and
// so on, in order, and are added before the test itself calls Create. The pages vector keeps plain
// pointers for the checks.
struct Sheet {
    explicit Sheet(const SheetProfile& profile, std::vector<DWORD> flags = {0, 0, 0}) : sheet(profile, L"Kit") {
        int step = 301;
        for (DWORD f : flags) {
            pages.push_back(new PlainPage(step++, f));
            sheet.AddPage(pages.back());
        }
    }
    CNavigatePropertySheet sheet;
    std::vector<PlainPage*> pages;
};

QRect Geometry(QWidget* root, int id) {
    QWidget* w = FindControl(root, id);
    // A missing control gives an empty rectangle, so the comparison that follows fails with a
    // message instead of the test crashing on null. Otherwise the position is relative to the
    // control's parent.
    return w ? w->geometry() : QRect();
}

// Checks the layout for both profiles by the same sums, so that a change of the panel's width must
// move the sheet, the page and the buttons together.
TEST_F(Kit, TheSheetWidensByItsPanelAndPlacesThePages) {
    struct Case {
        const char* name = "";
        SheetProfile profile;
        int width = 0;
    } cases[] = {{"installer", SuiteInstallerProfile(), 179}, {"shell", SetupShellProfile(), 210}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sheet s(c.profile);
        ASSERT_TRUE(s.sheet.Create());
        // 497 is the width without the panel: 497 + 179 = 676 for the installer and 497 + 210 =
        // 707 for the shell.
        EXPECT_EQ(497 + c.width, s.sheet.width());
        const QRect page = s.sheet.GetPageRect();
        // With a margin of 14 on both sides the installer's page runs from 193 to 662 and the
        // shell's from 224 to 693: both are 469 wide, so the panel takes nothing from the page.
        EXPECT_EQ(c.width + 14, page.x());
        // Written as x plus width because QRect::right() is one less than the edge meant here.
        EXPECT_EQ(s.sheet.width() - 14, page.x() + page.width());
        const QRect top = Geometry(&s.sheet, kIdTopDivider);
        const QRect bottom = Geometry(&s.sheet, kIdBottomDivider);
        EXPECT_EQ(top.y() + top.height() + 28, page.y());
        EXPECT_EQ(bottom.y() - 14, page.y() + page.height());
        EXPECT_EQ(s.sheet.width(), top.width());
        EXPECT_EQ(page, s.pages[0]->geometry());
        // Back's right side is as far from Next as Cancel is on the other side.
        const QRect back = Geometry(&s.sheet, kIdBack), next = Geometry(&s.sheet, kIdNext),
                    cancel = Geometry(&s.sheet, kIdCancel);
        EXPECT_EQ(cancel.x() - (next.x() + next.width()), next.x() - (back.x() + back.width()));
        // The buttons stay right of the panel's column, even though Back was moved to even out the
        // gaps.
        EXPECT_GE(back.x(), c.width);
        // The step panel fills the left from the top divider to the bottom one.
        CNavationCtrl* nav = s.sheet.Navigation();
        EXPECT_EQ(QRect(0, top.y() + top.height(), c.width, bottom.y() - top.y() - top.height()), nav->geometry());
        EXPECT_FALSE(s.sheet.MessagePanelShown());
        EXPECT_FALSE(s.sheet.MessagePanel()->isVisible());
        // No close box, no system menu, no help button.
        const Qt::WindowFlags f = s.sheet.windowFlags();
        EXPECT_FALSE(f & Qt::WindowCloseButtonHint);
        EXPECT_FALSE(f & Qt::WindowSystemMenuHint);
        EXPECT_FALSE(f & Qt::WindowContextHelpButtonHint);
        // Its size snaps back.
        s.sheet.show();
        const QSize size = s.sheet.size();
        s.sheet.resize(300, 200);
        // The size is compared after the pending events have run, so a correction made in answer
        // to the resize counts as well.
        QApplication::processEvents();
        EXPECT_EQ(size, s.sheet.size());
    }
}

// The middle page carries PSP_HIDEHEADER, so two presses of Next go into the full-area layout and
// out of it again.
TEST_F(Kit, AHideHeaderPageTakesTheFullAreaAndTheNextBringsThePanelBack) {
    Sheet s(SuiteInstallerProfile(), {0, PSP_HIDEHEADER, 0});
    ASSERT_TRUE(s.sheet.Create());
    // Needed for the checks below: isVisible() is false for every child of a window that is not
    // shown.
    s.sheet.show();
    s.sheet.PressButton(PSBTN_NEXT);
    EXPECT_EQ(1, s.sheet.GetActiveIndex());
    const QRect bottom = Geometry(&s.sheet, kIdBottomDivider);
    // The page covers the panel's column too and reaches down to the bottom divider, so the
    // buttons stay free.
    EXPECT_EQ(QRect(0, 0, s.sheet.width(), bottom.y()), s.pages[1]->geometry());
    EXPECT_FALSE(s.sheet.Navigation()->isVisible());
    s.sheet.PressButton(PSBTN_NEXT);
    EXPECT_TRUE(s.sheet.Navigation()->isVisible());
    // The panel must return at its full width, and the third page must lie in the normal page area
    // again; leftovers of the full-area layout would show here.
    EXPECT_EQ(179, s.sheet.Navigation()->width());
    EXPECT_EQ(s.sheet.GetPageRect(), s.pages[2]->geometry());
}

TEST_F(Kit, ActivatingAPageMarksTheStepsBefore) {
    Sheet s(SuiteInstallerProfile());
    ASSERT_TRUE(s.sheet.Create());
    s.sheet.show();
    // One press from the first page makes the second current, which leaves one step of each kind:
    // done, current and still to come.
    s.sheet.PressButton(PSBTN_NEXT);
    CStatusCtrl* tree = s.sheet.Navigation()->Tree();
    ASSERT_EQ(3, tree->topLevelItemCount());
    const int images[] = {kStepCompleted, kStepCurrent, kStepPending};
    for (int i = 0; i < 3; ++i) {
        QTreeWidgetItem* e = tree->topLevelItem(i);
        // A tree item keeps its step number under Qt::UserRole and its status picture under the
        // role after it.
        EXPECT_EQ(images[i], e->data(0, Qt::UserRole + 1).toInt()) << i;
        EXPECT_EQ(i == 1, e->font(0).bold()) << i;
    }
    // The second page was made with step text 302, so this also proves that the caption was read
    // from the loaded library.
    EXPECT_EQ(QStringLiteral("Installation"), tree->topLevelItem(1)->text(0));
    // Check mark, arrow and empty picture differ.
    CNavationCtrl* nav = s.sheet.Navigation();
    EXPECT_NE(nav->StatusImage(0).toImage(), nav->StatusImage(1).toImage());
    EXPECT_NE(nav->StatusImage(1).toImage(), nav->StatusImage(2).toImage());
    // An index past the known statuses, such as 7, gives the same empty picture as 2.
    EXPECT_EQ(nav->StatusImage(2).toImage(), nav->StatusImage(7).toImage());
    EXPECT_GT(Colours(Picture(nav, "step-panel")), 3);
    EXPECT_GT(Colours(Picture(&s.sheet, "sheet")), 5);
}

// The step panel only displays progress: neither mouse, keyboard nor focus may move the user to
// another step.
TEST_F(Kit, TheTreeTakesNoInput) {
    Sheet s(SuiteInstallerProfile());
    ASSERT_TRUE(s.sheet.Create());
    s.sheet.show();
    QWidget* next = FindControl(&s.sheet, kIdNext);
    next->setFocus();
    CStatusCtrl* tree = s.sheet.Navigation()->Tree();
    // The click is sent to the viewport, since that is the widget in which an item view receives
    // its mouse events.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(tree->topLevelItem(2)).center());
    QTest::keyClick(tree, Qt::Key_Down);
    // Passes when there is no current item or when the current one is not selected; a current item
    // by itself is allowed, a visible selection is not.
    EXPECT_EQ(nullptr,
              tree->currentItem() ? (tree->currentItem()->isSelected() ? tree->currentItem() : nullptr) : nullptr);
    tree->setFocus();
    // Even an explicit setFocus must be refused, or the keyboard could get stuck in the panel.
    EXPECT_FALSE(tree->hasFocus());
}

TEST_F(Kit, StepStatusesFollowTheCurrentStep) {
    StepPanelProfile p;
    // In a step number the top byte is the group and the next byte the sub-step: 0x02010000 is
    // sub-step 1 of group 2. The third field is the visibility, and the step that will become
    // current starts hidden.
    p.defaultSteps = {{301, 0x01000000u, 1, 0}, {302, 0x01010000u, 1, 0}, {303, 0x02000000u, 1, 0},
                      {301, 0x02010000u, 0, 0}, {302, 0x02020000u, 1, 0}, {303, 0x03000000u, 1, 0}};
    CNavationCtrl nav(p);
    nav.SetCurrentStep(0x02010000u);
    // Steps before the current one are done (0) and those after it pending (2). The group entry
    // 0x02000000 counts as current (1) together with its sub-step, so two entries carry 1.
    const int statuses[] = {0, 0, 1, 1, 2, 2};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(statuses[i], nav.GetSteps()[i].nStatus) << i;
    // Making a step current also makes it visible, although it started with 0.
    EXPECT_TRUE(nav.GetSteps()[3].bVisible);
    // Group 2 holds both its sub-steps, the current one first and bold.
    QTreeWidgetItem* group = nav.Tree()->topLevelItem(1);
    ASSERT_EQ(2, group->childCount());
    // The group of the current sub-step is bold too, so both levels show where the user is.
    EXPECT_TRUE(group->font(0).bold());
    EXPECT_EQ(0x02010000u, group->child(0)->data(0, Qt::UserRole).toUInt());
    EXPECT_TRUE(group->child(0)->font(0).bold());
    EXPECT_FALSE(group->child(1)->font(0).bold());
}

// Dark pixels on the panel's colour: the ink of text.
bool Ink(QRgb p) { return std::abs(qRed(p) - 191) + std::abs(qGreen(p) - 208) + std::abs(qBlue(p) - 215) > 150; }

// The ink pixels of an area of a picture, and the rightmost column that holds any.
struct InkCount {
    int pixels = 0;
    // -1 means no ink was found; any real column is larger, so the first hit replaces it.
    int right = -1;
    int bottom = -1;
};
InkCount CountInk(const QImage& image, const QRect& area) {
    // The bounds are inclusive, as QRect::right() and bottom() name the last column and row
    // inside. The area must lie within the image, since reading a pixel outside it is not valid.
    InkCount c;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (Ink(image.pixel(x, y))) {
                ++c.pixels;
                c.right = std::max(c.right, x);
                c.bottom = std::max(c.bottom, y);
            }
    return c;
}

// A caption drawn alone, in one line on a wide picture of the panel's colour.
int InkAlone(const QString& text, const QFont& font) {
    // Wide enough that a long caption still fits on one line; text running off the picture would
    // lower the count that the panel is measured against.
    QImage image(2000, 200, QImage::Format_RGB32);
    // The same colour that Ink measures from. The fill itself scores 0 and black text 191 + 208 +
    // 215 = 614, far above the limit of 150, while the faintest edges of smoothed letters drop out
    // in both pictures alike.
    image.fill(QColor(191, 208, 215));
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(20, 100, text);
    // The painter is ended before the pixels are read, so all drawing is finished.
    painter.end();
    return CountInk(image, image.rect()).pixels;
}

// Every caption of the panel shows whole: the ink of its row beside the
// picture is the ink of the caption drawn alone, and none of it touches the
// tree's right edge or its row's bottom. Captions longer than a line wrap.
TEST_F(Kit, StepCaptionsShowWholeOrWrapped) {
    struct Case {
        const char* name;
        StepPanelProfile profile;
    } cases[] = {{"installer", SuiteInstallerProfile().steps}, {"long captions", SuiteInstallerProfile().steps}};
    // The longest texts of the library as step captions, one of them current.
    cases[1].profile.defaultSteps = {
        {359, 0x01000000u, TRUE, 1}, {315, 0x02000000u, TRUE, 2}, {302, 0x03000000u, TRUE, 2}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNavationCtrl nav(c.profile);
        nav.show();
        // Lets the layout settle first: row heights depend on the width the panel gets, and the
        // wrapped rows must be final before the picture is taken.
        QApplication::processEvents();
        CStatusCtrl* tree = nav.Tree();
        const QImage picture = Picture(tree->viewport(), std::string("step-captions-") + c.name);
        const int tops = tree->topLevelItemCount();
        ASSERT_EQ(3, tops);
        for (int i = 0; i < tops; ++i) {
            QTreeWidgetItem* item = tree->topLevelItem(i);
            const QString text = item->text(0);
            SCOPED_TRACE(text.toStdString());
            ASSERT_FALSE(text.isEmpty());
            const QRect row = tree->visualItemRect(item);
            // Guards the pixel reads below as well: a row that reached out of the picture would be
            // read outside the image.
            ASSERT_TRUE(picture.rect().contains(row)) << "every row in sight";
            // Beside the picture of the step (its icon and a few pixels).
            const QRect caption(row.left() + tree->iconSize().width() + 4, row.top(),
                                row.width() - tree->iconSize().width() - 4, row.height());
            const InkCount drawn = CountInk(picture, caption);
            // The item's font states only what differs, such as bold; resolve fills in the rest
            // from the tree's font, so the lone caption is drawn in the same face and size.
            const int alone = InkAlone(text, item->font(0).resolve(tree->font()));
            // Wrapping moves letters by parts of a pixel, so the counts may differ a little. For
            // 1000 pixels alone, the row must hold between 951 and 1049: fewer means that letters
            // were cut off, more that something else was drawn over them.
            EXPECT_GT(drawn.pixels, alone * 95 / 100) << "drawn " << drawn.pixels << ", alone " << alone;
            EXPECT_LT(drawn.pixels, alone * 105 / 100) << "drawn " << drawn.pixels << ", alone " << alone;
            // Ink in the very last column would mean that a letter was probably cut at the edge.
            // The next check does the same for the last line of the row.
            EXPECT_LT(drawn.right, tree->viewport()->width() - 1);
            EXPECT_LT(drawn.bottom, row.bottom());
            // A caption wider than its room takes more than one line.
            const QFontMetrics metrics(item->font(0).resolve(tree->font()));
            if (metrics.horizontalAdvance(text) > caption.width()) {
                // Two line heights are the least a wrapped caption needs; a row of one line would
                // hide its second part.
                EXPECT_GE(row.height(), 2 * metrics.height()) << "wrapped";
            }
        }
    }
}

TEST_F(Kit, ShowStepRemovesAndRestoresInOrder) {
    StepPanelProfile p = SuiteInstallerProfile().steps;
    // Placed right after its group 0x02000000, so the list stays in ascending order of step
    // numbers and the group has one child to lose and regain.
    p.defaultSteps.insert(p.defaultSteps.begin() + 2, {302, 0x02010000u, 1, 2});
    CNavationCtrl nav(p);
    auto roots = [&] {
        // Reads the top level of the tree anew at each call, so every check sees the state after
        // the latest change.
        std::vector<uint32_t> ids;
        for (int i = 0; i < nav.Tree()->topLevelItemCount(); ++i)
            ids.push_back(nav.Tree()->topLevelItem(i)->data(0, Qt::UserRole).toUInt());
        return ids;
    };
    nav.ShowStep(0x02000000u, FALSE, TRUE);
    EXPECT_EQ((std::vector<uint32_t>{0x01000000u, 0x03000000u}), roots());
    // The group must come back between its neighbours rather than at the end, and bring its child
    // along.
    nav.ShowStep(0x02000000u, TRUE, TRUE);
    EXPECT_EQ((std::vector<uint32_t>{0x01000000u, 0x02000000u, 0x03000000u}), roots());
    EXPECT_EQ(1, nav.Tree()->topLevelItem(1)->childCount());
    // Both ends belong to the range, and 0x02FF0000 is the highest sub-step number of group 2, so
    // the group goes with everything in it.
    nav.ShowStepRange(0x02000000u, 0x02FF0000u, FALSE, TRUE);
    EXPECT_EQ((std::vector<uint32_t>{0x01000000u, 0x03000000u}), roots());
    // Entry 2 is the inserted sub-step: hiding it must reach the stored list as well as the tree.
    EXPECT_FALSE(nav.GetSteps()[2].bVisible);
    nav.ShowStepRange(0x02000000u, 0x02FF0000u, TRUE, TRUE);
    EXPECT_EQ((std::vector<uint32_t>{0x01000000u, 0x02000000u, 0x03000000u}), roots());
    EXPECT_EQ(1, nav.Tree()->topLevelItem(1)->childCount());
    // Nothing matches: nothing changes.
    nav.ShowStepByText(999, FALSE, TRUE);
    EXPECT_EQ(3u, roots().size());
}

TEST_F(Kit, AStepStateFileOfThreeStepsSetsTwo) {
    const std::string folder = nox_test::MakeTempFolder("steps");
    const std::wstring file = plat::FromUtf8(folder + "/state.ini");
    CNavationCtrl three(SuiteInstallerProfile().steps);
    three.GetSteps()[0].bVisible = FALSE;
    three.SaveStepState(file);
    // The default 9 is neither 0 nor 1, so a key that was not written cannot pass for a saved
    // value.
    EXPECT_EQ(0u, plat::GetPrivateProfileInt(L"Status", L"Item0", 9, file));
    EXPECT_EQ(1u, plat::GetPrivateProfileInt(L"Status", L"Item2", 9, file));
    StepPanelProfile p = SuiteInstallerProfile().steps;
    // Leaves two steps against the three in the file. The surplus entry must be ignored, neither
    // adding a step nor writing past the list.
    p.defaultSteps.pop_back();
    CNavationCtrl two(p);
    two.LoadStepState(file);
    ASSERT_EQ(2u, two.GetSteps().size());
    EXPECT_FALSE(two.GetSteps()[0].bVisible);
    EXPECT_TRUE(two.GetSteps()[1].bVisible);
    // A huge Number reads as many keys as there are steps, no more.
    std::ofstream(folder + "/huge.ini") << "[Status]\nNumber=2147483647\nItem0=0\nItem1=0\n";
    two.LoadStepState(plat::FromUtf8(folder + "/huge.ini"));
    // Item1 was on until now, so this shows that the file was really read and not just rejected
    // for its Number.
    EXPECT_FALSE(two.GetSteps()[1].bVisible);
    // An unreadable file changes nothing.
    two.GetSteps()[0].bVisible = TRUE;
    // The first step was switched back on just before, because the huge file had set it to 0; a
    // failed load that reset anything would show in it.
    two.LoadStepState(plat::FromUtf8(folder + "/missing.ini"));
    EXPECT_TRUE(two.GetSteps()[0].bVisible);
}

TEST_F(Kit, TheMessagePanelShowsWithTheFirstMessage) {
    Sheet s(SuiteInstallerProfile());
    ASSERT_TRUE(s.sheet.Create());
    s.sheet.show();
    // Taken while the message panel is hidden, as the base for the shift down and for the way
    // back.
    const int hiddenTop = s.sheet.Navigation()->y();
    s.sheet.AddMessage(QStringLiteral("Only one"), kMessageWarning);
    EXPECT_TRUE(s.sheet.MessagePanel()->isVisible());
    // The panel for messages pushes the step panel down by 27 pixels; clearing the messages must
    // undo exactly that.
    EXPECT_EQ(hiddenTop + 27, s.sheet.Navigation()->y());
    CMenuButton* button = s.sheet.MessagePanel()->Button();
    EXPECT_EQ(button, FindControl(&s.sheet, kIdMessageButton));
    // A single message already stands on the button, so there is no menu to build and the click
    // below opens none.
    EXPECT_EQ(nullptr, button->BuildMenu());
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_EQ(0, button->MenusOpened());
    const QImage one = Picture(s.sheet.MessagePanel(), "message-one");
    EXPECT_GT(Colours(one), 3);
    s.sheet.ClearMessages();
    EXPECT_FALSE(s.sheet.MessagePanel()->isVisible());
    EXPECT_EQ(hiddenTop, s.sheet.Navigation()->y());
    EXPECT_TRUE(button->Items().empty());
}

TEST_F(Kit, ThePopupListsEveryMessageWithItsIcon) {
    CMessagePanel panel(216, nullptr);
    panel.resize(500, 28);
    const QString longText(300, QChar('x'));
    panel.AddMessage(QStringLiteral("Error"), kMessageError);
    panel.AddMessage(QStringLiteral("Warn"), kMessageWarning);
    panel.AddMessage(longText, kMessageInformation);
    CMenuButton* button = panel.Button();
    EXPECT_EQ(QStringLiteral("Error"), button->Items()[0].strText);
    // The icon numbers follow the kind of message: 1 for an error, 2 for a warning, 3 for
    // information.
    EXPECT_EQ(1, button->Items()[0].nIcon);
    EXPECT_EQ(2, button->Items()[1].nIcon);
    EXPECT_EQ(3, button->Items()[2].nIcon);
    std::unique_ptr<CZQMenu> menu = button->BuildMenu();
    ASSERT_TRUE(menu);
    const std::vector<QString> texts = menu->EntryTexts();
    ASSERT_EQ(3u, texts.size());
    // Only the menu's copy is cut, to 259 characters; the stored message keeps all 300.
    EXPECT_EQ(259, texts[2].size());
    EXPECT_EQ(300, button->Items()[2].strText.size());
    menu->adjustSize();
    EXPECT_GT(Colours(Picture(menu.get(), "message-popup")), 4);
    // Narrow texts still give entries 100 pixels wide.
    CMessagePanel small(216, nullptr);
    small.AddMessage(QStringLiteral("a"), 0);
    small.AddMessage(QStringLiteral("b"), 1);
    EXPECT_EQ(100, small.Button()->BuildMenu()->ItemWidth());
    // Removing the first brings the second onto the button.
    EXPECT_TRUE(button->RemoveItem(0));
    // Items close up after a removal, so index 0 now names the former second one. Two are left,
    // which makes index 5 invalid: it must be refused with false.
    EXPECT_EQ(QStringLiteral("Warn"), button->Items()[0].strText);
    EXPECT_FALSE(button->RemoveItem(5));
    // A click opens the popup; it only lists the messages.
    QTimer::singleShot(50, [] {
        // Queued before the click because the open popup may hold up the test until it is closed;
        // the timer then closes it from within the popup's own event loop.
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    });
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_EQ(1, button->MenusOpened());
}

TEST_F(Kit, LinksOpenTheirTargetAndTurnPurpleWhenClicked) {
    QWidget parent;
    parent.resize(300, 100);
    // Made with new and never deleted here: the parent widget deletes its children when it goes
    // out of scope.
    auto* link = new CStaticLink(&parent);
    link->SubclassLink(4711, L"https://example.invalid/product");
    link->setText(QStringLiteral("Product"));
    link->setGeometry(10, 10, 200, 20);
    EXPECT_EQ(QColor(0, 0, 255), link->LinkColor());
    EXPECT_TRUE(link->font().underline());
    EXPECT_EQ(Qt::PointingHandCursor, link->cursor().shape());
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(QColor(128, 0, 128), link->LinkColor());
    EXPECT_EQ("open https://example.invalid/product\n", Recorded());

    // No target, no string of its number, no text: a beep, and blue after the
    // space bar; purple after a click.
    auto* empty = new CStaticLink(&parent);
    // Without a target the link still reacts, but there is nothing to open, so the attempt ends in
    // a beep.
    empty->SubclassLink(4712, nullptr);
    QTest::keyClick(empty, Qt::Key_Space);
    EXPECT_EQ(QColor(0, 0, 255), empty->LinkColor());
    QTest::keyClick(empty, Qt::Key_A);
    QTest::mouseClick(empty, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(QColor(128, 0, 128), empty->LinkColor());
    // Three inputs but two beeps: the space bar and the click each try to open, the letter A does
    // nothing.
    EXPECT_EQ("open https://example.invalid/product\nbeep\nbeep\n", Recorded());

    // An empty target whose text is an address opens it and keeps it.
    auto* text = new CStaticLink(&parent);
    text->SubclassLink(4713, nullptr);
    text->setText(QStringLiteral("https://example.invalid/text"));
    EXPECT_TRUE(text->Navigate());
    // The address found in the text becomes the target, so later openings no longer depend on the
    // text.
    EXPECT_EQ(L"https://example.invalid/text", text->Target());

    // A static with SS_NOPREFIX is left as it is but still opens.
    auto* plain = new CStaticLink(&parent, SS_NOPREFIX);
    // The blank, the semicolon and the "$(x)" must arrive in the record exactly as given, neither
    // split nor expanded.
    plain->SetTarget(L"C:\\Windows\\Temp\\a file;$(x).log");
    plain->setText(QStringLiteral("log"));
    plain->setGeometry(10, 40, 100, 20);
    EXPECT_FALSE(plain->font().underline());
    EXPECT_NE(QColor(0, 0, 255), plain->palette().color(QPalette::WindowText));
    QTest::mouseClick(plain, Qt::LeftButton, {}, QPoint(2, 2));
    // Searched for rather than compared whole, since the record already holds the lines of the
    // links opened above.
    EXPECT_NE(std::string::npos, Recorded().find("open C:\\Windows\\Temp\\a file;$(x).log\n"));
}

TEST_F(Kit, SetupShellLinksTurnPurpleOnEveryOpen) {
    CNavationCtrl nav(SetupShellProfile().steps);
    nav.SetFirstLinkTarget(L"https://example.invalid/a");
    // The same key on both profiles: the shell's link turns purple, the suite's stays blue. The
    // profile decides whether opening by keyboard marks a link as visited.
    QTest::keyClick(nav.FirstLink(), Qt::Key_Space);
    EXPECT_EQ(QColor(128, 0, 128), nav.FirstLink()->LinkColor());
    CNavationCtrl suite(SuiteInstallerProfile().steps);
    suite.SetSecondLinkTarget(L"https://example.invalid/b");
    QTest::keyClick(suite.SecondLink(), Qt::Key_Space);
    EXPECT_EQ(QColor(0, 0, 255), suite.SecondLink()->LinkColor());
    suite.ShowLinks(TRUE);
    // ShowLinks(TRUE) does not bring out the suite's first link; only the second follows the
    // switch. isHidden() is asked because the panel itself is never shown, which would make
    // isVisible() false in any case.
    EXPECT_TRUE(suite.FirstLink()->isHidden());
    EXPECT_FALSE(suite.SecondLink()->isHidden());
    suite.ShowLinks(FALSE);
    EXPECT_TRUE(suite.SecondLink()->isHidden());
}

// SetupShell's step panel shows its links only where a web browser is
// installed (the browser's key with its Version value); SuiteInstaller's
// shows its second link whatever the machine has.
TEST_F(Kit, SetupShellLinksFollowTheBrowserRule) {
    const std::wstring browserKey = L"SOFTWARE\\Microsoft\\Internet Explorer";
    struct Case {
        const char* name;
        bool key, version;
        bool shown;
    } cases[] = {
        {"no browser key", false, false, false},
        {"a key without Version", true, false, false},
        {"a key with Version", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, browserKey.c_str());
        // Every case starts from a deleted key, so a Version value written by one case cannot leak
        // into the next.
        if (c.key) {
            plat::RegKey key;
            ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, browserKey));
            if (c.version) {
                ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key.get(), L"Version", L"9.11.19041.0"));
            }
            // Written whenever the key exists, so the case without Version still has a key with a
            // value in it: the key alone must not count as a browser.
            ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key.get(), L"Build", L"99"));
        }
        EXPECT_EQ(c.shown, BrowserInstalled());
        // Built after the registry is set up, as the state of the links is checked right after
        // construction. isHidden() works before the panel is shown, isVisible() only after show().
        CNavationCtrl shell(SetupShellProfile().steps);
        EXPECT_EQ(!c.shown, shell.FirstLink()->isHidden());
        EXPECT_EQ(!c.shown, shell.SecondLink()->isHidden());
        shell.show();
        EXPECT_EQ(c.shown, shell.FirstLink()->isVisible());
        EXPECT_EQ(c.shown, shell.SecondLink()->isVisible());
        CNavationCtrl suite(SuiteInstallerProfile().steps);
        // The suite's panel gives the same answer in all three cases, which shows that it does not
        // depend on the browser key.
        EXPECT_TRUE(suite.FirstLink()->isHidden());
        EXPECT_FALSE(suite.SecondLink()->isHidden());
    }
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, browserKey.c_str());
}

TEST_F(Kit, TheFocusFrameLiesAroundTheLinkText) {
    QWidget parent;
    parent.resize(300, 60);
    // A second widget that can hold the focus, so the link can be pictured without it, with it and
    // without it again.
    auto* before = new QCheckBox(QStringLiteral("x"), &parent);
    before->setGeometry(0, 0, 40, 20);
    auto* link = new CStaticLink(&parent);
    link->setText(QStringLiteral("Release notes"));
    link->setGeometry(10, 30, 280, 24);
    parent.show();
    // A widget reports hasFocus() only within the active window, so the window is activated before
    // the focus is moved.
    QApplication::setActiveWindow(&parent);
    before->setFocus();
    const QImage off = link->grab().toImage();
    link->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(link->hasFocus());
    const QImage on = link->grab().toImage();
    EXPECT_NE(off, on);
    // Right of the text nothing changes.
    const int textRight = link->fontMetrics().horizontalAdvance(link->text()) + 4;
    // The link is 280 pixels wide but its text is shorter. From 4 pixels past the text to the
    // right edge every pixel must stay the same, so a frame around the whole control would fail
    // here.
    for (int x = textRight; x < on.width(); ++x)
        for (int y = 0; y < on.height(); ++y) ASSERT_EQ(off.pixel(x, y), on.pixel(x, y)) << x << "," << y;
    before->setFocus();
    // Losing the focus must remove the frame without a trace.
    EXPECT_EQ(off, link->grab().toImage());
}

class LicenseTest : public Kit {
protected:
    // Writes the text to a file and loads it into a control small enough that a long text has to
    // scroll. Assertions in here end only this helper, not the calling test.
    void Load(const std::string& text) {
        const std::string folder = nox_test::MakeTempFolder("licence");
        std::ofstream(folder + "/license.txt", std::ios::binary) << text;
        control = std::make_unique<CLicenseRichEditCtrl>();
        control->resize(300, 120);
        ASSERT_EQ(0u, control->LoadLicenseText(plat::FromUtf8(folder + "/license.txt")));
        // Connected after loading, so only notices caused by the test's own steps are counted;
        // other commands are ignored.
        QObject::connect(control.get(), &CLicenseRichEditCtrl::command, [this](int id) {
            if (id == kLicenseReadToEnd) ++notices;
        });
        control->show();
        // The events are run so that the scroll range fits the shown size before a test reads it.
        QApplication::processEvents();
    }
    std::unique_ptr<CLicenseRichEditCtrl> control;
    int notices = 0;
};

std::string LongText() {
    std::string text;
    // The escapes are the UTF-8 bytes of an accented e, so a loader that took the file for another
    // encoding would garble the word.
    for (int i = 0; i < 200; ++i) text += "Clause " + std::to_string(i) + ": \xC3\xA9t\xC3\xA9 the terms.\n";
    return text;
}

TEST_F(LicenseTest, KeysThatWouldChangeTheTextChangeNothing) {
    Load(LongText());
    const QString before = control->toPlainText();
    EXPECT_TRUE(before.contains(QString::fromUtf8("\xC3\xA9t\xC3\xA9")));
    // Typing, deleting and pasting are tried, by mouse too. The keys must not scroll or count as
    // reading either, so position and notices are checked along with the text.
    for (Qt::Key key : {Qt::Key_A, Qt::Key_Delete, Qt::Key_Backspace, Qt::Key_Return})
        QTest::keyClick(control.get(), key);
    QTest::keyClick(control.get(), Qt::Key_V, Qt::ControlModifier);
    QTest::mouseClick(control->viewport(), Qt::RightButton, {}, QPoint(10, 10));
    QTest::mouseClick(control->viewport(), Qt::MiddleButton, {}, QPoint(10, 10));
    EXPECT_EQ(before, control->toPlainText());
    EXPECT_EQ(0, control->verticalScrollBar()->value());
    EXPECT_EQ(0, notices);
}

TEST_F(LicenseTest, PageDownReachesTheEndOnRelease) {
    Load(LongText());
    QScrollBar* bar = control->verticalScrollBar();
    // Makes sure that the text really overflows; with nothing to scroll the steps below would
    // prove nothing.
    ASSERT_GT(bar->maximum(), 10);
    QTest::keyClick(control.get(), Qt::Key_PageDown);
    EXPECT_GT(bar->value(), 0);
    EXPECT_EQ(0, notices);
    // Press and release are sent apart: pressing End already reaches the bottom, but the notice
    // may come only with the release.
    QTest::keyPress(control.get(), Qt::Key_End);
    EXPECT_EQ(bar->maximum(), bar->value());
    EXPECT_EQ(0, notices);
    QTest::keyRelease(control.get(), Qt::Key_End);
    EXPECT_EQ(1, notices);
    EXPECT_TRUE(control->ReadToEnd());
}

TEST_F(LicenseTest, ADragNearTheEndNotifiesEachTime) {
    Load(LongText());
    QScrollBar* bar = control->verticalScrollBar();
    // 10 units before the end is still too far, 3 is near enough. The notice is not given once for
    // all: the move from 3 to 1 sends another.
    bar->setValue(bar->maximum() - 10);
    EXPECT_EQ(0, notices);
    bar->setValue(bar->maximum() - 3);
    EXPECT_EQ(1, notices);
    bar->setValue(bar->maximum() - 1);
    EXPECT_EQ(2, notices);
}

TEST_F(LicenseTest, AShortTextIsReadAtTheFirstClick) {
    Load("Short terms.\n");
    // A text that fits has no scrolling that could reveal its end, and showing it is not enough:
    // the first click sends the notice.
    EXPECT_EQ(0, control->verticalScrollBar()->maximum());
    EXPECT_EQ(0, notices);
    QTest::mouseClick(control->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(1, notices);
}

TEST_F(Kit, AMissingLicenceLeavesTheControlEmpty) {
    CLicenseRichEditCtrl control;
    // Old text is put in first, so the check proves that a failed load clears the control instead
    // of leaving a former licence on view.
    control.setPlainText(QStringLiteral("old"));
    EXPECT_NE(0u, control.LoadLicenseText(L"C:\\no\\such\\license.txt"));
    EXPECT_TRUE(control.toPlainText().isEmpty());
}

}  // namespace
