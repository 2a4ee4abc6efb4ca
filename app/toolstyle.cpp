/*
 * Builds the Fusion style inside a proxy that changes one thing: for the two tool bar extension
 * arrows it returns an icon whose engine holds just the style and which icon is meant. At the
 * first paint, pixmap or size request the engine asks the style for the real icon, keeps it, and
 * forwards such requests to it from then on.
 */
#include "app/toolstyle.h"

#include <QIcon>
#include <QIconEngine>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>

#include <optional>

namespace app {

namespace {

// Stands for one of the style's own icons and fetches it on first use.
class DeferredIconEngine : public QIconEngine {
public:
    DeferredIconEngine(const QStyle* style, QStyle::StandardPixmap which) : style_(style), which_(which) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        Icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return Icon().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        // The size comes in device pixels, while QIcon::pixmap takes it before scaling: 32 x 32 at
        // scale 2 is asked for as 16 x 16 at ratio 2.
        return Icon().pixmap(size / scale, scale, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return Icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return Icon().availableSizes(mode, state);
    }
    QString key() const override { return QStringLiteral("DeferredStyleIcon"); }
    // The style's arrows are files that exist; asking must not load them.
    bool isNull() override { return false; }
    // The icon engine interface hands ownership of the copy to the caller.
    QIconEngine* clone() const override { return std::make_unique<DeferredIconEngine>(*this).release(); }

private:
    const QIcon& Icon()
    {
        // Fetched once. If the style is gone by then, an empty icon is stored and kept instead.
        if (!icon_)
            icon_ = style_ ? style_->standardIcon(which_) : QIcon();
        return *icon_;
    }

    QPointer<const QStyle> style_;
    QStyle::StandardPixmap which_;
    std::optional<QIcon> icon_;
};

class FusionStyle : public QProxyStyle {
public:
    explicit FusionStyle(QStyle* fusion) : QProxyStyle(fusion) {}

    QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override
    {
        // The engine gets baseStyle(), not this proxy: its own request carries no option, so the
        // proxy would answer it with another deferred icon instead of the image.
        if (option == nullptr
            && (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton))
            return QIcon(std::make_unique<DeferredIconEngine>(baseStyle(), which).release());
        return QProxyStyle::standardIcon(which, option, widget);
    }
};

} // namespace

std::unique_ptr<QStyle> ToolStyle()
{
    QStyle* const fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    if (fusion == nullptr)
        return nullptr;
    return std::make_unique<FusionStyle>(fusion);  // the proxy owns the Fusion style
}

} // namespace app
