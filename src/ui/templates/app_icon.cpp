#include "ui/templates/app_icon.h"

QIcon MainIcon() {
    // Built once. The resources live in a static library: register them before first use.
    static const QIcon icon = [] {
        Q_INIT_RESOURCE(res);
        QIcon built;
        for (int size : {16, 32, 48, 64}) {
            built.addFile(QStringLiteral(":/ostavel/icons/icon128-%1.png").arg(size),
                          QSize(size, size));
        }
        return built;
    }();
    return icon;
}
