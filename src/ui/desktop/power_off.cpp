#include "ui/desktop/power_off.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <cstdio>

namespace {

constexpr int kPowerOffTimeoutMs = 10000;

PowerOffFunction& Replacement() {
    static PowerOffFunction function;
    return function;
}

bool LogindPowerOff() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PowerOff"));
    call << false;  // not interactive: no authentication dialog
    const QDBusMessage reply = bus.call(call, QDBus::Block, kPowerOffTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace

void SetPowerOffFunction(PowerOffFunction function) {
    Replacement() = std::move(function);
}

bool RequestPowerOff(ShutdownMode mode) {
    if (Replacement()) {
        return Replacement()();
    }
    if (mode == ShutdownMode::DryRun) {
        // The line is for whoever watches a dry run; a failed write changes nothing.
        (void)std::fputs("shutdown requested\n", stdout);
        (void)std::fflush(stdout);
        return true;
    }
    return LogindPowerOff();
}
