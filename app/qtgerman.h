// Qt's own texts (the file dialog, the edit boxes' context menus, standard
// buttons such as "OK", "Abbrechen", "Öffnen") in German, as the rest of the
// window, whatever the user's locale.
#pragma once

#include <QString>

class QFileDialog;
class QTranslator;

namespace app {

// Makes German the default locale, keeps to Qt's own dialogs (a desktop's
// native file dialog would speak the desktop's language) and loads Qt's
// German translation (qtbase_de.qm of the Debian package
// qt6-translations-l10n, in Qt's translations folder or in `folder` when
// given) into `translator`, which it installs into the running application.
// False when the translation is missing or unreadable: Qt's texts then stay
// English and everything else works as before.
bool UseGermanQtTexts(QTranslator& translator, const QString& folder = {});

// Shows the sizes and dates of `dialog`'s file list in the default locale
// (German: "0 Bytes", "1,39 KiB", "17.12.26 13:45"). Qt's file model writes
// them in the system's locale, which the default locale does not change.
void ShowFileDetailsInDefaultLocale(QFileDialog& dialog);

} // namespace app
