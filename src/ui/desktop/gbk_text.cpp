/*
 * Converts between QString and GBK bytes by way of UTF-8, with explicit lengths so that the views
 * need no terminating null.
 */
#include "ui/desktop/gbk_text.h"

#include "platform/text_encoding.h"

QString QStringFromUtf8(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QString QStringFromGbk(std::string_view gbk) {
    return QStringFromUtf8(GbkToUtf8(gbk));
}

std::string GbkFromQString(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return Utf8ToGbk(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}
