#include "app/qtgerman.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <memory>

namespace app {

namespace {

// The file dialog's model as it is, but its size and date columns written
// anew in the default locale.
class DefaultLocaleFileList final : public QIdentityProxyModel {
public:
    QVariant data(const QModelIndex& index, int role) const override
    {
        const auto* const files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (files == nullptr || role != Qt::DisplayRole || !index.isValid())
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        constexpr int kSize = 1, kDate = 3; // QFileSystemModel's columns
        if (index.column() == kSize && !files->isDir(source))
            return QLocale().formattedDataSize(files->size(source));
        if (index.column() == kDate) {
            const QDateTime modified = files->lastModified(source);
            return modified.isValid() ? QLocale().toString(modified, QLocale::ShortFormat) : QString();
        }
        return QIdentityProxyModel::data(index, role);
    }
};

} // namespace

bool UseGermanQtTexts(QTranslator& translator, const QString& folder)
{
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    const QString from = folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
    if (!translator.load(QStringLiteral("qtbase_de"), from))
        return false;
    return QCoreApplication::installTranslator(&translator);
}

void ShowFileDetailsInDefaultLocale(QFileDialog& dialog)
{
    // The dialog takes the proxy over and hands it its own model.
    dialog.setProxyModel(std::make_unique<DefaultLocaleFileList>().release());
}

} // namespace app
