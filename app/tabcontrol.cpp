#include "app/tabcontrol.h"

#include <QPainter>
#include <QStyleOptionTabWidgetFrame>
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
}

int TabControl::TabIndex() const { return tabs_->currentIndex(); }

void TabControl::resizeEvent(QResizeEvent*)
{
    tabs_->setGeometry(0, 0, width(), tabs_->sizeHint().height());
}

void TabControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    frame.shape = QTabBar::RoundedNorth;
    frame.tabBarSize = tabs_->sizeHint();
    frame.rect = rect().adjusted(0, tabs_->sizeHint().height() - 2, 0, 0);
    frame.tabBarRect = QRect(QPoint(0, 0), tabs_->sizeHint());
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &frame, &painter, this);
}

} // namespace app
