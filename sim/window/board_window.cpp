#include "sim/window/board_window.h"

#include <QSignalBlocker>

#include <utility>

namespace sim::window {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The window keeps this width whatever its texts say: long ones wrap or are
// shortened, so that growing byte counts never push it off the screen.
constexpr int kWidthInEms = 44;

} // namespace

BoardWindow::BoardWindow(Act act) : act_(std::move(act))
{
    setWindowTitle(QStringLiteral("Talven-Platine (simuliert)"));
    adapterPlugged.setText(QStringLiteral("USB-Adapter eingesteckt"));
    boardPresent.setText(QStringLiteral("Platine angeschlossen (Spannung)"));
    resetButton.setText(QStringLiteral("Reset-Taster"));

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
    column_.addLayout(&view_);
    column_.addLayout(&form_);
    setFixedWidth(fontMetrics().horizontalAdvance(QLatin1Char('M')) * kWidthInEms);

    connect(&adapterPlugged, &QCheckBox::toggled, this, [this](bool on) {
        act_(WindowAction{WindowAction::Kind::PlugAdapter, on, Speed::Run});
    });
    connect(&boardPresent, &QCheckBox::toggled, this, [this](bool on) {
        act_(WindowAction{WindowAction::Kind::Power, on, Speed::Run});
    });
    connect(&resetButton, &QPushButton::clicked, this,
            [this] { act_(WindowAction{WindowAction::Kind::Reset, false, Speed::Run}); });
    Show(BoardFacts{});
}

void BoardWindow::RequestSpeed(Speed speed)
{
    act_(WindowAction{WindowAction::Kind::SetSpeed, false, speed});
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

    const QString fileText = Q(facts.fileStateText);
    fileState.setText(fileText);
    const QString style = facts.fileProblem ? QStringLiteral("color: #c00000;") : QString();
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

} // namespace sim::window
