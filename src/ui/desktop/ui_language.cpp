/*
 * Chooses between Chinese and English from the locale variables and switches the application's
 * translators to match. UiLanguageFor decides from a lookup function alone; InstallUiLanguage then
 * changes the process-wide state: two translators and the `installed` value. Chinese is the
 * language of the source texts, so it needs a translator only for Qt's own strings, while English
 * needs one only for the program's. ShownText looks a text up at the moment of the call and so
 * follows whatever is installed then.
 */
#include "ui/desktop/ui_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <cstdlib>
#include <string_view>

#include "platform/log.h"
#include "platform/shown_text.h"

namespace {

bool IsSet(const char* value) {
    return value != nullptr && *value != '\0';
}

// "en", "en_US.UTF-8", "en@quot", "en-GB": the language part is "en".
bool NamesEnglish(std::string_view locale) {
    // The size test comes before locale[2] is read, so a bare "en" never indexes past its end;
    // "eng" is refused because 'g' is no separator.
    return locale.substr(0, 2) == "en" &&
           (locale.size() == 2 ||
            std::string_view("_.@-").find(locale[2]) != std::string_view::npos);
}

bool IsPlainLocale(std::string_view locale) {
    return locale == "C" || locale == "POSIX" || locale.substr(0, 2) == "C.";
}

// Lives as long as the application: Qt keeps only pointers to them.
QTranslator& ProgramEnglish() {
    static QTranslator translator;
    return translator;
}
QTranslator& QtChinese() {
    static QTranslator translator;
    return translator;
}

UiLanguage installed = UiLanguage::Chinese;

// A translator that already holds texts is not loaded again; one whose load failed is still empty,
// so the next call tries again.
bool LoadOnce(QTranslator& translator, const QString& name, const QString& folder) {
    return !translator.isEmpty() || translator.load(name, folder);
}

}  // namespace

// With LC_ALL empty, LANG=de_DE.UTF-8 and LANGUAGE=en_GB:de, LANG supplies `messages`, but
// LANGUAGE decides and the result is English. With LANG=C the same LANGUAGE is not even looked up.
UiLanguage UiLanguageFor(const EnvironmentLookup& lookup) {
    const char* messages = nullptr;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = lookup(name); IsSet(value)) {
            messages = value;
            break;
        }
    }
    if (messages == nullptr || IsPlainLocale(messages)) {
        return UiLanguage::Chinese;
    }
    std::string_view first = messages;
    if (const char* languages = lookup("LANGUAGE"); IsSet(languages)) {
        first = languages;
        // Without a colon find() gives npos, and substr keeps the whole value.
        first = first.substr(0, first.find(':'));
    }
    return NamesEnglish(first) ? UiLanguage::English : UiLanguage::Chinese;
}

UiLanguage UiLanguageOfThisProcess() {
    return UiLanguageFor([](const char* name) -> const char* { return std::getenv(name); });
}

bool InstallUiLanguage(UiLanguage language) {
    // Removing both first keeps a repeated call from installing the same translator twice;
    // removing one that is not installed does nothing.
    QCoreApplication::removeTranslator(&ProgramEnglish());
    QCoreApplication::removeTranslator(&QtChinese());
    installed = UiLanguage::Chinese;
    if (language == UiLanguage::English) {
        if (!LoadOnce(ProgramEnglish(), QStringLiteral("ostavel_en"),
                      QStringLiteral(":/ostavel/translations"))) {
            Log(LogLevel::Warning, "start",
                "the English texts are missing; the window speaks Chinese");
            return false;
        }
        installed = UiLanguage::English;
        return QCoreApplication::installTranslator(&ProgramEnglish());
    }
    // The whole window speaks Chinese, so the texts Qt adds (the edit fields' context menus,
    // standard buttons) must too: Debian's qt6-translations-l10n has them.
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!LoadOnce(QtChinese(), QStringLiteral("qtbase_zh_CN"), folder)) {
        Log(LogLevel::Info, "start", "Qt's Chinese texts are not in %s; Qt's own stay English",
            folder.toLocal8Bit().constData());
        return false;
    }
    return QCoreApplication::installTranslator(&QtChinese());
}

UiLanguage InstalledUiLanguage() {
    return installed;
}

QString ShownText(const std::string& utf8Text) {
    return QCoreApplication::translate(kShownTextContext, utf8Text.c_str());
}
