#include "app/qtgerman.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace app {

bool UseGermanQtTexts(QTranslator& translator, const QString& folder)
{
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    const QString from = folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
    if (!translator.load(QStringLiteral("qtbase_de"), from))
        return false;
    return QCoreApplication::installTranslator(&translator);
}

} // namespace app
