// The window around its fuse and flash runs, on the simulated board in
// process: a close asked for while a run lasts, the keyboard focus after a
// run, and Qt's own texts (the open dialog of "HEX  >  Flash") in German.
// Each test works in a fresh working directory.
#include "app/close_signals.h"
#include "app/dialogs.h"
#include "app/form1.h"
#include "app/qtgerman.h"
#include "isp/flashprog.h"
#include "isp/fuses.h"
#include "isp/runguard.h"
#include "tests/support/intel_hex_file.h"

#include "tests/app/file_limits.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/window_on_board.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QTreeView>

#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

using testsupport::ScratchDir;

namespace {

enum class RunKind { Fuses, Flash };

// A started window on the simulated board, whose runs' waits take no time.
// The HEX file comes from a seam unless the real open dialog is wanted.
struct BoardForm : testsupport::WindowOnBoard {
    explicit BoardForm(bool realOpenDialog = false)
        : WindowOnBoard(testsupport::Waits::Charged, {.openDialog = realOpenDialog})
    {
        ChooseHexFile(std::filesystem::absolute("image.hex"), image);
    }

    bool HoldsImage() const { return FlashHolds(image); }
    bool HoldsPreset() const { return FusesHold(isp::PresetFor(isp::FuseButton::ProgramHex)); }
    // What the run of `kind` shows in its box, and whether the board holds what it writes.
    QString Result(RunKind kind) const { return kind == RunKind::Fuses ? form.Edit4.text() : form.Edit6.text(); }
    bool Written(RunKind kind) const { return kind == RunKind::Fuses ? HoldsPreset() : HoldsImage(); }
    static QString OkText(RunKind kind)
    {
        return QString::fromLatin1(kind == RunKind::Fuses ? isp::kFuseOk : isp::kFlashOk);
    }

    // Twelve pages of bytes other than 0xFF.
    std::vector<std::uint8_t> image = testsupport::PatternImage(12, 7, 3, 251);
};

enum class CloseBy { TitleBar, Beenden };

// The click that starts a run of `kind`, on its own tab.
void StartRun(app::TForm1& form, RunKind kind)
{
    form.TabControl1.Tabs()->setCurrentIndex(kind == RunKind::Fuses ? 1 : 2);
    if (kind == RunKind::Fuses)
        form.ProgramHex.click();
    else
        form.Upload.click();
}

// Asks for a close from the event loop, so that the first message pump of
// the run that starts next delivers it. The title-bar close (and the close
// key, which the window manager turns into the same request) reaches the
// window as a close event from the window system.
void AskForCloseSoon(app::TForm1& form, CloseBy by)
{
    if (by == CloseBy::TitleBar)
        QCoreApplication::postEvent(form.windowHandle(), new QCloseEvent);
    else
        QMetaObject::invokeMethod(&form, [&form] { form.beenden1.trigger(); }, Qt::QueuedConnection);
}

// What the window was doing when each close request reached it.
class CloseRequests : public QObject {
public:
    explicit CloseRequests(QWidget& window) : window_(window) { window_.installEventFilter(this); }
    ~CloseRequests() override { window_.removeEventFilter(this); }

    struct Seen {
        bool running;
        bool settingsWritten;
    };
    std::vector<Seen> seen;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &window_ && event->type() == QEvent::Close)
            seen.push_back({isp::RunGuard::Running(), std::filesystem::exists("Talven.ini")});
        return false;
    }

private:
    QWidget& window_;
};

// The close signals at their default action for the length of a test,
// whatever the test program was started with (a background job ignores
// SIGINT).
class DefaultCloseSignals {
public:
    DefaultCloseSignals()
    {
        for (std::size_t i = 0; i < app::CloseSignals::kSignals.size(); ++i)
            previous_[i] = std::signal(app::CloseSignals::kSignals[i], SIG_DFL);
    }
    ~DefaultCloseSignals()
    {
        for (std::size_t i = 0; i < app::CloseSignals::kSignals.size(); ++i)
            std::signal(app::CloseSignals::kSignals[i], previous_[i]);
    }
    DefaultCloseSignals(const DefaultCloseSignals&) = delete;
    DefaultCloseSignals& operator=(const DefaultCloseSignals&) = delete;

private:
    std::array<void (*)(int), app::CloseSignals::kSignals.size()> previous_{};
};

QString WithoutAccel(QString text)
{
    text = text.left(text.indexOf(QLatin1Char('\t')));  // a shortcut after a tab
    return text.remove(QLatin1Char('&'));
}

// What the open dialog shows: window title, labels, buttons, file types and
// the context menu of its file-name box.
struct DialogTexts {
    QString title;
    QStringList labels;
    QStringList buttons;
    QStringList types;
    QStringList nameBoxMenu;
};

DialogTexts ReadTexts(QFileDialog& dialog)
{
    DialogTexts texts;
    texts.title = dialog.windowTitle();
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        if (label->isVisible() && !label->text().isEmpty())
            texts.labels << WithoutAccel(label->text());
    for (const QDialogButtonBox* box : dialog.findChildren<QDialogButtonBox*>())
        for (const QAbstractButton* button : box->buttons())
            texts.buttons << WithoutAccel(button->text());
    texts.types = dialog.nameFilters();
    if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        const std::unique_ptr<QMenu> menu(name->createStandardContextMenu());
        for (const QAction* action : menu->actions())
            if (!action->isSeparator())
                texts.nameBoxMenu << WithoutAccel(action->text());
    }
    return texts;
}

} // namespace

Q_DECLARE_METATYPE(RunKind)
Q_DECLARE_METATYPE(CloseBy)

class RunsTest : public testsupport::WindowTestCase {
    Q_OBJECT

private slots:
    void closeDuringRunTakesEffectAtItsEnd_data()
    {
        QTest::addColumn<RunKind>("kind");
        QTest::addColumn<CloseBy>("by");
        QTest::newRow("fuse run, title bar") << RunKind::Fuses << CloseBy::TitleBar;
        QTest::newRow("fuse run, Beenden") << RunKind::Fuses << CloseBy::Beenden;
        QTest::newRow("flash run, title bar") << RunKind::Flash << CloseBy::TitleBar;
        QTest::newRow("flash run, Beenden") << RunKind::Flash << CloseBy::Beenden;
    }

    void closeDuringRunTakesEffectAtItsEnd()
    {
        QFETCH(RunKind, kind);
        QFETCH(CloseBy, by);
        BoardForm b;
        app::PortNumber = 3;
        struct Seen {
            bool running;
            bool visible;
            bool settingsWritten;
        };
        const auto seen = [&b] {
            return Seen{isp::RunGuard::Running(), b.form.isVisible(), std::filesystem::exists("Talven.ini")};
        };
        std::optional<Seen> atClose;
        std::optional<Seen> atRelease;  // the last rise of RESET: the release at the run's end
        b.board.SetResetListener([&](bool high) {
            if (high && atClose)
                atRelease = seen();
        });
        AskForCloseSoon(b.form, by);
        QMetaObject::invokeMethod(&b.form, [&] { atClose = seen(); }, Qt::QueuedConnection);

        StartRun(b.form, kind);

        QVERIFY2(atClose && atClose->running, "the close came during the run");
        QVERIFY(atClose->visible);
        QVERIFY(!atClose->settingsWritten);
        QVERIFY(atRelease);
        QVERIFY(atRelease->visible);
        QVERIFY(!atRelease->settingsWritten);
        // The run went to its end.
        QCOMPARE(b.Result(kind), BoardForm::OkText(kind));
        QVERIFY(b.Written(kind));
        QVERIFY(b.Released());
        QVERIFY(b.form.isVisible());  // the close follows from the event loop

        QTRY_VERIFY(!b.form.isVisible());
        QCOMPARE(ScratchDir::Read("Talven.ini"), std::string("COM3\r\n"));
        QVERIFY(b.dialogs->shown.empty());
    }

    void closeDuringRunWithFullDiskKeepsTheWindow()
    {
        ScratchDir::Write("Talven.ini", "COM2\r\n");
        BoardForm b;
        app::PortNumber = 4;
        AskForCloseSoon(b.form, CloseBy::Beenden);
        {
            const testing_app::FileSizeLimit full(3);  // the disk fills up part-way through the line
            StartRun(b.form, RunKind::Flash);
            QVERIFY(b.HoldsImage());
            QTRY_COMPARE(b.dialogs->shown.size(), size_t{1});
        }
        QVERIFY(b.form.isVisible());
        QCOMPARE(b.dialogs->shown[0].kind, app::DialogKind::Error);
        QCOMPARE(b.dialogs->shown[0].text, QStringLiteral("Zu wenig Speicherplatz."));
        QCOMPARE(ScratchDir::Read("Talven.ini"), std::string("COM2\r\n"));

        // The refused close is not carried over to the next run.
        StartRun(b.form, RunKind::Fuses);
        QCOMPARE(b.form.Edit4.text(), QString::fromLatin1(isp::kFuseOk));
        QTest::qWait(50);
        QVERIFY(b.form.isVisible());

        b.form.close();
        QVERIFY(!b.form.isVisible());
        QCOMPARE(ScratchDir::Read("Talven.ini"), std::string("COM4\r\n"));
    }

    void signalClosesAsTheCloseButtonDoes_data()
    {
        QTest::addColumn<int>("sig");
        QTest::addColumn<bool>("duringRun");
        QTest::addColumn<RunKind>("kind");
        QTest::newRow("SIGTERM, idle") << SIGTERM << false << RunKind::Flash;
        QTest::newRow("SIGHUP, idle") << SIGHUP << false << RunKind::Flash;
        QTest::newRow("SIGINT, idle") << SIGINT << false << RunKind::Flash;
        QTest::newRow("SIGTERM, flash run") << SIGTERM << true << RunKind::Flash;
        QTest::newRow("SIGHUP, fuse run") << SIGHUP << true << RunKind::Fuses;
    }

    // A close signal is a close request: idle, the window closes at once;
    // during a run, the run goes to its end and then the window closes, as
    // with the title bar's button. Either way the settings file is written.
    void signalClosesAsTheCloseButtonDoes()
    {
        QFETCH(int, sig);
        QFETCH(bool, duringRun);
        QFETCH(RunKind, kind);
        const DefaultCloseSignals defaults;
        BoardForm b;
        app::PortNumber = 6;
        const app::CloseSignals closeSignals(b.form);
        QVERIFY(closeSignals.Ok());
        const CloseRequests requests(b.form);
        if (!duringRun) {
            ::kill(::getpid(), sig);
            QTRY_VERIFY(!b.form.isVisible());
            QCOMPARE(requests.seen.size(), size_t{1});
        } else {
            // Sent at the run's first message pump.
            QMetaObject::invokeMethod(&b.form, [sig] { ::kill(::getpid(), sig); }, Qt::QueuedConnection);
            StartRun(b.form, kind);
            QVERIFY(!requests.seen.empty());
            QVERIFY2(requests.seen.front().running, "the signal's close came during the run");
            QVERIFY(!requests.seen.front().settingsWritten);
            QCOMPARE(b.Result(kind), BoardForm::OkText(kind));
            QVERIFY(b.Written(kind));
            QVERIFY(b.Released());
            QVERIFY(b.form.isVisible());  // the close follows from the event loop
            QTRY_VERIFY(!b.form.isVisible());
        }
        QCOMPARE(ScratchDir::Read("Talven.ini"), std::string("COM6\r\n"));
        QVERIFY(b.dialogs->shown.empty());
    }

    // A signal ignored when the handlers are set up (nohup) stays ignored;
    // one instance at a time; the handlers found before come back after it.
    void ignoredSignalStaysIgnoredAndHandlersComeBack()
    {
        const DefaultCloseSignals defaults;
        std::signal(SIGHUP, SIG_IGN);
        BoardForm b;
        {
            const app::CloseSignals closeSignals(b.form);
            QVERIFY(closeSignals.Ok());
            const app::CloseSignals second(b.form);
            QVERIFY(!second.Ok());
            ::kill(::getpid(), SIGHUP);
            QCoreApplication::processEvents();
            QVERIFY(b.form.isVisible());
            QVERIFY(!std::filesystem::exists("Talven.ini"));
        }
        for (const int sig : app::CloseSignals::kSignals) {
            struct sigaction now{};
            QCOMPARE(sigaction(sig, nullptr, &now), 0);
            QVERIFY(now.sa_handler == (sig == SIGHUP ? SIG_IGN : SIG_DFL));
        }
        // Set up again once the first has gone.
        const app::CloseSignals again(b.form);
        QVERIFY(again.Ok());
        ::kill(::getpid(), SIGTERM);
        QTRY_VERIFY(!b.form.isVisible());
    }

    void focusAfterRun_data()
    {
        QTest::addColumn<RunKind>("kind");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("movedTo");  // where the user puts the focus during the run
        QTest::newRow("Fuses: Externer Quarz") << RunKind::Fuses << "ProgramHex" << QString();
        QTest::newRow("Fuses: Bootloader 0x3C00") << RunKind::Fuses << "ProgBoot" << QString();
        QTest::newRow("HEX  >  Flash") << RunKind::Flash << "Upload" << QString();
        QTest::newRow("HEX  >  Flash, focus moved meanwhile") << RunKind::Flash << "Upload" << "Memo1";
    }

    void focusAfterRun()
    {
        QFETCH(RunKind, kind);
        QFETCH(QString, button);
        QFETCH(QString, movedTo);
        BoardForm b;
        b.form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&b.form));
        b.form.TabControl1.Tabs()->setCurrentIndex(kind == RunKind::Fuses ? 1 : 2);
        auto* const start = b.form.findChild<QPushButton*>(button);
        QWidget* const moveTo = movedTo.isEmpty() ? nullptr : b.form.findChild<QWidget*>(movedTo);
        start->setFocus();
        QCOMPARE(QApplication::focusWidget(), start);
        QWidget* focusDuringRun = nullptr;
        QMetaObject::invokeMethod(
            &b.form,
            [&] {
                focusDuringRun = QApplication::focusWidget();
                if (moveTo != nullptr)
                    moveTo->setFocus();
            },
            Qt::QueuedConnection);

        QTest::keyClick(start, Qt::Key_Space);

        QVERIFY(b.dialogs->shown.empty());
        QVERIFY(kind == RunKind::Fuses ? b.HoldsPreset() || button != "ProgramHex" : b.HoldsImage());
        QVERIFY(focusDuringRun != nullptr && focusDuringRun != start);  // the disabled button lost it
        QVERIFY(start->isEnabled());
        QCOMPARE(QApplication::focusWidget(), moveTo != nullptr ? moveTo : start);
    }

    void openDialogTexts_data()
    {
        QTest::addColumn<bool>("translationThere");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QStringList>("menu");
        QTest::newRow("German") << true << "Öffnen" << QStringList{"Suchen in:", "Dateiname:", "Dateien des Typs:"}
                                << QStringList{"Öffnen", "Abbrechen"}
                                << QStringList{"Rückgängig", "Wiederherstellen", "Ausschneiden", "Kopieren",
                                               "Einfügen", "Löschen", "Alles auswählen"};
        QTest::newRow("translation missing")
            << false << "Open" << QStringList{"Look in:", "File name:", "Files of type:"}
            << QStringList{"Open", "Cancel"}
            << QStringList{"Undo", "Redo", "Cut", "Copy", "Paste", "Delete", "Select All"};
    }

    // The real open dialog of "HEX  >  Flash", as the tool opens it, with
    // Qt's translation loaded as at start-up or missing.
    void openDialogTexts()
    {
        QFETCH(bool, translationThere);
        QFETCH(QString, title);
        QFETCH(QStringList, labels);
        QFETCH(QStringList, buttons);
        QFETCH(QStringList, menu);
        QTranslator translator;
        const bool loaded =
            app::UseGermanQtTexts(translator, translationThere ? QString() : QString::fromStdString(WorkDir().string()));
        QCOMPARE(loaded, translationThere);
        QVERIFY(QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs));

        BoardForm b(true);
        std::optional<DialogTexts> texts;
        QTimer look;
        connect(&look, &QTimer::timeout, [&] {
            auto* const dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || !dialog->isVisible())
                return;
            look.stop();
            texts = ReadTexts(*dialog);
            // Under an X server (xvfb-run), a picture of the screen to look at.
            if (const QByteArray shot = qgetenv("TALVEN_DIALOG_SHOT"); !shot.isEmpty() && translationThere) {
                QTest::qWait(200);
                dialog->screen()->grabWindow(0).save(QString::fromLocal8Bit(shot));
            }
            dialog->reject();
        });
        look.start(10);
        StartRun(b.form, RunKind::Flash);
        look.stop();

        QVERIFY(texts);
        QCOMPARE(texts->title, title);
        for (const QString& label : labels)
            QVERIFY2(texts->labels.contains(label), qPrintable(label + " in " + texts->labels.join(" | ")));
        QCOMPARE(texts->buttons, buttons);
        QCOMPARE(texts->nameBoxMenu, menu);
        QCOMPARE(texts->types, (QStringList{"Intel-HEX (*.hex)", "Alle Dateien (*)"}));
    }

    // The real open dialog's file list: sizes and dates in German, as the
    // view shows them (its model's display texts), whatever the system
    // locale (C here).
    void openDialogDatesAndSizes()
    {
        QTranslator translator;
        app::UseGermanQtTexts(translator);
        const QString folder = QString::fromStdString((WorkDir() / "list").string());
        QVERIFY(QDir().mkpath(folder));
        const QDateTime modified(QDate(2026, 12, 17), QTime(13, 45));
        const struct {
            const char* name;
            qsizetype bytes;
            const char* size;
        } files[] = {{"empty.hex", 0, "0 Bytes"}, {"page.hex", 1427, "1,39 KiB"}, {"large.hex", 3 << 20, "3,00 MiB"}};
        for (const auto& f : files) {
            QFile file(folder + '/' + f.name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(QByteArray(f.bytes, 'x')), f.bytes);
            QVERIFY(file.flush()); // before the time is set: a later write would change it
            QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
        }
        QVERIFY(QDir(folder).mkdir("sub"));

        BoardForm b(true);
        QMap<QString, QStringList> shown; // name: size, date
        QTimer look;
        int ticks = 0;
        connect(&look, &QTimer::timeout, [&] {
            auto* const dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || !dialog->isVisible())
                return;
            if (ticks++ == 0)
                dialog->setDirectory(folder);
            auto* const view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
            if (view == nullptr)
                return;
            const QAbstractItemModel* const model = view->model();
            shown.clear();
            for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
                const auto text = [&](int column) {
                    return model->index(row, column, view->rootIndex()).data(Qt::DisplayRole).toString();
                };
                shown[text(0)] = QStringList{text(1), text(3)};
            }
            // The model fills in the background; a second at most.
            if (shown.size() == 4 || ticks > 100) {
                look.stop();
                if (const QByteArray shot = qgetenv("TALVEN_DIALOG_SHOT"); !shot.isEmpty())
                    dialog->grab().save(QString::fromLocal8Bit(shot));
                dialog->reject();
            }
        });
        look.start(10);
        StartRun(b.form, RunKind::Flash);
        look.stop();

        const QString date = QStringLiteral("17.12.26 13:45");
        for (const auto& f : files)
            QCOMPARE(shown.value(f.name), (QStringList{f.size, date}));
        QCOMPARE(shown.value("sub").value(0), QString()); // a folder has no size
    }
};

QTEST_MAIN(RunsTest)
#include "form1_runs_test.moc"
