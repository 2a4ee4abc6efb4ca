// The fuse and flash buttons of the real window, driven offscreen against
// the simulated board in process: what ends up in the part, what the boxes
// show, and how the window behaves while a run lets messages through.
#include "app/apptitle.h"
#include "app/form1.h"
#include "tests/support/read_text.h"

#include "hex/flashimage.h"
#include "isp/fuses.h"
#include "isp/runguard.h"
#include "sim/board/board.h"
#include "tests/hex/fifo_rescue.h"
#include "tests/support/window_on_board.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<std::uint8_t> ReadFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The part's flash as the firmware's binary would leave it: the binary's
// bytes from its address on, 0xFF everywhere else.
std::vector<std::uint8_t> ExpectedFlash(const std::vector<std::uint8_t>& binary, std::size_t at = 0)
{
    std::vector<std::uint8_t> flash(sim::kFlashSize, 0xFF);
    if (at + binary.size() <= flash.size())
        std::copy(binary.begin(), binary.end(), flash.begin() + static_cast<std::ptrdiff_t>(at));
    return flash;
}

using testsupport::ReadText;

// Runs `step` on the open dialog once UploadClick shows it (modal: the step
// runs inside the dialog's own event loop). A message box the dialog opens
// over itself (its own "not found" warning) is closed at once, and a dialog
// the step left open is rejected, so that a failed check cannot hang the test.
void OnFileDialog(std::function<void(QFileDialog&)> step, int triesLeft = 1000)
{
    QTimer::singleShot(10, [step = std::move(step), triesLeft]() mutable {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            if (triesLeft > 0)
                OnFileDialog(std::move(step), triesLeft - 1);
            return;
        }
        QTimer boxCloser;
        QObject::connect(&boxCloser, &QTimer::timeout, [] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                box->done(0);
        });
        boxCloser.start(20);
        step(*dialog);
        if (dialog->isVisible())
            dialog->reject();
    });
}

QLineEdit& FileNameBox(QFileDialog& dialog)
{
    auto* box = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!box)
        qFatal("the file dialog has no file name box");
    return *box;
}

QPushButton& DialogButton(QFileDialog& dialog, QDialogButtonBox::StandardButton which)
{
    auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QPushButton* button = buttons ? buttons->button(which) : nullptr;
    if (!button)
        qFatal("the file dialog lacks a button");
    return *button;
}

// A whole path in the dialog's name box, then a click on "Open", which
// must be enabled; `accepted` tells whether the dialog closed on it.
void ChoosePath(QFileDialog& dialog, const QString& path, bool* accepted)
{
    FileNameBox(dialog).setText(path);
    QPushButton& open = DialogButton(dialog, QDialogButtonBox::Open);
    QVERIFY(open.isEnabled());
    QTest::mouseClick(&open, Qt::LeftButton);
    *accepted = !dialog.isVisible();
}

QString Canonical(const QString& path) { return QFileInfo(path).canonicalFilePath(); }

// The window on the simulated board, and what these tests check of it.
struct Bench : testsupport::WindowOnBoard {
    // What a refused file must leave as it is: after a good run of the
    // example firmware, the flash set to a pattern no run writes, the
    // adapter's opens and the listing.
    struct Kept {
        std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(sim::kFlashSize, 0x00);
        std::uint64_t opens = 0;
        QString listing;
    };
    Kept AfterAGoodRun()
    {
        QTest::mouseClick(&form.ButtonKal, Qt::LeftButton);
        ShowTab(2);
        chosenFile = QStringLiteral(FIRMWARE_HEX);
        QTest::mouseClick(&form.Upload, Qt::LeftButton);
        [&] { QCOMPARE(form.Edit6.text(), QStringLiteral("  ok  ")); }();
        Kept kept;
        kept.listing = form.Memo1.toPlainText();
        board.SetFlash(kept.flash);
        kept.opens = board.Chip().opens;
        return kept;
    }
    // Nothing erased or programmed, the adapter not even opened, Edit6
    // emptied, the listing kept.
    void CheckNothingTouched(const Kept& kept)
    {
        QVERIFY(board.Flash() == kept.flash);
        QCOMPARE(board.Chip().opens, kept.opens);
        QCOMPARE(form.Edit6.text(), QString());
        QCOMPARE(form.Memo1.toPlainText(), kept.listing);
    }

    // Exactly one box so far: an error box under the tool's title.
    void CheckOneErrorBox() const
    {
        QCOMPARE(dialogs->shown.size(), std::size_t{1});
        QCOMPARE(dialogs->shown[0].kind, app::DialogKind::Error);
        QCOMPARE(dialogs->shown[0].title, QString::fromStdString(app::AppTitle()));
    }

    // Runs `step` once at the next message pump of a run.
    static void AtNextPump(std::function<void()> step) { QTimer::singleShot(0, std::move(step)); }
};

QPushButton& ButtonOf(app::TForm1& f, isp::FuseButton b) { return f.FuseGroupOf(b).Button; }
QLineEdit& BoxOf(app::TForm1& f, isp::FuseBox b) { return f.FuseGroupOf(b).Box; }

} // namespace

class ProgrammingE2eTest : public testsupport::WindowTestCase {
    Q_OBJECT

private slots:
    // Nothing loaded since start-up and the dialog cancelled, through the
    // test's chooser and through the real dialog (after "*.hex" was typed and
    // confirmed, which only filters): there is no image, so nothing happens
    // at all; the part keeps its flash and the adapter is not even opened.
    // The loaded image lives as long as the process: this case comes first.
    void cancelledDialogOnAFreshStartDoesNothing()
    {
        if (hex::FlashImageLoaded)
            QSKIP("an image was loaded earlier in this process; run this case first or alone");
        Bench b;
        const std::vector<std::uint8_t> old(sim::kFlashSize, 0x5A);
        b.board.SetFlash(old);
        b.ShowTab(2);
        const QString edit6 = b.form.Edit6.text();
        const int maximum = b.form.ProgressBar2.maximum();
        const auto opens = b.board.Chip().opens;

        b.chosenFile.clear(); // cancelled
        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        b.form.SetHexFileChooser({});
        bool cancelled = false;
        OnFileDialog([&](QFileDialog& dialog) {
            QLineEdit& name = FileNameBox(dialog);
            QVERIFY(!DialogButton(dialog, QDialogButtonBox::Open).isEnabled());
            QTest::keyClicks(&name, QStringLiteral("*.hex"));
            QTest::keyClick(&name, Qt::Key_Return);
            QVERIFY(dialog.isVisible());
            DialogButton(dialog, QDialogButtonBox::Cancel).click();
            cancelled = !dialog.isVisible();
        });
        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        QVERIFY(cancelled);
        QVERIFY(b.board.Flash() == old);
        QCOMPARE(b.board.Chip().opens, opens);
        QCOMPARE(b.form.Edit6.text(), edit6);
        QCOMPARE(b.form.ProgressBar2.maximum(), maximum);
        QCOMPARE(b.form.ProgressBar2.value(), 0);
        QVERIFY(b.form.Memo1.toPlainText().isEmpty());
        QVERIFY(b.dialogs->shown.empty());
        QVERIFY(!hex::FlashImageLoaded);
    }

    void eachPresetLeavesItsFusesInThePart()
    {
        for (const isp::FusePreset& preset : isp::kFusePresets) {
            Bench b;
            b.ShowTab(1);
            QTest::mouseClick(&ButtonOf(b.form, preset.button), Qt::LeftButton);

            QCOMPARE(b.board.HighFuse(), preset.high);
            QCOMPARE(b.board.LowFuse(), preset.low);
            for (const isp::FusePreset& other : isp::kFusePresets)
                QCOMPARE(BoxOf(b.form, other.box).text(),
                         other.box == preset.box ? QStringLiteral(" ok ") : QStringLiteral(" "));
            QVERIFY(b.dialogs->shown.empty());
            QVERIFY(b.board.ResetHigh());
            QVERIFY(!b.board.InProgrammingMode());
            QCOMPARE(b.board.Chip().mode, std::uint8_t{0});
            QVERIFY(b.board.Violations().empty());
        }
    }

    void boardAbsentFailsAndReleasesThePins()
    {
        Bench b;
        b.board.SetBoardAbsent(true);
        const auto fusesBefore = std::make_pair(b.board.HighFuse(), b.board.LowFuse());

        QTest::mouseClick(&b.form.ProgBoot, Qt::LeftButton);

        QCOMPARE(b.form.Edit7.text(), QStringLiteral("Fehler"));
        QCOMPARE(std::make_pair(b.board.HighFuse(), b.board.LowFuse()), fusesBefore);
        const sim::ChipInfo chip = b.board.Chip();
        QCOMPARE(chip.latch & 0xC8, 0xC8); // MOSI, SCK and RESET high
        QCOMPARE(chip.mode, std::uint8_t{0});
        QVERIFY(b.dialogs->shown.empty());
    }

    void adapterAbsentShowsTwoDialogs()
    {
        Bench b;
        b.board.SetAdapterAbsent(true);

        QTest::mouseClick(&b.form.ProgramHex, Qt::LeftButton);

        // The run stops at its first open; the release tries its own once.
        QCOMPARE(b.Shown(app::DialogKind::DeviceError), 2);
        for (const auto& d : b.dialogs->shown) {
            QCOMPARE(d.title, QStringLiteral("Fehler"));
            QCOMPARE(d.text, QStringLiteral("FT_Open - Device not found..."));
        }
        QCOMPARE(b.form.Edit4.text(), QStringLiteral("Fehler"));
    }

    void secondClickDuringARunStartsNothing()
    {
        Bench b;
        bool checked = false;
        Bench::AtNextPump([&] {
            QVERIFY(isp::RunGuard::Running());
            for (QPushButton* button : {&b.form.ProgramHex, &b.form.ButtonKal, &b.form.ProgBoot, &b.form.Upload})
                QVERIFY(!button->isEnabled());
            // Neither a click on the disabled button nor the handler itself
            // starts a run.
            QTest::mouseClick(&b.form.ButtonKal, Qt::LeftButton);
            b.form.ButtonKalClick();
            b.form.UploadClick();
            checked = true;
        });
        const auto opensBefore = b.board.Chip().opens;

        QTest::mouseClick(&b.form.ProgramHex, Qt::LeftButton);

        QVERIFY(checked);
        const isp::FusePreset& clicked = isp::PresetFor(isp::FuseButton::ProgramHex);
        QVERIFY(clicked.low != isp::PresetFor(isp::FuseButton::ButtonKal).low);
        QCOMPARE(b.board.HighFuse(), clicked.high);
        QCOMPARE(b.board.LowFuse(), clicked.low); // not ButtonKal's
        QCOMPARE(b.form.Edit4.text(), QStringLiteral(" ok "));
        QCOMPARE(b.form.Edit5.text(), QStringLiteral(" "));
        QCOMPARE(b.form.Edit6.text(), QStringLiteral(" "));
        QCOMPARE(b.board.Chip().opens - opensBefore, std::uint64_t{4 + 20 + 3 + 1}); // 12 bytes written, 8 read back
        for (QPushButton* button : {&b.form.ProgramHex, &b.form.ButtonKal, &b.form.ProgBoot, &b.form.Upload})
            QVERIFY(button->isEnabled());
    }

    void programsTheFirmwareAfterAFusePreset()
    {
        Bench b;
        QTest::mouseClick(&b.form.ButtonKal, Qt::LeftButton);
        QCOMPARE(b.form.Edit5.text(), QStringLiteral(" ok "));

        b.ShowTab(2);
        b.chosenFile = QStringLiteral(FIRMWARE_HEX);
        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        QCOMPARE(b.form.Edit6.text(), QStringLiteral("  ok  "));
        QVERIFY(b.board.Flash() == ExpectedFlash(ReadFile(FIRMWARE_BIN)));
        QCOMPARE(b.form.ProgressBar2.value(), 0);
        QCOMPARE(b.form.ProgressBar2.maximum(), 8); // four pages written and read back
        QVERIFY(b.board.ResetHigh());
        QCOMPARE(b.board.Chip().mode, std::uint8_t{0});
        QVERIFY(b.board.Violations().empty());
        QVERIFY(b.dialogs->shown.empty());
        QVERIFY(b.form.Memo1.toPlainText().startsWith(QStringLiteral("0000 ")));
    }

    // A worn cell keeps 0xFF: the run ends " Fehler" with one error box
    // naming its address; with the cell good again the next run ends ok.
    void wornFlashCellFailsWithOneBoxNamingIt()
    {
        Bench b;
        QTest::mouseClick(&b.form.ButtonKal, Qt::LeftButton);
        b.ShowTab(2);
        const std::vector<std::uint8_t> binary = ReadFile(FIRMWARE_BIN);
        std::size_t worn = 0x45;
        while (worn < binary.size() && binary[worn] == 0xFF)
            ++worn;
        QVERIFY(worn < binary.size());
        b.board.SetStuckFlashBytes({static_cast<std::uint32_t>(worn)});
        b.chosenFile = QStringLiteral(FIRMWARE_HEX);

        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        QCOMPARE(b.form.Edit6.text(), QStringLiteral(" Fehler"));
        b.CheckOneErrorBox();
        QVERIFY(!QTest::currentTestFailed());
        const app::DialogRecord& box = b.dialogs->shown[0];
        QCOMPARE(box.text, QString::fromUtf8("Der Flash stimmt nicht mit der HEX-Datei \u00fcberein: ") +
                               QString::asprintf("an Adresse 0x%04X steht 0xFF statt 0x%02X. 1 Byte weicht ab.",
                                                 static_cast<unsigned>(worn), static_cast<unsigned>(binary[worn])));
        QCOMPARE(b.form.ProgressBar2.value(), 0);
        QVERIFY(b.board.ResetHigh());
        QCOMPARE(b.board.Chip().mode, std::uint8_t{0});

        b.board.SetStuckFlashBytes({});
        b.dialogs->shown.clear();
        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);
        QCOMPARE(b.form.Edit6.text(), QStringLiteral("  ok  "));
        QVERIFY(b.board.Flash() == ExpectedFlash(binary));
        QVERIFY(b.dialogs->shown.empty());
    }

    // Fuse writes without effect: every echo is right, but the fuses read
    // back as they were, so each preset ends "Fehler".
    void stuckFusesFail()
    {
        for (const isp::FusePreset& preset : isp::kFusePresets) {
            Bench b;
            const auto before = std::make_pair(b.board.HighFuse(), b.board.LowFuse());
            b.board.SetFusesStuck(true);
            b.ShowTab(1);
            QTest::mouseClick(&ButtonOf(b.form, preset.button), Qt::LeftButton);

            QCOMPARE(BoxOf(b.form, preset.box).text(), QStringLiteral("Fehler"));
            QCOMPARE(std::make_pair(b.board.HighFuse(), b.board.LowFuse()), before);
            QVERIFY(b.dialogs->shown.empty());
            QVERIFY(b.board.ResetHigh());
            QCOMPARE(b.board.Chip().mode, std::uint8_t{0});

            b.board.SetFusesStuck(false);
            QTest::mouseClick(&ButtonOf(b.form, preset.button), Qt::LeftButton);
            QCOMPARE(BoxOf(b.form, preset.box).text(), QStringLiteral(" ok "));
            QCOMPARE(b.board.HighFuse(), preset.high);
            QCOMPARE(b.board.LowFuse(), preset.low);
        }
    }

    void boardAbsentDuringFlashFailsWithoutErase()
    {
        Bench b;
        std::vector<std::uint8_t> old(sim::kFlashSize, 0x5A);
        b.board.SetFlash(old);
        b.board.SetBoardAbsent(true);
        b.chosenFile = QStringLiteral(FIRMWARE_HEX);

        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        QCOMPARE(b.form.Edit6.text(), QStringLiteral(" Fehler"));
        QVERIFY(b.board.Flash() == old);
        QCOMPARE(b.form.ProgressBar2.value(), 0);
        const sim::ChipInfo chip = b.board.Chip();
        QCOMPARE(chip.latch & 0xC8, 0x08); // RESET high, SCK and MOSI low
        QCOMPARE(chip.mode, std::uint8_t{0});
    }

    void cancelledDialogProgramsTheEarlierImageAgain()
    {
        Bench b;
        QTest::mouseClick(&b.form.ButtonKal, Qt::LeftButton);
        b.chosenFile = QStringLiteral(FIRMWARE_HEX);
        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);
        const QString listing = b.form.Memo1.toPlainText();
        b.board.SetFlash(std::vector<std::uint8_t>(sim::kFlashSize, 0x00));

        b.chosenFile.clear(); // cancelled
        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        QCOMPARE(b.form.Edit6.text(), QStringLiteral("  ok  "));
        QVERIFY(b.board.Flash() == ExpectedFlash(ReadFile(FIRMWARE_BIN)));
        QCOMPARE(b.form.Memo1.toPlainText(), listing);
    }

    // The real dialog: Intel-HEX files or all files, only an existing file,
    // and the next time it opens in the folder of the file chosen last;
    // Cancel then programs that file's image again.
    void theRealDialogOpensInTheFolderOfTheFileChosenLast()
    {
        Bench b;
        b.form.SetHexFileChooser({});
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString chosen = folder.path() + QStringLiteral("/blink.hex");
        QVERIFY(QFile::copy(QStringLiteral(FIRMWARE_HEX), chosen));
        QTest::mouseClick(&b.form.ButtonKal, Qt::LeftButton);
        b.ShowTab(2);

        bool accepted = false;
        OnFileDialog([&](QFileDialog& dialog) {
            QCOMPARE(dialog.fileMode(), QFileDialog::ExistingFile);
            QCOMPARE(dialog.acceptMode(), QFileDialog::AcceptOpen);
            QCOMPARE(dialog.nameFilters(),
                     QStringList({QStringLiteral("Intel-HEX (*.hex)"), QStringLiteral("Alle Dateien (*)")}));
            QCOMPARE(dialog.selectedNameFilter(), QStringLiteral("Intel-HEX (*.hex)"));
            // Not yet in the folder of the file about to be chosen.
            QVERIFY(Canonical(dialog.directory().absolutePath()) != Canonical(folder.path()));
            QLineEdit& name = FileNameBox(dialog);
            QVERIFY(name.text().isEmpty());
            // A name that does not exist is not accepted.
            QTest::keyClicks(&name, QStringLiteral("missing.hex"));
            QTest::keyClick(&name, Qt::Key_Return);
            QVERIFY(dialog.isVisible());
            ChoosePath(dialog, chosen, &accepted);
        });
        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        QVERIFY(accepted);
        QCOMPARE(b.form.Edit6.text(), QStringLiteral("  ok  "));
        QVERIFY(b.board.Flash() == ExpectedFlash(ReadFile(FIRMWARE_BIN)));

        b.board.SetFlash(std::vector<std::uint8_t>(sim::kFlashSize, 0x00));
        bool cancelled = false;
        OnFileDialog([&](QFileDialog& dialog) {
            QCOMPARE(Canonical(dialog.directory().absolutePath()), Canonical(folder.path()));
            DialogButton(dialog, QDialogButtonBox::Cancel).click();
            cancelled = !dialog.isVisible();
        });
        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        QVERIFY(cancelled);
        QCOMPARE(b.form.Edit6.text(), QStringLiteral("  ok  "));
        QVERIFY(b.board.Flash() == ExpectedFlash(ReadFile(FIRMWARE_BIN)));
        QVERIFY(b.dialogs->shown.empty());
    }

    // A bootloader at 0x7800 that fills the 2 KB boot section, as avr-objcopy
    // writes it, start-address record (type 03) included: the boot section
    // holds the binary, the rest of the flash is erased, and bytes 0 to 3
    // (where a loader storing that record would put it) stay 0xFF.
    void bootloaderFillsTheBootSection()
    {
        const std::string file = ReadText(BOOT_HEX);
        QVERIFY(file.find(":04000003") != std::string::npos);
        const auto binary = ReadFile(BOOT_BIN);
        QCOMPARE(binary.size(), std::size_t{2048});
        Bench b;
        b.board.SetFlash(std::vector<std::uint8_t>(sim::kFlashSize, 0x5A));
        QTest::mouseClick(&b.form.ProgBoot, Qt::LeftButton);
        QCOMPARE(b.form.Edit7.text(), QStringLiteral(" ok "));
        b.ShowTab(2);
        b.chosenFile = QStringLiteral(BOOT_HEX);
        const auto opensBefore = b.board.Chip().opens;

        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        QCOMPARE(b.form.Edit6.text(), QStringLiteral("  ok  "));
        const auto flash = b.board.Flash();
        QVERIFY(flash == ExpectedFlash(binary, 0x7800));
        QVERIFY(std::all_of(flash.begin(), flash.begin() + 4, [](std::uint8_t v) { return v == 0xFF; }));
        QCOMPARE(b.form.ProgressBar2.maximum(), 512); // 256 pages written and read back, blank ones counted
        // Only the boot section's 16 pages are written (16 frames) and read
        // back (four frames), besides 4 + 2 drives, 8 exchanges and the end.
        QCOMPARE(b.board.Chip().opens - opensBefore, std::uint64_t{4 + 8 + 16 + 4 + 2 + 1});
        QVERIFY(b.dialogs->shown.empty());
        QVERIFY(b.board.Violations().empty());
        QVERIFY(b.form.Memo1.toPlainText().endsWith(QStringLiteral("0000  00 00 78 00\n0000 ")));
    }

    // The example program as other tools write it: LF-only lines, extended
    // linear and segment address records and a start linear address record.
    void programFileWithLfLinesAndExtendedAddresses()
    {
        const std::string file = ReadText(RESTYLED_HEX);
        QVERIFY(file.find('\r') == std::string::npos);
        QVERIFY(file.find(":020000040000FA\n") != std::string::npos);
        QVERIFY(file.find(":020000020010EC\n") != std::string::npos);
        QVERIFY(file.find(":0400000500000000F7\n") != std::string::npos);
        Bench b;
        b.board.SetFlash(std::vector<std::uint8_t>(sim::kFlashSize, 0x5A));
        b.ShowTab(2);
        b.chosenFile = QStringLiteral(RESTYLED_HEX);

        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        QCOMPARE(b.form.Edit6.text(), QStringLiteral("  ok  "));
        QVERIFY(b.board.Flash() == ExpectedFlash(ReadFile(FIRMWARE_BIN)));
        QVERIFY(b.dialogs->shown.empty());
    }

    // A damaged file after a good one: one error box naming the line and the
    // fault; nothing is erased or programmed, the listing stays and Edit6 is
    // emptied; so for a file that cannot be opened. Cancel then programs the
    // good image again.
    void refusedFileThenCancelProgramsTheLastGoodImage()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        std::string damaged = ReadText(FIRMWARE_HEX);
        const std::size_t third = damaged.find(":", damaged.find(":", 1) + 1);
        damaged[third + 9] = damaged[third + 9] == '0' ? '1' : '0'; // the first data digit
        const QString damagedPath = folder.path() + QStringLiteral("/damaged.hex");
        std::ofstream(damagedPath.toStdString(), std::ios::binary) << damaged;

        Bench b;
        const Bench::Kept kept = b.AfterAGoodRun();
        QVERIFY(!QTest::currentTestFailed());
        b.form.Edit6.setText(QStringLiteral("unchanged"));
        b.chosenFile = damagedPath;
        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        b.CheckOneErrorBox();
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY2(b.dialogs->shown[0].text.startsWith(QStringLiteral("Zeile 3 der HEX-Datei: falsche Prüfsumme")),
                 qPrintable(b.dialogs->shown[0].text));
        b.CheckNothingTouched(kept);
        QVERIFY(!QTest::currentTestFailed());

        // A chosen file that cannot be opened: a box naming it, and again
        // nothing erased or programmed.
        b.form.Edit6.setText(QStringLiteral("unchanged"));
        b.chosenFile = folder.path() + QStringLiteral("/gone.hex");
        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        QCOMPARE(b.dialogs->shown.size(), std::size_t{2});
        QVERIFY2(b.dialogs->shown[1].text.contains(b.chosenFile), qPrintable(b.dialogs->shown[1].text));
        b.CheckNothingTouched(kept);
        QVERIFY(!QTest::currentTestFailed());

        b.chosenFile.clear(); // cancelled
        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        QCOMPARE(b.form.Edit6.text(), QStringLiteral("  ok  "));
        QVERIFY(b.board.Flash() == ExpectedFlash(ReadFile(FIRMWARE_BIN)));
        QCOMPARE(b.form.Memo1.toPlainText(), kept.listing);
        QCOMPARE(b.dialogs->shown.size(), std::size_t{2});
    }

    // Files that end before their end record, as a broken download leaves
    // them, after a good run: each gets one box saying so; the board's flash
    // is not touched (the adapter is not even opened), Edit6 is emptied and
    // the listing stays.
    void emptyOrCutFileLeavesTheFlashUntouched()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const std::string good = ReadText(FIRMWARE_HEX);
        // Up to and with the line end of the third line.
        std::size_t third = 0;
        for (int i = 0; i < 3; ++i)
            third = good.find('\n', third) + 1;
        const std::size_t end = good.find(":00000001FF");
        QVERIFY(third > 0 && end != std::string::npos && third < end);
        struct Case {
            const char* name;
            std::string bytes;
            QString text;
        };
        const Case cases[] = {
            {"empty.hex", "", QStringLiteral("Die HEX-Datei ist leer.")},
            {"cut.hex", good.substr(0, third),
             QStringLiteral("Die HEX-Datei endet nach Zeile 3 ohne Endedatensatz (Typ 01): sie ist unvollständig.")},
            {"ctrl-z.hex", good.substr(0, end) + "\x1A" + good.substr(end),
             QStringLiteral("Die HEX-Datei endet nach Zeile %1 mit einem Strg-Z-Zeichen (Code 1A), vor dem "
                            "Endedatensatz (Typ 01).")
                 .arg(std::count(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(end), '\n'))},
        };

        Bench b;
        const Bench::Kept kept = b.AfterAGoodRun();
        QVERIFY(!QTest::currentTestFailed());

        for (const Case& c : cases) {
            const QString path = folder.path() + QLatin1Char('/') + QLatin1String(c.name);
            std::ofstream(path.toStdString(), std::ios::binary) << c.bytes;
            b.dialogs->shown.clear();
            b.form.Edit6.setText(QStringLiteral("  ok  "));
            b.chosenFile = path;

            QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

            b.CheckOneErrorBox();
            QVERIFY2(!QTest::currentTestFailed(), c.name);
            QVERIFY2(b.dialogs->shown[0].text.startsWith(c.text), qPrintable(b.dialogs->shown[0].text));
            QVERIFY(b.dialogs->shown[0].text.endsWith(
                QStringLiteral("Die Datei wurde nicht geladen, es wurde nichts gelöscht oder programmiert.")));
            b.CheckNothingTouched(kept);
            QVERIFY2(!QTest::currentTestFailed(), c.name);
            QCOMPARE(b.form.ProgressBar2.value(), 0);
        }
    }

    // A FIFO chosen in the real dialog: the box names it, the window keeps
    // answering (the FIFO is never opened: an open for reading would wait
    // for a writer), and nothing is programmed.
    void fifoChosenInTheRealDialogGetsABoxAndBlocksNothing()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString fifo = folder.path() + QStringLiteral("/pipe.hex");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

        Bench b;
        const Bench::Kept kept = b.AfterAGoodRun();
        QVERIFY(!QTest::currentTestFailed());
        b.form.SetHexFileChooser({});

        testsupport::FifoRescue rescue(fifo.toStdString());
        bool accepted = false;
        OnFileDialog([&](QFileDialog& dialog) { ChoosePath(dialog, fifo, &accepted); });
        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        QVERIFY(accepted);
        b.CheckOneErrorBox();
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(b.dialogs->shown[0].text, QStringLiteral("Die Datei \"") + fifo
                                               + QStringLiteral("\" ist keine gewöhnliche Datei, sondern eine "
                                                                "benannte Pipe (FIFO). Es wurde nichts gelöscht "
                                                                "oder programmiert."));
        // The window answers: a tab switch and a timer run at once.
        bool ticked = false;
        QTimer::singleShot(0, [&] { ticked = true; });
        b.ShowTab(0);
        QVERIFY(QTest::qWaitFor([&] { return ticked; }, 5000));
        QVERIFY(b.form.PanelStart.isVisibleTo(&b.form));
        QVERIFY2(!rescue.Finish(), "the FIFO was opened for reading");
        b.CheckNothingTouched(kept);
    }

    // At the run's pumps the window stays usable: a tab switch and the
    // about box run nested and the run goes on.
    void tabSwitchAndAboutBoxRunNestedDuringARun()
    {
        Bench b;
        QTest::mouseClick(&b.form.ButtonKal, Qt::LeftButton);
        b.ShowTab(2);
        b.chosenFile = QStringLiteral(FIRMWARE_HEX);
        int nested = 0;
        Bench::AtNextPump([&] {
            QVERIFY(isp::RunGuard::Running());
            b.ShowTab(0);
            ++nested;
            Bench::AtNextPump([&] {
                QVERIFY(isp::RunGuard::Running());
                b.form.ber1Click();
                ++nested;
            });
        });

        QTest::mouseClick(&b.form.Upload, Qt::LeftButton);

        QCOMPARE(nested, 2);
        QVERIFY(b.form.PanelStart.isVisibleTo(&b.form));
        QCOMPARE(b.dialogs->shown.size(), std::size_t{1});
        QCOMPARE(b.dialogs->shown[0].kind, app::DialogKind::Plain);
        QCOMPARE(b.form.Edit6.text(), QStringLiteral("  ok  "));
        QVERIFY(b.board.Flash() == ExpectedFlash(ReadFile(FIRMWARE_BIN)));
    }

    // A close during a run takes effect when the run has ended: the window
    // stays meanwhile; then the settings file is written and the event loop
    // ends, with the release done.
    void closingDuringARunEndsTheProgramAfterTheRun()
    {
        Bench b;
        QTest::mouseClick(&b.form.ButtonKal, Qt::LeftButton);
        b.chosenFile = QStringLiteral(FIRMWARE_HEX);
        QApplication::setQuitOnLastWindowClosed(true);
        bool writtenAtClose = true;
        bool visibleAfterClose = false;
        bool runningAtClose = false;
        QTimer::singleShot(0, &b.form, [&] {
            Bench::AtNextPump([&] {
                b.form.close();
                writtenAtClose = std::filesystem::exists("Talven.ini");
                visibleAfterClose = b.form.isVisible();
                runningAtClose = isp::RunGuard::Running();
            });
            b.form.UploadClick();
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QApplication::exit(3); });
        watchdog.start(60000);

        const int code = QApplication::exec();
        QApplication::setQuitOnLastWindowClosed(false);

        QCOMPARE(code, 0);
        QVERIFY(!writtenAtClose);
        QVERIFY(visibleAfterClose);
        QVERIFY(runningAtClose);
        QVERIFY(std::filesystem::exists("Talven.ini"));
        QVERIFY(!b.form.isVisible());
        QVERIFY(!isp::RunGuard::Running());
        QCOMPARE(b.form.Edit6.text(), QStringLiteral("  ok  "));
        QVERIFY(b.board.Flash() == ExpectedFlash(ReadFile(FIRMWARE_BIN)));
        QVERIFY(b.board.ResetHigh());
        QCOMPARE(b.board.Chip().mode, std::uint8_t{0});
    }
};

QTEST_MAIN(ProgrammingE2eTest)
#include "programming_e2e_test.moc"
