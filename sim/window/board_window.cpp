#include "sim/window/board_window.h"

#include <QSignalBlocker>

#include <cmath>
#include <cstdio>
#include <utility>

namespace sim::window {

std::string FusePresetName(std::uint8_t low, std::uint8_t high)
{
    struct Preset {
        std::uint8_t low, high;
        const char* name;
    };
    static constexpr Preset kPresets[] = {
        {0xBF, 0xDF, "Externer Quarz"},
        {0xA4, 0xDF, "Interner Oszillator 8 MHz"},
        {0xBF, 0xDA, "Bootloader 0x3C00"},
        {0xE1, 0x99, "Werkszustand"},
    };
    for (const Preset& preset : kPresets)
        if (preset.low == low && preset.high == high)
            return preset.name;
    return {};
}

std::string ClockText(double hz)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g MHz", hz / 1e6);
    return text;
}

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

std::string GermanNames(const std::vector<Memory>& memories)
{
    std::string text;
    for (const Memory m : memories) {
        const char* name = m == Memory::Flash      ? "Flash"
                           : m == Memory::Eeprom   ? "EEPROM"
                           : m == Memory::LowFuse  ? "Low-Fuse"
                           : m == Memory::HighFuse ? "High-Fuse"
                                                   : "Lock-Bits";
        text += (text.empty() ? "" : ", ") + std::string(name);
    }
    return text;
}

// The window keeps this width whatever its texts say: long ones wrap or are
// shortened, so that growing byte counts never push it off the screen.
constexpr int kWidthInEms = 44;

} // namespace

std::string FileStateText(const FileState& state, bool* problem)
{
    *problem = state.problem != FileState::Problem::None;
    const std::string unsaved =
        state.unsaved.empty() ? std::string() : " Nicht gespeichert: " + GermanNames(state.unsaved) + ".";
    switch (state.problem) {
    case FileState::Problem::SaveFailed:
        return "Speichern fehlgeschlagen: " + state.reason + "." + unsaved;
    case FileState::Problem::Deleted:
        return "Datei gelöscht; sie wird beim nächsten Speichern neu angelegt." + unsaved;
    case FileState::Problem::Replaced:
        return "Datei durch eine andere ersetzt; beim nächsten Speichern kommen nur die Änderungen dieses Laufs "
               "darüber" +
               (state.unsaved.empty() ? std::string() : " (" + GermanNames(state.unsaved) + ")") + ".";
    case FileState::Problem::None:
        break;
    }
    switch (state.note) {
    case FileState::Note::Recreated:
        return "Datei war gelöscht und wurde neu angelegt.";
    case FileState::Note::ReplacedAndWritten:
        return state.written.empty() ? std::string("Datei war ersetzt; dieser Lauf hat sie übernommen.")
                                     : "Datei war ersetzt; die Änderungen dieses Laufs (" + GermanNames(state.written) +
                                           ") wurden darübergeschrieben.";
    case FileState::Note::None:
        break;
    }
    return {};
}

BoardWindow::BoardWindow(Board& board, RunningBoard& running, BoardLinks links)
    : board_(board), running_(running), links_(std::move(links))
{
    if (!links_.adapterPlugged)
        links_.adapterPlugged = [this] { return board_.AdapterPresent(); };
    if (!links_.plugAdapter)
        links_.plugAdapter = [this](bool in) { board_.SetAdapterAbsent(!in); };
    setWindowTitle(QStringLiteral("Talven-Platine (simuliert)"));
    adapterPlugged.setText(QStringLiteral("USB-Adapter eingesteckt"));
    boardPresent.setText(QStringLiteral("Platine angeschlossen (Spannung)"));
    resetButton.setText(QStringLiteral("Reset-Taster"));
    adapterPlugged.setChecked(links_.adapterPlugged());
    boardPresent.setChecked(running_.Powered());

    QFormLayout* const form = &form_;
    form->addRow(QStringLiteral("RESET:"), &resetLine);
    form->addRow(QStringLiteral("Prozessor:"), &coreState);
    form->addRow(QStringLiteral("Fuses:"), &fuses);
    form->addRow(QStringLiteral("Takt:"), &clock);
    form->addRow(QStringLiteral("Flash:"), &flash);
    form->addRow(QStringLiteral("Seriell:"), &serial);
    form->addRow(QStringLiteral("Leitung:"), &line);
    form->addRow(QStringLiteral("Datei:"), &file);
    form->addRow(&fileState);
    file.setTextInteractionFlags(Qt::TextSelectableByMouse);
    serial.setTextInteractionFlags(Qt::TextSelectableByMouse);
    fileState.setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A fixed width: texts that may grow wrap, the path is shortened in its
    // middle (whole in its tooltip).
    for (QLabel* wraps : {&coreState, &fuses, &clock, &flash, &serial, &line, &fileState})
        wraps->setWordWrap(true);
    file.setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    fileState.hide();

    switches_.addWidget(&resetButton);
    switches_.addStretch(1);

    setLayout(&column_);
    column_.addWidget(&adapterPlugged);
    column_.addWidget(&boardPresent);
    column_.addLayout(&switches_);
    column_.addLayout(&form_);
    setFixedWidth(fontMetrics().horizontalAdvance(QLatin1Char('M')) * kWidthInEms);

    connect(&adapterPlugged, &QCheckBox::toggled, this, [this](bool on) {
        links_.plugAdapter(on);
        Refresh();
    });
    connect(&boardPresent, &QCheckBox::toggled, this, [this](bool on) {
        running_.SetPowered(on);
        Refresh();
    });
    connect(&resetButton, &QPushButton::clicked, this, [this] {
        running_.PressReset();
        Refresh();
    });
    connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
    timer_.start(200);
    Refresh();
}

void BoardWindow::Refresh()
{
    {
        // The adapter may also have been pulled or plugged from outside.
        const QSignalBlocker quiet(adapterPlugged);
        adapterPlugged.setChecked(links_.adapterPlugged());
    }
    const bool powered = running_.Powered();
    {
        // The board may start taken away (--board-absent).
        const QSignalBlocker quiet(boardPresent);
        boardPresent.setChecked(powered);
    }
    const bool high = board_.ResetHigh();
    resetLine.setText(!powered                    ? QStringLiteral("-")
                      : board_.InProgrammingMode() ? QStringLiteral("low, Programmiermodus")
                      : high                       ? QStringLiteral("high")
                                                   : QStringLiteral("low (gehalten)"));

    QString state;
    if (!powered) {
        state = QStringLiteral("ohne Spannung");
    } else if (running_.NoClock() && high) {
        state = QStringLiteral("steht: kein Takt (Fuses wählen eine Quelle, die die Platine nicht hat)");
    } else {
        switch (running_.Runner().State()) {
        case CoreState::Running:
            state = QStringLiteral("läuft");
            break;
        case CoreState::Stopped:
            state = QStringLiteral("im Reset");
            break;
        case CoreState::Halted:
            state = running_.Runner().Halt() == HaltReason::SleepWithInterruptsOff
                        ? QStringLiteral("angehalten (schläft mit gesperrten Interrupts)")
                        : QStringLiteral("angehalten (abgestürzt)");
            break;
        }
    }
    const std::uint8_t low = board_.LowFuse();
    const std::uint8_t highFuse = board_.HighFuse();
    char fuseText[48];
    std::snprintf(fuseText, sizeof fuseText, "low 0x%02X, high 0x%02X", low, highFuse);
    const std::string preset = FusePresetName(low, highFuse);
    fuses.setText(Q(fuseText) + (preset.empty() ? QString() : QStringLiteral("  (") + Q(preset) + QStringLiteral(")")));

    const double fuseHz = board_.ClockHz();
    const double runHz = running_.StartedClockHz();
    QString clockText = fuseHz > 0.0 ? Q(ClockText(fuseHz)) : QStringLiteral("keiner");
    if (runHz > 0.0 && fuseHz != runHz && running_.Runner().State() != CoreState::Stopped)
        clockText += QStringLiteral(" (läuft noch mit ") + Q(ClockText(runHz)) + QStringLiteral(" bis zum Reset)");
    clock.setText(clockText);

    const std::size_t used = ProgrammedBytes(board_.Flash());
    if (used == 0 && powered && running_.Runner().State() == CoreState::Halted)
        state = QStringLiteral("angehalten (Flash leer: lief bis an sein Ende)");
    coreState.setText(state);

    flash.setText(used == 0 ? QStringLiteral("leer (gelöscht)")
                            : QStringLiteral("%1 von %2 Bytes programmiert").arg(used).arg(AvrRunner::kFlashBytes));

    const UartPty& pty = running_.Pty();
    const std::string serialPath = links_.serialPath.empty() ? pty.SlavePath() : links_.serialPath;
    serial.setText(pty.Ok() ? Q(links_.serialName + " = " + serialPath) +
                                  QStringLiteral(", gesendet %1, empfangen %2 Bytes").arg(pty.BytesOut()).arg(pty.BytesIn())
                            : QStringLiteral("keine (kein Pseudo-Terminal)"));
    const std::optional<LineSettings> settings = running_.Line();
    line.setText(settings ? Q(LineText(*settings)) : QStringLiteral("keine"));
    const QString path = Q(board_.FilePath());
    file.setText(path.isEmpty() ? QStringLiteral("keine")
                                : file.fontMetrics().elidedText(path, Qt::ElideMiddle, qMax(file.width(), 40)));
    file.setToolTip(path);

    bool problem = false;
    const QString fileText = Q(FileStateText(board_.FileStatus(), &problem));
    fileState.setText(fileText);
    const QString style = problem ? QStringLiteral("color: #c00000;") : QString();
    if (fileState.styleSheet() != style)
        fileState.setStyleSheet(style);
    fileState.setVisible(!fileText.isEmpty());

    // Wrapped texts get the lines they need: the height follows them, the
    // width stays.
    const int needed = column_.totalHeightForWidth(width());
    if (needed > 0 && needed != minimumHeight()) {
        setMinimumHeight(needed);
        resize(width(), needed);
    }
}

std::string LineText(const LineSettings& line)
{
    const auto end = [](const LineFrame& f) {
        return std::to_string(std::lround(f.baud)) + " Bd " + std::to_string(f.dataBits) + f.parity
               + std::to_string(f.stopBits);
    };
    return "PC " + end(line.host) + ", Platine "
           + (line.board ? end(*line.board) : std::string("UART nicht eingerichtet")) + "; DTR "
           + (line.dtr ? "an" : "aus") + ", RTS " + (line.rts ? "an" : "aus");
}

} // namespace sim::window
