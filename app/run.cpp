#include "app/run.h"

#include "app/fonts.h"
#include "app/form1.h"
#include "app/qtgerman.h"
#include "app/toolstyle.h"

#include <QApplication>
#include <QTranslator>

namespace app {

int Run(int& argc, char** argv, const std::function<void(TForm1&)>& beforeCreate)
{
    QApplication application(argc, argv);
    // One look on every desktop, so the fixed geometry fits the same way.
    if (std::unique_ptr<QStyle> style = ToolStyle())
        QApplication::setStyle(style.release());  // the application owns its style
    // Everything, message boxes included, in the window's font; no other
    // font has to be loaded at start-up.
    QApplication::setFont(UiFont(11));
    // Without the translation file Qt's texts simply stay English.
    QTranslator germanQt;
    UseGermanQtTexts(germanQt);
    TForm1 form;
    if (beforeCreate)
        beforeCreate(form);
    form.FormCreate();
    form.show();
    return QApplication::exec();
}

} // namespace app
