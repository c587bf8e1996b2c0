#pragma once

// Loads Qt's own Simplified Chinese texts (qtbase_zh_CN, from Debian's qt6-translations-l10n)
// into the application, whatever the user's locale: the whole window speaks Chinese, so the
// texts Qt adds (the edit fields' context menus, standard buttons) must too. False when the
// translation is not installed; Qt's English texts stay then.
bool InstallQtChineseTranslation();
