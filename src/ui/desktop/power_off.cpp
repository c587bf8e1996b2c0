#include "ui/desktop/power_off.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <cstdio>

namespace {

constexpr int kPowerOffTimeoutMs = 10000;

PowerOffFunction& Replacement() {
    static PowerOffFunction function;
    return function;
}

PowerOffResult LogindPowerOff() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        return {false, "no system bus: " + bus.lastError().message().toStdString()};
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PowerOff"));
    call << false;  // not interactive: no authentication dialog
    const QDBusMessage reply = bus.call(call, QDBus::Block, kPowerOffTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage) {
        return {true, {}};
    }
    // polkit's refusal and a logind that is not there both come as an error reply.
    return {false, (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString()};
}

}  // namespace

void SetPowerOffFunction(PowerOffFunction function) {
    Replacement() = std::move(function);
}

PowerOffResult RequestPowerOff(ShutdownMode mode) {
    if (Replacement()) {
        return Replacement()();
    }
    switch (mode) {
        case ShutdownMode::DryRun:
            // The line is for whoever watches a dry run; a failed write changes nothing.
            (void)std::fputs("shutdown requested\n", stdout);
            (void)std::fflush(stdout);
            return {true, {}};
        case ShutdownMode::Refuse:
            return {false, "refused, as OSTAVEL_SHUTDOWN=refuse asks"};
        case ShutdownMode::PowerOff:
            break;
    }
    return LogindPowerOff();
}
