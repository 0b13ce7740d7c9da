/*
 * Keeps one gettext .mo catalog in a process-wide slot and answers text lookups from it, handing
 * back the caller's own text when there is no catalog or no entry. select() walks a list of
 * languages, such as preferredLanguages() builds, and fills the slot with the first catalog
 * readMo() accepts, or empties it. Lookups take no lock and return pointers into the slot's
 * strings, so select() must not run beside them and ends the life of what they returned.
 * translationsOf() reads catalogs into objects of its own and leaves the slot alone.
 */
#include "Catalog.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <unordered_map>

namespace _Util::Catalog {

namespace {

// The Plural-Forms expression of a catalog's header: C's operators on one unsigned
// variable n (gettext's own grammar), evaluated by recursive descent over the text.
class PluralRule {
public:
    explicit PluralRule(std::string text = "n != 1") : m_text(std::move(text)) {}

    // The form's index; 0 for an expression that does not parse.
    unsigned long long operator()(unsigned long long n) const {
        // Each call parses the text afresh, so the cursor and the error flag start over. They are
        // mutable members, which means one rule must not be evaluated on two threads at once.
        m_n = n;
        m_at = 0;
        m_bad = false;
        const unsigned long long value = ternary();
        skipSpace();
        // The whole text must be used up: "n != 1 x" stops before the x and yields 0.
        return m_bad || m_at != m_text.size() ? 0 : value;
    }

private:
    void skipSpace() const {
        while (m_at < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_at]))) ++m_at;
    }
    // Moves past the token only when it matches; a failed try skips no more than white space, so
    // the caller can go on to the next operator.
    bool take(const char* token) const {
        skipSpace();
        const size_t length = std::strlen(token);
        if (m_text.compare(m_at, length, token) != 0) return false;
        // "<" must not take the first half of "<=", "!" that of "!=".
        if (length == 1 && m_at + 1 < m_text.size() && m_text[m_at + 1] == '=' && std::strchr("<>!=", token[0]))
            return false;
        m_at += length;
        return true;
    }
    unsigned long long ternary() const {
        // Parsing and evaluating are one step, so both branches are worked out whatever the
        // condition says; otherwise the cursor would not get past them. A zero divisor in the
        // branch not chosen therefore spoils the rule too: "n ? 5 / n : 0" is marked bad for n =
        // 0.
        const unsigned long long condition = logicalOr();
        if (!take("?")) return condition;
        const unsigned long long yes = ternary();
        if (!take(":")) m_bad = true;
        const unsigned long long no = ternary();
        return condition ? yes : no;
    }
    unsigned long long logicalOr() const {
        unsigned long long value = logicalAnd();
        while (take("||")) {
            // Evaluated into a variable first: written directly behind ||, it would be skipped for
            // a true left side and its text left unread. logicalAnd() does the same for a false
            // one.
            const unsigned long long right = logicalAnd();
            value = value || right;
        }
        return value;
    }
    unsigned long long logicalAnd() const {
        unsigned long long value = equality();
        while (take("&&")) {
            const unsigned long long right = equality();
            value = value && right;
        }
        return value;
    }
    unsigned long long equality() const {
        unsigned long long value = relation();
        for (;;) {
            if (take("==")) value = value == relation();
            else if (take("!=")) value = value != relation();
            else return value;
        }
    }
    unsigned long long relation() const {
        unsigned long long value = additive();
        for (;;) {
            if (take("<=")) value = value <= additive();
            else if (take(">=")) value = value >= additive();
            else if (take("<")) value = value < additive();
            else if (take(">")) value = value > additive();
            else return value;
        }
    }
    unsigned long long additive() const {
        unsigned long long value = multiplicative();
        for (;;) {
            if (take("+")) value += multiplicative();
            else if (take("-")) value -= multiplicative();
            else return value;
        }
    }
    unsigned long long multiplicative() const {
        unsigned long long value = unary();
        for (;;) {
            if (take("*")) {
                value *= unary();
            } else if (take("/") || take("%")) {
                // take() has just moved past the operator, so the character before the cursor
                // tells which of the two matched.
                const bool divide = m_text[m_at - 1] == '/';
                const unsigned long long right = unary();
                if (right == 0) {
                    m_bad = true;
                    return 0;
                }
                value = divide ? value / right : value % right;
            } else {
                return value;
            }
        }
    }
    unsigned long long unary() const {
        if (take("!")) return !unary();
        if (take("(")) {
            const unsigned long long value = ternary();
            if (!take(")")) m_bad = true;
            return value;
        }
        skipSpace();
        if (m_at < m_text.size() && m_text[m_at] == 'n') {
            ++m_at;
            return m_n;
        }
        if (m_at < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_at]))) {
            unsigned long long value = 0;
            while (m_at < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_at])))
                value = value * 10 + static_cast<unsigned>(m_text[m_at++] - '0');
            return value;
        }
        // No operand where one is needed, as in an empty rule or after a trailing operator.
        m_bad = true;
        return 0;
    }

    std::string m_text;
    mutable unsigned long long m_n = 0;
    mutable size_t m_at = 0;
    mutable bool m_bad = false;
};

// The defaults belong together: two forms go with PluralRule's "n != 1", and they stay in force
// for a catalog whose header gives no plural rule. The language is filled in by select(), not by
// readMo().
struct Loaded {
    std::string language;
    std::unordered_map<std::string, std::string> texts; // key: [context \x04] msgid
    PluralRule plural;
    unsigned long long forms = 2;
};

std::unique_ptr<Loaded>& loaded() {
    // Created on first use, so a lookup made during another file's static initialisation finds a
    // valid, null slot.
    static std::unique_ptr<Loaded> catalog;
    return catalog;
}

uint32_t word(const std::string& data, size_t at, bool swap) {
    // Reading past the end gives 0 instead of failing, so callers check the range themselves. The
    // memcpy below allows offsets that are not aligned.
    if (at + 4 > data.size()) return 0;
    uint32_t value = 0;
    std::memcpy(&value, data.data() + at, 4);
    return swap ? __builtin_bswap32(value) : value;
}

// A .mo file's strings; false for anything that is not one.
bool readMo(const std::string& path, Loaded& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The .mo header is seven 32-bit words; the fields read below lie within it.
    if (data.size() < 28) return false;
    const uint32_t magic = word(data, 0, false);
    // The magic is read unswapped, so a file written in the other byte order shows it reversed,
    // and every later word then has to be swapped.
    const bool swap = magic == 0xde120495u;
    if (!swap && magic != 0x950412deu) return false;
    const uint32_t count = word(data, 8, swap), originals = word(data, 12, swap), translations = word(data, 16, swap);
    // Each table entry is 8 bytes, a length and then an offset: entry 3 of a table at 28 starts at
    // 52. The range check may follow the two reads because word() tolerates offsets beyond the
    // end.
    auto string = [&](uint32_t table, uint32_t i, std::string& text) {
        const size_t entry = size_t{table} + size_t{i} * 8;
        const uint32_t length = word(data, entry, swap), offset = word(data, entry + 4, swap);
        if (entry + 8 > data.size() || size_t{offset} + length > data.size()) return false;
        text.assign(data, offset, length);
        return true;
    };
    for (uint32_t i = 0; i < count; ++i) {
        std::string id, text;
        // One bad entry rejects the whole file, with out perhaps already partly filled; both
        // callers pass a fresh object and drop it on false.
        if (!string(originals, i, id) || !string(translations, i, text)) return false;
        // A plural entry is keyed by its singular; an empty translation is no translation.
        const size_t nul = id.find('\0');
        if (nul != std::string::npos) id.resize(nul);
        // The value keeps its plural forms with the NULs between them, which translatePlural()
        // steps through.
        if (!text.empty() && text[0] != '\0') out.texts[id] = std::move(text);
    }
    const auto header = out.texts.find("");
    if (header != out.texts.end()) {
        const std::string& h = header->second;
        const size_t forms = h.find("nplurals=");
        // The 9 and the 7 below are the lengths of the keys: "nplurals=2; plural=(n > 1);" gives 2
        // forms and the rule "(n > 1)". A count that is not a number reads as 0, which makes
        // translatePlural() use form 0 for every n.
        if (forms != std::string::npos) out.forms = std::strtoull(h.c_str() + forms + 9, nullptr, 10);
        const size_t rule = h.find("plural=", forms == std::string::npos ? 0 : forms + 9);
        if (rule != std::string::npos) {
            const size_t end = h.find_first_of(";\n", rule);
            out.plural = PluralRule(h.substr(rule + 7, end == std::string::npos ? std::string::npos : end - rule - 7));
        }
    }
    return true;
}

void addWithShorterForms(std::vector<std::string>& list, std::string name) {
    // de_DE.UTF-8@euro: the encoding and the modifier say nothing of the language.
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return;
    list.push_back(name);
    // The full name goes in first so that the regional catalog is preferred: de_DE.UTF-8 adds
    // de_DE, then de. Repeated names are kept; they only cost another try.
    const size_t underscore = name.find('_');
    if (underscore != std::string::npos) list.push_back(name.substr(0, underscore));
}

} // namespace

const char* translate(const char* text) {
    const auto& catalog = loaded();
    // An empty text is handed back as it is, because gettext files keep their header under the
    // empty msgid and a lookup would return that.
    if (!catalog || !text || !*text) return text;
    const auto found = catalog->texts.find(text);
    return found == catalog->texts.end() ? text : found->second.c_str();
}

const char* translate(const char* context, const char* text) {
    const auto& catalog = loaded();
    if (!catalog || !text || !*text) return text;
    // The key has gettext's own layout, the context and the text joined by \x04. The context must
    // not be null.
    const auto found = catalog->texts.find(std::string(context) + '\x04' + text);
    return found == catalog->texts.end() ? text : found->second.c_str();
}

const char* translatePlural(const char* singular, const char* plural, uint64_t n) {
    const auto& catalog = loaded();
    // The default-made iterator only gives the expression a type when there is no catalog; the
    // test below checks the catalog first and so does not compare it.
    const auto found = catalog ? catalog->texts.find(singular) : decltype(catalog->texts)::const_iterator{};
    if (!catalog || found == catalog->texts.end()) return n == 1 ? singular : plural;
    unsigned long long form = catalog->plural(n);
    // A rule may yield an index the header did not announce, such as 5 with two forms; the first
    // form is used then.
    if (form >= catalog->forms) form = 0;
    // The forms follow one another, each ended by a NUL.
    const std::string& forms = found->second;
    // For form 2 of "a\0b\0c", at goes from 0 to 2 to 4, where "c" starts. An entry with fewer
    // forms than the index asks for falls back to the source texts.
    size_t at = 0;
    for (unsigned long long i = 0; i < form; ++i) {
        const size_t nul = forms.find('\0', at);
        if (nul == std::string::npos) return n == 1 ? singular : plural;
        at = nul + 1;
    }
    return forms.c_str() + at;
}

// One pass from left to right: values are inserted without being scanned again, so a brace inside
// a value stays plain text. With n given as 3, "{n} files" becomes "3 files"; an unknown name
// stays in the text with its braces.
std::string format(const std::string& text, const std::vector<std::pair<const char*, std::string>>& values) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('{', at);
        const size_t close = open == std::string::npos ? open : text.find('}', open);
        if (close == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        out.append(text, at, open - at);
        const std::string name = text.substr(open + 1, close - open - 1);
        const auto value = std::find_if(values.begin(), values.end(), [&](const auto& v) { return name == v.first; });
        if (value != values.end()) out += value->second;
        else out.append(text, open, close + 1 - open);
        at = close + 1;
    }
    return out;
}

std::vector<std::string> desktopLanguages() {
    std::vector<std::string> list;
    const char* languageList = std::getenv("LANGUAGE");
    if (languageList && *languageList) {
        std::string names(languageList);
        // The last piece ends at names.size(), so at then becomes one more and the loop stops.
        // Empty pieces, as in "de::fr", are dropped by addWithShorterForms().
        for (size_t at = 0; at <= names.size();) {
            size_t end = names.find(':', at);
            if (end == std::string::npos) end = names.size();
            addWithShorterForms(list, names.substr(at, end - at));
            at = end + 1;
        }
        // LANGUAGE decides only if it named a language; a value such as "C" leaves the list empty
        // and the locale variables are asked.
        if (!list.empty()) return list;
    }
    // The first variable that is set decides, even if it adds nothing: LC_ALL=C gives an empty
    // list although LANG says de_DE.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) {
            addWithShorterForms(list, value);
            break;
        }
    }
    return list;
}

std::vector<std::string> preferredLanguages(const std::string& configured) {
    std::vector<std::string> list = desktopLanguages();
    std::string language = configured;
    std::replace(language.begin(), language.end(), '-', '_');
    // The configured language goes behind the desktop's, so it counts only when none of those
    // settles the choice in select(). "pt-BR" becomes pt_BR, then pt.
    addWithShorterForms(list, language);
    return list;
}

std::string select(const std::string& folder, const std::vector<std::string>& languages) {
    for (const std::string& language : languages) {
        // The name becomes part of a path, so one that could lead out of folder is passed over.
        if (language.find('/') != std::string::npos || language.find("..") != std::string::npos) continue;
        auto catalog = std::make_unique<Loaded>();
        const bool english = language == "en" || language.rfind("en_", 0) == 0;
        if (!readMo(folder + "/" + language + "/LC_MESSAGES/hov-launcher.mo", *catalog)) {
            // English is the code's own text: a player who asks for it gets it, catalog or not.
            if (english) break;
            continue;
        }
        catalog->language = language;
        loaded() = std::move(catalog);
        return language;
    }
    // Reached when no language had a catalog or when English ended the search; emptying the slot
    // makes lookups return the code's own text.
    loaded().reset();
    return {};
}

std::vector<std::pair<std::string, std::vector<std::string>>> translationsOf(const std::string& folder, const Texts& texts) {
    std::vector<std::pair<std::string, std::vector<std::string>>> found;
    std::error_code ec;
    // With ec given, a folder that cannot be opened yields an empty loop and an empty result
    // rather than an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        Loaded catalog;
        if (!readMo(entry.path().string() + "/LC_MESSAGES/hov-launcher.mo", catalog)) continue;
        std::vector<std::string> translated;
        for (const auto& [context, text] : texts) {
            const auto it = catalog.texts.find(context ? std::string(context) + '\x04' + text : std::string(text));
            // A missing translation is stored as an empty string, so that position i here still
            // belongs to texts[i].
            translated.push_back(it == catalog.texts.end() ? std::string() : it->second);
        }
        found.emplace_back(entry.path().filename().string(), std::move(translated));
    }
    // Directory order is unspecified; sorting by folder name makes the result repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

const std::string& current() {
    static const std::string english;
    // Empty while no catalog is loaded. The reference points into the slot, so it must be copied
    // if it is to outlast the next select().
    return loaded() ? loaded()->language : english;
}

const char* decimalSeparator() {
    // TRANSLATORS: the decimal separator of your language's numbers ("," in German, "." in English).
    return P_("decimal separator", ".");
}

} // namespace _Util::Catalog
