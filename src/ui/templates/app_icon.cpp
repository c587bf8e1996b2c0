#include "ui/templates/app_icon.h"

#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <array>

namespace {

constexpr std::array<int, 8> kIconSizes = {16, 22, 24, 32, 48, 64, 128, 256};

// Reads the picture of the size asked for from the resources each time. The window system
// keeps its own copy of the window icon, so no picture of every size stays in the program's
// memory for the months it runs (the eight of them are 360 KB).
class ResourceIconEngine : public QIconEngine {
  public:
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        if (side <= 0) {
            return {};
        }
        // The smallest drawing at least as large, else the largest.
        int chosen = kIconSizes.back();
        for (int candidate : kIconSizes) {
            if (candidate >= side) {
                chosen = candidate;
                break;
            }
        }
        QImage image(QStringLiteral(":/ostavel/icons/ostavel-%1.png").arg(chosen));
        if (chosen != side && !image.isNull()) {
            image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        return QPixmap::fromImage(std::move(image));
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return QSize(side, side);
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (int side : kIconSizes) {
            sizes.append(QSize(side, side));
        }
        return sizes;
    }

    QString key() const override { return QStringLiteral("ostavel-resources"); }
    QIconEngine* clone() const override { return new ResourceIconEngine; }
};

}  // namespace

QIcon MainIcon() {
    // The resources live in a static library: register them before first use.
    static const bool registered = [] {
        Q_INIT_RESOURCE(app_icons);
        return true;
    }();
    (void)registered;
    return QIcon(new ResourceIconEngine);
}
