#pragma once

#include <QString>
#include <string>
#include <string_view>

// The window's side of the GBK edge: configuration values and wire texts are GBK bytes.
QString QStringFromGbk(std::string_view gbk);
std::string GbkFromQString(const QString& text);
// The system's own texts are UTF-8.
QString QStringFromUtf8(std::string_view utf8);
