// The language of the window's texts. The program's texts are written in Chinese; where the
// user's locale speaks English, the English translation built into the program
// (translations/ostavel_en.ts) is installed, and Qt's own texts stay English. Everywhere
// else, the C and POSIX locales too, the texts are the Chinese ones, and so are Qt's own.
#pragma once

#include <QString>
#include <string>

#include "platform/run_options.h"

enum class UiLanguage { Chinese, English };

// LANGUAGE, LC_ALL, LC_MESSAGES and LANG, read as Qt reads them for its translations: the
// first entry of LANGUAGE where it is set, else the first of the other three that is set.
// Without a locale, and in the C and POSIX locales, LANGUAGE counts for nothing (as gettext
// has it).
UiLanguage UiLanguageFor(const EnvironmentLookup& lookup);
UiLanguage UiLanguageOfThisProcess();

// Installs the texts of `language` into the application and removes those of the other one.
// False when they could not be loaded: the program's Chinese texts stay then, and Qt's own
// English ones.
bool InstallUiLanguage(UiLanguage language);
// The language installed last; Chinese before any.
UiLanguage InstalledUiLanguage();

// A text of the core marked as a shown text (platform/shown_text.h), UTF-8, in the window's
// language.
QString ShownText(const std::string& utf8Text);
