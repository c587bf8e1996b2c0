/*
 * Supplies the About menu item's text, marked for translation but returned untranslated.
 */
#include "ui/templates/strings.h"

#include <QtGlobal>

std::string_view AboutMenuText() {
    return QT_TRANSLATE_NOOP("DialogTemplate", "关于 Ostavel(&A)...");
}
