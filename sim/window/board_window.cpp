#include "sim/window/board_window.h"

#include <QFileDialog>
#include <QSignalBlocker>

#include <iterator>
#include <utility>

namespace sim::window {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The window keeps this width whatever its texts say: long ones wrap or are
// shortened, so that growing byte counts never push it off the screen.
constexpr int kWidthInEms = 44;

// The speed box's entries, in its order.
constexpr Speed kSpeeds[] = {Speed::Run, Speed::Pause, Speed::Tenth, Speed::Hundredth, Speed::Thousandth};

QString SpeedEntry(Speed speed)
{
    switch (speed) {
    case Speed::Run: return QStringLiteral("Echtzeit");
    case Speed::Pause: return QStringLiteral("Pause");
    case Speed::Tenth: return QStringLiteral("1/10");
    case Speed::Hundredth: return QStringLiteral("1/100");
    case Speed::Thousandth: return QStringLiteral("1/1000");
    }
    return {};
}

// A line under the facts: red while it tells of a problem, hidden while it
// has nothing to say.
void ShowStateLine(QLabel& label, const std::string& text, bool problem)
{
    const QString shown = Q(text);
    label.setText(shown);
    const QString style = problem ? QStringLiteral("color: #c00000;") : QString();
    if (label.styleSheet() != style)
        label.setStyleSheet(style);
    label.setVisible(!shown.isEmpty());
}

} // namespace

BoardWindow::BoardWindow(Act act) : act_(std::move(act))
{
    setWindowTitle(QStringLiteral("Talven-Platine (simuliert)"));
    adapterPlugged.setText(QStringLiteral("USB-Adapter eingesteckt"));
    boardPresent.setText(QStringLiteral("Platine angeschlossen (Spannung)"));
    resetButton.setText(QStringLiteral("Reset-Taster"));
    for (const Speed each : kSpeeds)
        speed.addItem(SpeedEntry(each));
    speed.setAccessibleName(QStringLiteral("Geschwindigkeit"));
    speed.setToolTip(QStringLiteral("Geschwindigkeit des Prozessors"));

    traceButton.setText(QStringLiteral("Aufzeichnung starten …"));
    traceButton.setToolTip(QStringLiteral("Zeichnet alle Pins als Value Change Dump (VCD) in eine Datei auf"));
    askPath_ = [this] {
        return QFileDialog::getSaveFileName(this, QStringLiteral("Aufzeichnung speichern"),
                                            QStringLiteral("board.vcd"), QStringLiteral("VCD (*.vcd)"))
            .toStdString();
    };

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
    form->addRow(&traceState);
    file.setTextInteractionFlags(Qt::TextSelectableByMouse);
    serial.setTextInteractionFlags(Qt::TextSelectableByMouse);
    fileState.setTextInteractionFlags(Qt::TextSelectableByMouse);
    traceState.setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A fixed width: texts that may grow wrap, the path is shortened in its
    // middle (whole in its tooltip).
    for (QLabel* wraps : {&coreState, &fuses, &clock, &flash, &serial, &line, &fileState, &traceState})
        wraps->setWordWrap(true);
    file.setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    fileState.hide();
    traceState.hide();

    switches_.addWidget(&resetButton);
    switches_.addStretch(1);
    switches_.addWidget(&speed);

    // The switches and facts at the left, where they always were, the
    // drawing beside them.
    setLayout(&row_);
    row_.addWidget(&side, 0, Qt::AlignTop);
    row_.addWidget(&board, 1);
    side.setLayout(&column_);
    column_.setContentsMargins(0, 0, 0, 0);
    column_.addWidget(&adapterPlugged);
    column_.addWidget(&boardPresent);
    column_.addLayout(&switches_);
    traceRow_.addWidget(&traceButton);
    traceRow_.addStretch(1);
    column_.addLayout(&traceRow_);
    column_.addLayout(&form_);
    column_.addStretch(1);
    side.setFixedWidth(fontMetrics().horizontalAdvance(QLatin1Char('M')) * kWidthInEms);

    connect(&adapterPlugged, &QCheckBox::toggled, this, [this](bool on) {
        act_(WindowAction{WindowAction::Kind::PlugAdapter, on, Speed::Run, {}});
    });
    connect(&boardPresent, &QCheckBox::toggled, this, [this](bool on) {
        act_(WindowAction{WindowAction::Kind::Power, on, Speed::Run, {}});
    });
    connect(&resetButton, &QPushButton::clicked, this,
            [this] { act_(WindowAction{WindowAction::Kind::Reset, false, Speed::Run, {}}); });
    board.onReset = [this] { act_(WindowAction{WindowAction::Kind::Reset, false, Speed::Run, {}}); };
    connect(&speed, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(std::size(kSpeeds)))
            RequestSpeed(kSpeeds[index]);
    });
    connect(&traceButton, &QPushButton::clicked, this, [this] { TraceClicked(); });
    Show(BoardFacts{});
}

void BoardWindow::TraceClicked()
{
    if (traceRunning_) {
        act_(WindowAction{WindowAction::Kind::StopTrace, false, Speed::Run, {}});
        return;
    }
    const std::string path = askPath_ ? askPath_() : std::string();
    if (!path.empty())
        act_(WindowAction{WindowAction::Kind::StartTrace, false, Speed::Run, path});
}

void BoardWindow::RequestSpeed(Speed speed)
{
    act_(WindowAction{WindowAction::Kind::SetSpeed, false, speed, {}});
}

void BoardWindow::Show(const BoardFacts& facts)
{
    {
        // The adapter may also have been pulled or plugged from outside.
        const QSignalBlocker quiet(adapterPlugged);
        adapterPlugged.setChecked(facts.adapterPlugged);
    }
    {
        // The board may start taken away (--board-absent).
        const QSignalBlocker quiet(boardPresent);
        boardPresent.setChecked(facts.powered);
    }
    {
        const QSignalBlocker quiet(speed);
        for (std::size_t i = 0; i < std::size(kSpeeds); ++i)
            if (kSpeeds[i] == facts.speed && speed.currentIndex() != static_cast<int>(i))
                speed.setCurrentIndex(static_cast<int>(i));
    }
    board.Show(facts.face);
    resetLine.setText(Q(ResetText(facts)));
    coreState.setText(Q(CoreText(facts)));
    fuses.setText(Q(FusesText(facts)));
    clock.setText(Q(ClockLineText(facts)));
    flash.setText(Q(FlashText(facts)));
    serial.setText(Q(SerialText(facts)));
    line.setText(Q(LineLineText(facts)));
    const QString path = Q(facts.filePath);
    file.setText(path.isEmpty() ? QStringLiteral("keine")
                                : file.fontMetrics().elidedText(path, Qt::ElideMiddle, qMax(file.width(), 40)));
    file.setToolTip(path);

    ShowStateLine(fileState, facts.fileStateText, facts.fileProblem);

    traceRunning_ = facts.traceRunning;
    traceButton.setText(facts.traceRunning ? QStringLiteral("Aufzeichnung beenden")
                                           : QStringLiteral("Aufzeichnung starten …"));
    ShowStateLine(traceState, facts.traceText, facts.traceProblem);
    traceState.setToolTip(Q(facts.tracePath));

    // Wrapped texts get the lines they need: the column's height follows
    // them, its width stays; the window is as high as the drawing or the
    // column, whichever is higher.
    const int needed = column_.totalHeightForWidth(side.width());
    if (needed > 0 && needed != side.minimumHeight())
        side.setMinimumHeight(needed);
}

} // namespace sim::window
