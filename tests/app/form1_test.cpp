// The main window: start-up, tab switch, close with the settings file, about
// box and layout. Each test works in a fresh working directory.
#include "app/apptitle.h"
#include "app/form1.h"

#include "tests/app/file_limits.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/window_on_board.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QWheelEvent>

#include <filesystem>
#include <memory>

using testsupport::ScratchDir;

namespace {

using testsupport::StartedWindow;

// Collects the panels that are not hidden themselves. isVisibleTo(&form) leaves out whether the
// form is on screen, so the result shows the tab logic alone. The order is fixed: Start, Program,
// Upload, Terminal.
std::vector<const QFrame*> VisiblePanels(const app::TForm1& form)
{
    std::vector<const QFrame*> visible;
    for (const QFrame* panel : {&form.PanelStart, &form.PanelProgram, &form.PanelUpload, &form.PanelTerminal})
        if (panel->isVisibleTo(&form))
            visible.push_back(panel);
    return visible;
}

// The title expected on error boxes. It is taken from AppTitle() at run time, so those checks hold
// whatever the test program is called; aboutBox() spells the name out instead.
QString Title() { return QString::fromStdString(app::AppTitle()); }

// One notch of the wheel over `widget` (down when `down`).
void Wheel(QWidget& widget, bool down)
{
    const QPointF at(widget.width() / 2.0, widget.height() / 2.0);
    // Qt counts wheel angles in eighths of a degree, so 120 is 15 degrees, one notch of a usual
    // wheel; a negative value turns it down.
    QWheelEvent event(at, widget.mapToGlobal(at), QPoint(), QPoint(0, down ? -120 : 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // sendEvent() delivers straight to the widget, wherever the real pointer is, and returns after
    // the handling, so callers can check the effect at once.
    QApplication::sendEvent(&widget, &event);
}

} // namespace

// QTest runs each private slot as a test. A slot ending in _data fills a table for the slot of the
// same name, which then runs once per row; QFETCH finds a column by name, so names and types must
// agree in both.
class WindowTest : public testsupport::WindowTestCase {
    Q_OBJECT

private slots:
    void startUpState()
    {
        ScratchDir::Write("Talven.ini", "COM7\r\n");
        // Building and starting are split here, so that the test can look at the window and attach
        // a spy before start-up changes anything.
        StartedWindow started({.start = testsupport::Start::Later});
        app::TForm1& form = started.form;
        const app::RecordingDialogs* dialogs = started.dialogs;
        QCOMPARE(form.PanelStart.frameShape(), QFrame::Panel);  // the layout's bevel
        // Attached before Start(), so that a change signal sent during start-up would be counted.
        QSignalSpy baudChanges(&form.BaudSel, &QComboBox::currentTextChanged);

        started.Start();

        QCOMPARE(app::PortNumber, 7);
        QCOMPARE(form.BaudSel.currentText(), QStringLiteral("9600"));
        // Counted from 0, "9600" is entry 5 of the list. The box is editable, so its text alone
        // would not prove that a list entry is selected.
        QCOMPARE(form.BaudSel.currentIndex(), 5);
        QCOMPARE(baudChanges.count(), 0);  // the change handler did not run
        QCOMPARE(form.TabControl1.TabIndex(), 0);
        const auto visible = VisiblePanels(form);
        QCOMPARE(visible.size(), size_t{1});
        QCOMPARE(visible.front(), &form.PanelStart);
        for (const QFrame* panel : {&form.PanelStart, &form.PanelProgram, &form.PanelUpload, &form.PanelTerminal})
            QCOMPARE(panel->frameShape(), QFrame::NoFrame);
        for (QAction* item : form.ComItems())
            QVERIFY2(!item->isChecked(), qPrintable(item->text()));
        QVERIFY(!form.Timer1.isActive());
        QCOMPARE(form.Timer1.interval(), 100);
        QVERIFY(dialogs->shown.empty());
    }

    // /proc/self/mem can be opened by its own process, but a read at offset 0 hits unmapped memory
    // and fails. Start-up must then fall back to port 0 and report the failure in one box.
    void startUpReadErrorShowsErrorBox()
    {
        // The file opens, but reading it fails.
        std::filesystem::create_symlink("/proc/self/mem", "Talven.ini");
        StartedWindow started;
        QCOMPARE(app::PortNumber, 0);
        QCOMPARE(started.dialogs->shown.size(), size_t{1});
        QCOMPARE(started.dialogs->shown[0].kind, app::DialogKind::Error);
        QCOMPARE(started.dialogs->shown[0].title, Title());
        QVERIFY(started.dialogs->shown[0].text.endsWith(QLatin1Char('.')));
    }

    void tabSwitchShowsExactlyOnePanel_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("panel");
        QTest::newRow("Fuses") << 1 << "PanelProgram";
        QTest::newRow("Flash") << 2 << "PanelUpload";
        QTest::newRow("Terminal") << 3 << "PanelTerminal";
        QTest::newRow("Start") << 0 << "PanelStart";
    }

    void tabSwitchShowsExactlyOnePanel()
    {
        QFETCH(int, tab);
        QFETCH(QString, panel);
        StartedWindow started;
        // Leave the start tab first, so that "Start" is a real change too.
        started.form.TabControl1.Tabs()->setCurrentIndex(tab == 0 ? 2 : 0);
        // QTabBar signals only a real change of index. In the "Fuses" row the line before does
        // nothing and this one goes from 0 to 1; in the "Start" row the two go from 0 to 2 and
        // back to 0.
        started.form.TabControl1.Tabs()->setCurrentIndex(tab);
        const auto visible = VisiblePanels(started.form);
        QCOMPARE(visible.size(), size_t{1});
        QCOMPARE(visible.front()->objectName(), panel);
    }

    void tabSwitchByArrowKeys()
    {
        StartedWindow started;
        QTabBar* const tabs = started.form.TabControl1.Tabs();
        tabs->setFocus();
        QTest::keyClick(tabs, Qt::Key_Right);
        QCOMPARE(VisiblePanels(started.form).front(), &started.form.PanelProgram);
        QTest::keyClick(tabs, Qt::Key_Right);
        QTest::keyClick(tabs, Qt::Key_Right);
        QCOMPARE(VisiblePanels(started.form).front(), &started.form.PanelTerminal);
        // front() gives only the first panel in the fixed order, so the count is needed to show
        // that no second panel stayed visible.
        QCOMPARE(VisiblePanels(started.form).size(), size_t{1});
    }

    void closeWritesSettings_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("viaMenu");
        QTest::addColumn<QByteArray>("bytes");
        // Port 0, the value without a settings file, is written out like any other port.
        QTest::newRow("port 0, close button") << 0 << false << QByteArray("COM0\r\n");
        QTest::newRow("port 0, Beenden") << 0 << true << QByteArray("COM0\r\n");
        QTest::newRow("port 7, close button") << 7 << false << QByteArray("COM7\r\n");
        QTest::newRow("port 7, Beenden") << 7 << true << QByteArray("COM7\r\n");
    }

    void closeWritesSettings()
    {
        QFETCH(int, port);
        QFETCH(bool, viaMenu);
        QFETCH(QByteArray, bytes);
        StartedWindow started;  // no settings file: port 0
        QCOMPARE(app::PortNumber, 0);
        // Set after start-up, because start-up sets the port itself: from the file, or 0 without
        // one.
        app::PortNumber = port;
        if (viaMenu)
            started.form.beenden1.trigger();
        else
            started.form.close();
        QVERIFY(!started.form.isVisible());
        // Compared as raw bytes, so the CR LF line end counts too.
        QCOMPARE(QByteArray::fromStdString(ScratchDir::Read("Talven.ini")), bytes);
        QVERIFY(started.dialogs->shown.empty());
    }

    // A settings file that may not be written does not hold up the close: the window goes without
    // a message, and the file keeps COM3 rather than the new COM5. A write that starts and then
    // fails is treated differently, see closeWithFailingWriteStaysOpen().
    void closeWithWriteProtectedFile()
    {
        ScratchDir::Write("Talven.ini", "COM3\r\n");
        std::filesystem::permissions("Talven.ini", std::filesystem::perms::owner_read);
        StartedWindow started;
        app::PortNumber = 5;
        {
            // The superuser can write a file whatever its mode, so under such an account the
            // read-only mode alone would not refuse the write. The guard's scope covers just the
            // close.
            const testing_app::PermissionsEnforced enforced;
            started.form.close();
        }
        QVERIFY(!started.form.isVisible());
        QCOMPARE(ScratchDir::Read("Talven.ini"), std::string("COM3\r\n"));
        QVERIFY(started.dialogs->shown.empty());
    }

    void closeWithFailingWriteStaysOpen()
    {
        ScratchDir::Write("Talven.ini", "COM2\r\n");
        StartedWindow started;
        app::PortNumber = 4;
        {
            // The line "COM4\r\n" has six bytes and the limit lets three through. The block ends
            // the limit before the second close, which has to succeed.
            const testing_app::FileSizeLimit full(3); // the disk fills up part-way through the line
            started.form.close();
        }
        QVERIFY(started.form.isVisible());
        QCOMPARE(started.dialogs->shown.size(), size_t{1});
        const app::DialogRecord& box = started.dialogs->shown[0];
        QCOMPARE(box.kind, app::DialogKind::Error);
        QCOMPARE(box.title, Title());
        QCOMPARE(box.text, QStringLiteral("Zu wenig Speicherplatz."));
        QCOMPARE(ScratchDir::Read("Talven.ini"), std::string("COM2\r\n")); // the old file is whole

        // Once the disk has room again, the next close goes through.
        started.form.close();
        QVERIFY(!started.form.isVisible());
        QCOMPARE(ScratchDir::Read("Talven.ini"), std::string("COM4\r\n"));
    }

    void aboutBox()
    {
        StartedWindow started;
        started.form.ber1.trigger();
        QCOMPARE(started.dialogs->shown.size(), size_t{1});
        const app::DialogRecord& box = started.dialogs->shown[0];
        QCOMPARE(box.kind, app::DialogKind::Plain);
        // The name of this test program with its first letter in upper case, so renaming the
        // program means changing this text.
        QCOMPARE(box.title, QStringLiteral("Talven_app_window_tests"));
        QCOMPARE(box.text, QStringLiteral("Talven Ferrotal 2009"));
    }

    void windowFrame()
    {
        StartedWindow started;
        app::TForm1& form = started.form;
        QCOMPARE(form.windowTitle(), QStringLiteral("Ferrotal  Talven    V1.3"));
        // Equal minimum and maximum sizes keep the user from resizing the window.
        QCOMPARE(form.minimumSize(), form.maximumSize());
        QCOMPARE(form.ClientArea.size(), QSize(492, 385));
        // QRect::bottom() is the last row inside the rectangle (top + height - 1), so the client
        // area starts one row further down.
        QCOMPARE(form.ClientArea.geometry().top(), form.MainMenu1.geometry().bottom() + 1);
        // The menu bar's height depends on style and font, so it is read from the window; only the
        // 385 rows below it are fixed.
        QCOMPARE(form.size(), QSize(492, form.MainMenu1.height() + 385));
        QCOMPARE(form.pos(), QPoint(266, 114));
        // The strip reaches 5 pixels past the client area and is cut off there.
        QCOMPARE(form.TabControl1.geometry(), QRect(0, 0, 497, 385));
        QCOMPARE(form.TabControl1.visibleRegion().boundingRect().width(), 492);
        // The sum of two offsets: PanelStart lies at (0, 24) in the client area and Image1 at (32,
        // 16) in the panel, which gives (32, 40).
        QCOMPARE(form.Image1.mapTo(&form.ClientArea, QPoint(0, 0)), QPoint(32, 40));
        QCOMPARE(form.Image1.pixmap().size(), QSize(388, 314));
        QVERIFY(!form.Image1.pixmap().hasAlphaChannel());
        // Read in the right channel order: the board is green, its border the window's grey.
        const QImage picture = form.Image1.pixmap().toImage();
        const QColor board = picture.pixelColor(20, 200);
        QVERIFY2(board.green() > board.red() + 40 && board.green() > board.blue() + 40, qPrintable(board.name()));
        // Exchanging red and blue would leave the board green but turn this grey into (200, 208,
        // 212), so the exact border colour is what shows the channel order.
        QCOMPARE(picture.pixelColor(2, 2), QColor(212, 208, 200));
    }

    // Each rectangle is relative to the control's parent, not to the window: Image1 at (32, 16) is
    // its place inside its panel.
    void controlGeometry_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::newRow("PanelStart") << "PanelStart" << QRect(0, 24, 465, 345);
        QTest::newRow("PanelProgram") << "PanelProgram" << QRect(8, 24, 473, 313);
        QTest::newRow("PanelUpload") << "PanelUpload" << QRect(16, 24, 473, 337);
        QTest::newRow("PanelTerminal") << "PanelTerminal" << QRect(8, 32, 473, 305);
        QTest::newRow("Image1") << "Image1" << QRect(32, 16, 393, 329);
        QTest::newRow("GroupBox3") << "GroupBox3" << QRect(24, 208, 425, 81);
        QTest::newRow("ProgBoot") << "ProgBoot" << QRect(32, 24, 185, 33);
        QTest::newRow("Edit7") << "Edit7" << QRect(312, 32, 73, 21);
        QTest::newRow("Memo1") << "Memo1" << QRect(16, 16, 441, 225);
        QTest::newRow("ProgressBar2") << "ProgressBar2" << QRect(16, 264, 441, 17);
        QTest::newRow("Edit6") << "Edit6" << QRect(352, 304, 73, 21);
        QTest::newRow("Label2") << "Label2" << QRect(400, 65, 32, 16);
        QTest::newRow("MemoBinIn") << "MemoBinIn" << QRect(112, 24, 273, 121);
        QTest::newRow("Clear") << "Clear" << QRect(392, 240, 73, 25);
        QTest::newRow("BaudSel") << "BaudSel" << QRect(400, 36, 57, 21);
    }

    void controlGeometry()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        StartedWindow started;
        // Looks through the whole widget tree by object name and gives null when there is no such
        // control. Controls on hidden panels are found too and keep their geometry, so no tab
        // switch is needed.
        const QWidget* widget = started.form.findChild<QWidget*>(name);
        QVERIFY(widget);
        QCOMPARE(widget->geometry(), geometry);
    }

    void controlTextsAndFlags()
    {
        StartedWindow started;
        app::TForm1& form = started.form;
        // The box starts with a single space, not empty as Edit7 does.
        QCOMPARE(form.Edit4.text(), QStringLiteral(" "));
        QCOMPARE(form.Edit7.text(), QString());
        QCOMPARE(form.Upload.text(), QStringLiteral("HEX  >  Flash"));
        QCOMPARE(form.ButtonKal.text(), QStringLiteral("Fuses: Interner Oszillator 8 MHz"));
        QCOMPARE(form.ProgressBar2.minimum(), 0);
        QCOMPARE(form.ProgressBar2.maximum(), 10);
        QVERIFY(!form.Edit4.isReadOnly());
        QVERIFY(!form.Memo1.isReadOnly());
        QVERIFY(!form.MemoBinOut.isReadOnly());
        QVERIFY(form.MemoBinIn.isReadOnly());
        QVERIFY(form.MemoTextIn.isReadOnly());
        QCOMPARE(form.Memo1.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(form.Memo1.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(form.Memo1.lineWrapMode(), QPlainTextEdit::WidgetWidth);
        // QFontInfo tells which font the system really chose, while font() only repeats what was
        // asked for; a missing font may be replaced by a proportional one.
        QVERIFY(QFontInfo(form.Memo1.font()).fixedPitch());
        QCOMPARE(form.Memo1.font().pixelSize(), 11);
        QCOMPARE(form.Label2.font().pixelSize(), 13);
        QCOMPARE(form.Label8.font().pixelSize(), 11);
        QVERIFY(!QFontInfo(form.Label8.font()).fixedPitch());
        // The text width depends on the font the system supplies, so each label is measured
        // against its fixed width.
        for (const QLabel* label : {&form.Label8, &form.Label9, &form.Label10, &form.Label11, &form.Label2})
            QVERIFY2(QFontMetrics(label->font()).horizontalAdvance(label->text()) <= label->width(),
                     qPrintable(label->text()));  // no letter cut off
        QVERIFY(form.BaudSel.isEditable());
        QStringList items;
        for (int i = 0; i < form.BaudSel.count(); ++i)
            items << form.BaudSel.itemText(i);
        // The order matters as well as the content: start-up expects entry 5 to be 9600, and the
        // key and wheel tests expect 19200 right after it.
        QCOMPARE(items, QStringList({"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "115200"}));
    }

    void menus()
    {
        StartedWindow started;
        app::TForm1& form = started.form;
        QStringList titles;
        for (const QAction* menu : form.MainMenu1.actions())
            titles << menu->text();
        QCOMPARE(titles, QStringList({"Datei", "COM", "Hilfe"}));
        QCOMPARE(form.beenden1.text(), QStringLiteral("Beenden"));
        QCOMPARE(form.ber1.text(), QStringLiteral("über..."));
        int port = 1;
        for (const QAction* item : form.ComItems()) {
            QCOMPARE(item->text(), QStringLiteral("COM%1:").arg(port++));
            QVERIFY(item->isCheckable());
        }
        // The loop above would also pass on a shorter list, so the number of entries in the menu
        // is checked separately.
        QCOMPARE(form.COM1.actions().size(), 9);
        // findChildren() goes through all levels, so this covers the menu titles as well as their
        // items. An '&' in a text would make the next letter an access key.
        for (const QAction* item : form.findChildren<QAction*>()) {
            QVERIFY2(item->shortcut().isEmpty(), qPrintable(item->text()));
            QVERIFY2(!item->text().contains(QLatin1Char('&')), qPrintable(item->text()));
        }
    }

    void baudBoxReportsUserChanges()
    {
        StartedWindow started;
        QSignalSpy changes(&started.form.BaudSel, &QComboBox::currentTextChanged);
        started.form.BaudSel.setFocus();
        // Down moves from entry 5 to entry 6 and must report once.
        QTest::keyClick(&started.form.BaudSel, Qt::Key_Down);  // a choice from the list
        QCOMPARE(changes.count(), 1);
        QCOMPARE(changes.last().at(0).toString(), QStringLiteral("19200"));
        // Sent to the line edit inside the box, where typing takes place. Removing the last digit
        // leaves "1920", which is not in the list but is reported all the same.
        QTest::keyClick(started.form.BaudSel.lineEdit(), Qt::Key_Backspace);  // an edit of its text
        QCOMPARE(changes.count(), 2);
        QCOMPARE(started.form.BaudSel.currentText(), QStringLiteral("1920"));
    }

    void wheelSwitchesNoTabAndTurnsTheBaudBoxOnlyWithFocus()
    {
        StartedWindow started;
        app::TForm1& form = started.form;
        QTabBar& tabs = *form.TabControl1.Tabs();
        // The index is checked after each notch, so a step down that a later step up took back
        // would still be noticed.
        for (const bool down : {true, true, false, false}) {
            Wheel(tabs, down);
            QCOMPARE(tabs.currentIndex(), 0);
        }
        // A control on a hidden panel cannot take the focus, so the terminal tab comes first.
        tabs.setCurrentIndex(3);
        form.activateWindow();
        // Activation goes through the window system and takes time; hasFocus() stays false until
        // the window is active.
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QSignalSpy changes(&form.BaudSel, &QComboBox::currentTextChanged);
        form.MemoTextOut.setFocus();
        Wheel(form.BaudSel, true); // the pointer passes over the box
        Wheel(form.BaudSel, false);
        QCOMPARE(form.BaudSel.currentText(), QStringLiteral("9600"));
        // A notch down and one up would end at 9600 again even if the box had turned, so only the
        // count of changes proves that it stood still.
        QCOMPARE(changes.count(), 0);
        form.BaudSel.setFocus();
        QVERIFY(form.BaudSel.hasFocus());
        Wheel(form.BaudSel, true); // the user turns the focused box
        QCOMPARE(changes.count(), 1);
        QCOMPARE(form.BaudSel.currentText(), QStringLiteral("19200"));
        // At tab 0 a notch up has nowhere to go. At tab 3 it could move to tab 2, so this is the
        // check that counts for the upward direction.
        Wheel(tabs, false);
        QCOMPARE(tabs.currentIndex(), 3);
    }

    void memoKeyHookSeesTypedCodes()
    {
        QWidget box;
        app::Memo memo(&box);
        // A second control in the same window, so that Tab has somewhere to move the focus.
        QLineEdit next(&box);
        next.move(0, 150);
        std::vector<int> codes;
        // The cast keeps codes above 127 positive: where char is signed, 0xFC would otherwise be
        // recorded as -4. The hook gets the key by reference but leaves it unchanged here, so the
        // memo takes the typing as it comes.
        memo.SetKeyPressHook([&codes](char& key) { codes.push_back(static_cast<unsigned char>(key)); });
        box.show();
        memo.setFocus();
        QTest::keyClicks(&memo, QStringLiteral("1A"));
        QTest::keyClick(&memo, Qt::Key_Backspace);
        QTest::keyClick(&memo, Qt::Key_Return);
        QTest::sendKeyEvent(QTest::KeyAction::Click, &memo, Qt::Key_Udiaeresis, QStringLiteral("ü"), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::KeyAction::Click, &memo, Qt::Key_unknown, QStringLiteral("€"), Qt::NoModifier);
        QTest::keyClick(&memo, Qt::Key_Left);  // types nothing
        QTest::keyClick(&memo, Qt::Key_Tab);   // moves the focus, types nothing
        // Backspace and Return arrive as the control codes 8 and 13, ü and € as their ANSI bytes
        // 0xFC and 0x80. Left and Tab add nothing.
        QCOMPARE(codes, (std::vector<int>{'1', 'A', 8, 13, 0xFC, 0x80}));
        // "1A" loses its A to Backspace, Return starts a new line, and the two special characters
        // follow.
        QCOMPARE(memo.toPlainText(), QStringLiteral("1\nü€"));
        // QWidget::focusWidget() tells which child last got the focus even if the window is not
        // active, so no wait for activation is needed.
        QCOMPARE(box.focusWidget(), &next);
    }

    void segmentedProgressBar()
    {
        app::SegmentedProgressBar bar;
        bar.resize(441, 17);
        bar.setRange(0, 10);
        // The bar of 441 by 17 pixels less four each way leaves 437 by 13 for the blocks; the 13
        // goes into the block width below.
        const int inner = 437;
        const int step = app::SegmentedProgressBar::BlockWidth(13) + app::SegmentedProgressBar::kGap;
        bar.setValue(0);
        QCOMPARE(bar.FilledBlocks(inner), 0);
        bar.setValue(1);
        QVERIFY(bar.FilledBlocks(inner) >= 1);
        bar.setValue(5);
        // Half of 437 is 218 in whole pixels. Adding step - 1 before dividing rounds up, so a
        // block that is only partly reached counts as filled: with a step of 10, 218 pixels would
        // make 22 blocks.
        QCOMPARE(bar.FilledBlocks(inner), (inner / 2 + step - 1) / step);
        bar.setValue(10);
        // The full width rounds up in the same way, so the last block counts even where the edge
        // cuts it short.
        QCOMPARE(bar.FilledBlocks(inner), (inner + step - 1) / step);
        bar.setRange(0, 0);  // an empty range draws nothing rather than dividing by zero
        QCOMPARE(bar.FilledBlocks(inner), 0);
    }
};

// Supplies main() with a QApplication, which widgets need before they can be built. The .moc file
// included after it holds the meta-object code for the Q_OBJECT class defined in this source file;
// without it the program would not link.
QTEST_MAIN(WindowTest)
#include "form1_test.moc"
