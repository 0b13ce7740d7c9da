// The message catalogs as the launcher reads them: real .mo files compiled by msgfmt, the
// plural rules of the languages it ships, and which language a player gets.
#include "Catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace _Util;

// The language depends on four environment variables and on a process-wide choice of catalog. Both
// are put into a known state around each test, so neither the desktop running it nor the test
// before it has a say.
class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/hov-catalog-XXXXXX";
        folder = ::mkdtemp(pattern);
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            // The value is copied into a string before the variable is unset, as the pointer from
            // getenv need not stay valid after that.
            if (const char* value = std::getenv(name)) saved[name] = value;
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        // The selection outlives the test, so it is made anew with no languages while the folder
        // still exists.
        Catalog::select(folder, {});
        // All four are cleared before the saved ones return. A variable that was unset at the
        // start would otherwise keep the value the test gave it.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
        for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
        fs::remove_all(folder);
    }

    // Compiles `po` (entries after the header) with msgfmt into the catalog of `language`.
    void writeCatalog(const std::string& language, const std::string& pluralForms, const std::string& entries) {
        const std::string dir = folder + "/" + language + "/LC_MESSAGES";
        fs::create_directories(dir);
        // The entry with the empty msgid is the catalog's header, where gettext looks for the
        // charset and the plural rule. The stream closes with the statement, so msgfmt reads a
        // complete file.
        std::ofstream(folder + "/" + language + ".po")
            << "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\"Plural-Forms: " << pluralForms
            << "\\n\"\n\n" << entries;
        // msgfmt has to be installed. With --check it also refuses a catalog whose header or
        // plural forms are wrong, which shows here and not as a puzzling lookup later.
        const std::string command = "msgfmt --check -o '" + dir + "/hov-launcher.mo' '" + folder + "/" + language + ".po'";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }

    std::string folder;
    std::map<std::string, std::string> saved;
};

TEST_F(CatalogTest, translationsContextsPluralsAndPlaceholdersComeFromTheCompiledCatalog) {
    writeCatalog("ru", "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);",
                 "msgid \"Close\"\nmsgstr \"Закрыть\"\n\n"
                 "msgctxt \"button\"\nmsgid \"Close\"\nmsgstr \"_Закрыть\"\n\n"
                 "msgid \"{count} file\"\nmsgid_plural \"{count} files\"\nmsgstr[0] \"{count} файл\"\n"
                 "msgstr[1] \"{count} файла\"\nmsgstr[2] \"{count} файлов\"\n\n"
                 "msgid \"{a} before {b}\"\nmsgstr \"{b} после {a}\"\n\n"
                 "msgid \"Untranslated\"\nmsgstr \"\"\n");
    // There is no ru_RU catalog, so the search goes on to plain ru.
    ASSERT_EQ("ru", Catalog::select(folder, {"ru_RU", "ru"}));
    EXPECT_STREQ("Закрыть", Catalog::translate("Close"));
    // The same English text has two translations, told apart by the context alone.
    EXPECT_STREQ("_Закрыть", Catalog::translate("button", "Close"));
    EXPECT_STREQ("Untranslated", Catalog::translate("Untranslated")) << "an empty translation is none";
    EXPECT_STREQ("Not in it", Catalog::translate("Not in it"));
    // The numbers probe the edges of the rule. 21 ends in 1 and is not 11, so it takes form 0, but
    // 11 takes form 2. 22 takes form 1, while 112 ends in 2 with 112 % 100 = 12, which is neither
    // below 10 nor at least 20, and so takes form 2.
    const struct {
        uint64_t n;
        const char* form;
    } forms[] = {{1, "{count} файл"}, {2, "{count} файла"}, {5, "{count} файлов"}, {11, "{count} файлов"},
                 {21, "{count} файл"}, {22, "{count} файла"}, {112, "{count} файлов"}};
    for (const auto& f : forms) EXPECT_STREQ(f.form, Catalog::translatePlural("{count} file", "{count} files", f.n)) << f.n;
    // Values are matched by name, not by position, so a translation may change their order.
    EXPECT_EQ("2 после 1", Catalog::format(Catalog::translate("{a} before {b}"), {{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ("{x} and {", Catalog::format("{x} and {", {{"y", "1"}})) << "unknown and unclosed placeholders stay";

    // English: the code's own texts.
    EXPECT_EQ("", Catalog::select(folder, {"en_GB", "en", "ru"}));
    // The ru catalog was in the list too, but English came before it and ended the search.
    EXPECT_STREQ("Close", Catalog::translate("Close"));
    EXPECT_STREQ("{count} files", Catalog::translatePlural("{count} file", "{count} files", 3));
}

TEST_F(CatalogTest, thePlayersLanguageIsTheDesktopsThenTheGamesThenEnglish) {
    writeCatalog("de", "nplurals=2; plural=(n != 1);", "msgid \"Close\"\nmsgstr \"Schließen\"\n");
    writeCatalog("pt_BR", "nplurals=2; plural=(n > 1);", "msgid \"Close\"\nmsgstr \"Fechar\"\n");
    writeCatalog("ja", "nplurals=1; plural=0;", "msgid \"Close\"\nmsgstr \"閉じる\"\n");
    fs::create_directories(folder + "/fr/LC_MESSAGES");
    // Four bytes are fewer than the header of a .mo file takes, so fr is present but cannot be
    // loaded.
    std::ofstream(folder + "/fr/LC_MESSAGES/hov-launcher.mo") << "\x95\x04\x12\xde";
    // LANGUAGE is a list and comes before LC_ALL, then LC_MESSAGES, then LANG; the configured
    // language counts only when these lead to no choice. Charset and modifier are dropped, so
    // de_DE.UTF-8@euro ends at de. In "sv:ja:de" the first has no catalog and ja is taken. A
    // configured "pt-BR" finds pt_BR, but pt_PT and pt do not. A value made of path parts selects
    // nothing.
    const struct {
        std::map<std::string, std::string> environment;
        const char* configured;
        const char* chosen;
    } cases[] = {
        {{{"LANG", "de_DE.UTF-8"}}, "ja", "de"},
        {{{"LANG", "de_DE.UTF-8@euro"}}, "", "de"},
        {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "", "ja"},
        {{{"LC_ALL", "pt_BR.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}}, "", "pt_BR"},
        {{{"LANGUAGE", "sv:ja:de"}, {"LANG", "de_DE.UTF-8"}}, "", "ja"},
        {{{"LANGUAGE", "pt_PT:pt"}}, "de", "de"},           // no Portuguese of Portugal: the game's language
        {{{"LANG", "C.UTF-8"}}, "ja", "ja"},                // C is no choice of a language
        {{{"LANG", "POSIX"}}, "pt-BR", "pt_BR"},
        {{{"LANG", "en_US.UTF-8"}}, "de", ""},              // the desktop said English
        {{{"LANG", "fr_FR.UTF-8"}}, "", ""},                // a damaged catalog is passed by
        {{}, "", ""},
        {{{"LANGUAGE", "../../etc"}}, "", ""},
    };
    for (const auto& c : cases) {
        // Cleared in each round, or a variable from the row before would still take part.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
        std::string described;
        for (const auto& [name, value] : c.environment) {
            ::setenv(name.c_str(), value.c_str(), 1);
            described += name + "=" + value + " ";
        }
        EXPECT_EQ(c.chosen, Catalog::select(folder, Catalog::preferredLanguages(c.configured)))
            << described << "configured " << c.configured;
        // The choice must also be remembered, including the empty one that stands for English.
        EXPECT_EQ(c.chosen, Catalog::current());
    }
}

} // namespace
