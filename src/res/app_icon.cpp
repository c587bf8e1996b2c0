#include "res/app_icon.h"

QIcon MainIcon() {
    // The resources live in a static library: make sure they are registered before use.
    static const bool registered = [] {
        Q_INIT_RESOURCE(res);
        return true;
    }();
    (void)registered;
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        icon.addFile(QStringLiteral(":/ostavel/icons/icon128-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}
