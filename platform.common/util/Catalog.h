#pragma once
// The player's language: GNU gettext message catalogs (.mo files compiled from the .po
// sources in po/), read by the launcher itself. glibc's gettext would need the player's
// locale to be installed on the system (a minimal system has only C), so the catalogs are
// looked up here from the language names alone; the texts in the code are the English ones
// and stand when no catalog has a translation.
//
// Texts are marked for xgettext with _() (a sentence), P_() (one with a context, for short
// words that could mean several things) and N_() (marked where it is written, translated
// where it is used). Placeholders are named, {like_this}, and filled by format(): a
// translation may put them in any order.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace _Util::Catalog {

// The translation of `text` in the chosen language; `text` itself when there is none.
// The result stays valid until the next select().
const char* translate(const char* text);
// The same with a context (msgctxt).
const char* translate(const char* context, const char* text);
// The form for `n` of a text with a plural (msgid, msgid_plural).
const char* translatePlural(const char* singular, const char* plural, uint64_t n);

// `text` with each {name} replaced by its value; unknown names stay as they are.
std::string format(const std::string& text, const std::vector<std::pair<const char*, std::string>>& values);

// The languages the desktop asks for, most wanted first, as gettext reads them: the list in
// LANGUAGE, else the first of LC_ALL, LC_MESSAGES and LANG that is set. "C" and "POSIX"
// ask for none. Each name is followed by its shorter forms: de_DE.UTF-8@euro gives
// de_DE, de.
std::vector<std::string> desktopLanguages();

// The languages to try, in order: the desktop's, then `configured` (the game's configuration,
// "pt-BR" and "pt_BR" alike) with its shorter form. English follows them all.
std::vector<std::string> preferredLanguages(const std::string& configured);

// Uses the first of `languages` that has a catalog in `folder` (folder/<name>/LC_MESSAGES/
// hov-launcher.mo); English (no catalog) when none has. Returns the name used, "" for
// English. Call it before other threads translate.
std::string select(const std::string& folder, const std::vector<std::string>& languages);
// Every catalog in `folder`, by name, with its translation of each of `texts` (context,
// may be null, and text), in their order; "" where it has none. Each catalog is read once.
using Texts = std::vector<std::pair<const char*, const char*>>;
std::vector<std::pair<std::string, std::vector<std::string>>> translationsOf(const std::string& folder, const Texts& texts);

// The language in use ("" for English).
const std::string& current();

// The decimal separator of the language in use ("." in English).
const char* decimalSeparator();

} // namespace _Util::Catalog

// Marks a text for the catalog and translates it.
#define _(text) ::_Util::Catalog::translate(text)
// With a context: P_("button", "Close").
#define P_(context, text) ::_Util::Catalog::translate(context, text)
// Marks a text for the catalog only; it is translated where it is used.
#define N_(text) text
// The same with a context; the use names the context again.
#define NP_(context, text) text
