#include "ui/templates/app_icon.h"

#include <initializer_list>

QIcon MainIcon() {
    // Built once. The resources live in a static library: register them before first use.
    static const QIcon icon = [] {
        Q_INIT_RESOURCE(app_icons);
        QIcon built;
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
            built.addFile(QStringLiteral(":/ostavel/icons/ostavel-%1.png").arg(size),
                          QSize(size, size));
        }
        return built;
    }();
    return icon;
}
