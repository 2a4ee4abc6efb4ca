/*
 * Builds a modal message box with one OK button, centres it and waits until the user dismisses it.
 */
#include "app/dialogs.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

namespace app {

void QtDialogs::Message(DialogKind kind, const QString& title, const QString& text)
{
    QMessageBox box(parent_);
    box.setWindowTitle(title);
    box.setText(text);
    // Otherwise Qt guesses the format, and text that looks like HTML would lose its tags.
    box.setTextFormat(Qt::PlainText);
    box.setIcon(kind == DialogKind::Plain ? QMessageBox::NoIcon : QMessageBox::Critical);
    QPushButton* const ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    // The boxes sit in the middle of the screen, not over the window.
    box.adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = box.frameGeometry();
        // The available area leaves out desktop panels and docks.
        frame.moveCenter(screen->availableGeometry().center());
        box.move(frame.topLeft());
    }
    box.exec();
}

} // namespace app
