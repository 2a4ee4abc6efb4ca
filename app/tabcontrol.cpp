#include "app/tabcontrol.h"

#include <QEvent>
#include <QPainter>
#include <qdrawutil.h>
#include <QTabBar>

namespace app {

TabControl::TabControl(const QStringList& tabs, QWidget* parent)
    : QWidget(parent), tabs_(new QTabBar(this))
{
    tabs_->setObjectName(QStringLiteral("TabControl1Tabs"));
    tabs_->setDrawBase(false);
    tabs_->setExpanding(false);
    tabs_->setUsesScrollButtons(false);
    tabs_->setFocusPolicy(Qt::StrongFocus);
    for (const QString& tab : tabs)
        tabs_->addTab(tab);
    tabs_->setCurrentIndex(0);
    connect(tabs_, &QTabBar::currentChanged, this, [this](int) { emit Change(); });
    tabs_->installEventFilter(this);
}

bool TabControl::eventFilter(QObject* watched, QEvent* event)
{
    // The wheel over the strip switches no tab: a tab is chosen by a click
    // or the arrow keys only, so scrolling past it opens no port.
    if (watched == tabs_ && event->type() == QEvent::Wheel)
        return true;
    return QWidget::eventFilter(watched, event);
}

int TabControl::TabIndex() const { return tabs_->currentIndex(); }

void TabControl::resizeEvent(QResizeEvent*)
{
    tabs_->setGeometry(0, 0, width(), tabs_->sizeHint().height());
}

void TabControl::paintEvent(QPaintEvent*)
{
    // The client area below the tabs: button face inside a raised edge.
    QPainter painter(this);
    const int top = tabs_->sizeHint().height() - 1;
    qDrawShadePanel(&painter, QRect(0, top, width(), height() - top), palette(), false, 1);
}

} // namespace app
