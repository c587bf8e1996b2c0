// The language of the window by the locale, and the web pages it names and opens.
#include <gtest/gtest.h>

#include <QDir>
#include <filesystem>
#include <string>

#include "platform/run_options.h"
#include "support/temp_folder.h"
#include "support/text_file.h"
#include "ui/desktop/ui_language.h"
#include "ui/desktop/web_pages.h"

namespace {

namespace fs = std::filesystem;

// Where the locale is English, and only there.
TEST(UiLanguage, EnglishOnlyWhereTheLocaleSpeaksEnglish) {
    // The values of LANGUAGE, LC_ALL, LC_MESSAGES and LANG in that order, then the language
    // expected from them. A null pointer stands for a variable that is not set.
    struct Case {
        const char* language;
        const char* all;
        const char* messages;
        const char* lang;
        UiLanguage expected;
    };
    const UiLanguage en = UiLanguage::English;
    const UiLanguage zh = UiLanguage::Chinese;
    // LC_ALL and LC_MESSAGES each win over LANG, also when they lead away from English. LANGUAGE
    // wins over LANG, but only its first entry counts, so "fr:en" gives Chinese, and it is ignored
    // where the locale is "C" or not set. An empty LANGUAGE counts as unset. The language code
    // must be exactly "en": "eng_XX" is not English.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "en_US.UTF-8", en},
        {nullptr, nullptr, nullptr, "en_GB", en},
        {nullptr, nullptr, nullptr, "en", en},
        {nullptr, nullptr, nullptr, "zh_CN.UTF-8", zh},
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", zh},
        {nullptr, nullptr, nullptr, "C", zh},
        {nullptr, nullptr, nullptr, "C.UTF-8", zh},
        {nullptr, nullptr, nullptr, "POSIX", zh},
        {nullptr, nullptr, nullptr, nullptr, zh},
        {nullptr, nullptr, nullptr, "eng_XX", zh},
        {nullptr, "en_US.UTF-8", nullptr, "zh_CN.UTF-8", en},
        {nullptr, "C", nullptr, "en_US.UTF-8", zh},
        {nullptr, nullptr, "en_US.UTF-8", "zh_CN.UTF-8", en},
        {nullptr, nullptr, "zh_CN.UTF-8", "en_US.UTF-8", zh},
        {"en_US:zh_CN", nullptr, nullptr, "zh_CN.UTF-8", en},
        {"zh_CN:en_US", nullptr, nullptr, "en_US.UTF-8", zh},
        {"fr:en", nullptr, nullptr, "fr_FR.UTF-8", zh},
        {"en", nullptr, nullptr, "C", zh},
        {"en", nullptr, nullptr, nullptr, zh},
        {"", nullptr, nullptr, "en_US.UTF-8", en},
    };
    for (const Case& c : cases) {
        // The lookup is passed in, so the cases run without touching the environment of the test
        // process.
        const UiLanguage got = UiLanguageFor([&c](const char* name) -> const char* {
            // A std::string makes the comparisons below compare the text and not the pointers.
            const std::string key = name;
            return key == "LANGUAGE"      ? c.language
                   : key == "LC_ALL"      ? c.all
                   : key == "LC_MESSAGES" ? c.messages
                   : key == "LANG"        ? c.lang
                                          : nullptr;
        });
        // An unset variable is printed as "-", which tells it apart from an empty one.
        EXPECT_EQ(got, c.expected)
            << (c.language ? c.language : "-") << " " << (c.all ? c.all : "-") << " "
            << (c.messages ? c.messages : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST(WebPages, ThePhonePageIsTheRelaysViewerUnlessNamed) {
    struct Case {
        const char* host;
        const char* viewerUrl;
        const char* page;
        const char* helpInChinese;
    };
    // A viewer address, if given, is used unchanged and the host is ignored. An IPv6 host such as
    // fd00::5 is put in brackets, so that its colons are not mixed up with the one before the
    // port. The help address has a single slash before "help" whether or not the page ends in one:
    // ".../watch" becomes ".../watch/help".
    const Case cases[] = {
        {"localhost", "", "http://localhost:8080/", "http://localhost:8080/help?lang=zh"},
        {"relay.example.org", "", "http://relay.example.org:8080/",
         "http://relay.example.org:8080/help?lang=zh"},
        {"fd00::5", "", "http://[fd00::5]:8080/", "http://[fd00::5]:8080/help?lang=zh"},
        {"localhost", "https://cam.example.org:8443/", "https://cam.example.org:8443/",
         "https://cam.example.org:8443/help?lang=zh"},
        {"localhost", "https://example.org/watch", "https://example.org/watch",
         "https://example.org/watch/help?lang=zh"},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.relayHost = c.host;
        options.viewerUrl = c.viewerUrl;
        const QString page = ViewerPageUrl(options);
        EXPECT_EQ(page, QString::fromUtf8(c.page));
        // Built from the page just computed, so a wrong page address fails this check too.
        EXPECT_EQ(RelayHelpPageUrl(page, UiLanguage::Chinese).toString(),
                  QString::fromUtf8(c.helpInChinese));
    }
    EXPECT_EQ(
        RelayHelpPageUrl(QStringLiteral("http://localhost:8080/"), UiLanguage::English).toString(),
        QStringLiteral("http://localhost:8080/help?lang=en"));
}

// Beside the program (<prefix>/bin -> <prefix>/share/ostavel/help), else in the data folders;
// opened while the relay is away, the relay's page otherwise.
TEST(WebPages, TheInstalledHelpPageIsFoundBesideTheProgramOrInTheDataFolders) {
    TempFolder root;
    ASSERT_FALSE(root.Path().empty());
    fs::create_directories(root / "prefix/bin");
    fs::create_directories(root / "prefix/share/ostavel/help");
    fs::create_directories(root / "data/ostavel/help");
    // The two pages exist side by side, so the first lookup below shows which place is preferred
    // and not merely which one has a page.
    WriteTextFile(root / "prefix/share/ostavel/help/help.html", "beside");
    WriteTextFile(root / "data/ostavel/help/help.html", "data");
    const std::string bin = (root / "prefix/bin").string() + "/";
    // Both variables point into the temporary folder, so a help page installed on the machine
    // cannot be found by accident. The "home" folder is never created.
    setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
    EXPECT_EQ(InstalledHelpPage(bin),
              QString::fromStdString((root / "prefix/share/ostavel/help/help.html").string()));
    // No help page lies beside this program folder, so the search goes on to the data folders.
    EXPECT_EQ(InstalledHelpPage((root / "elsewhere").string() + "/"),
              QString::fromStdString((root / "data/ostavel/help/help.html").string()));
    // With the data folders pointing at nothing as well, the result is an empty string, which
    // HelpPageUrl below takes as no installed page.
    setenv("XDG_DATA_DIRS", (root / "nothing").c_str(), 1);
    EXPECT_TRUE(InstalledHelpPage((root / "elsewhere").string() + "/").isEmpty());
    // The environment belongs to the whole process, so the temporary paths must not stay behind
    // for later tests.
    unsetenv("XDG_DATA_DIRS");
    unsetenv("XDG_DATA_HOME");

    const QString viewer = QStringLiteral("http://relay:8080/");
    const QString installed = QStringLiteral("/usr/share/ostavel/help/help.html");
    // With true as the second argument the relay's page is used even though an installed one is
    // given.
    EXPECT_EQ(HelpPageUrl(viewer, true, installed, UiLanguage::English).toString(),
              QStringLiteral("http://relay:8080/help?lang=en"));
    // The installed page is opened as a plain file address, without the lang parameter.
    EXPECT_EQ(HelpPageUrl(viewer, false, installed, UiLanguage::English).toString(),
              QStringLiteral("file:///usr/share/ostavel/help/help.html"));
    // With no installed page the relay's address is still returned, so there is a page to open in
    // either case.
    EXPECT_EQ(HelpPageUrl(viewer, false, QString(), UiLanguage::Chinese).toString(),
              QStringLiteral("http://relay:8080/help?lang=zh"));
}

}  // namespace
