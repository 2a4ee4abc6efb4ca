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

} // namespace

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
    file.setTextInteractionFlags(Qt::TextSelectableByMouse);
    serial.setTextInteractionFlags(Qt::TextSelectableByMouse);

    switches_.addWidget(&resetButton);
    switches_.addStretch(1);

    setLayout(&column_);
    column_.addWidget(&adapterPlugged);
    column_.addWidget(&boardPresent);
    column_.addLayout(&switches_);
    column_.addLayout(&form_);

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
    const std::string path = board_.FilePath();
    file.setText(path.empty() ? QStringLiteral("keine") : Q(path));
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
