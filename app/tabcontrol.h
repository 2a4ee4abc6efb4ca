// A tab strip with one client area: the tabs only select; which children are
// shown is up to the change handler. Children are placed by absolute
// position relative to the strip's top-left corner.
#pragma once

#include <QStringList>
#include <QWidget>

class QTabBar;

namespace app {

class TabControl : public QWidget {
    Q_OBJECT
public:
    TabControl(const QStringList& tabs, QWidget* parent = nullptr);

    int TabIndex() const;
    QTabBar* Tabs() const { return tabs_; }

signals:
    // The user has selected another tab.
    void Change();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QTabBar* tabs_;
};

} // namespace app
