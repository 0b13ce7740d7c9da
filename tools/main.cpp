// hov-publish: the publisher's tool. Subcommands register themselves (Command.h).
#include "Command.h"

#include <cstdio>
#include <cstring>

namespace hovpublish {

namespace {
// The list is a function-local static, built on the first call, so a command can register from a
// static initializer in another file whichever file is initialized first.
std::vector<Command>& registry() {
    static std::vector<Command> list;
    return list;
}

void printOverview(FILE* out) {
    std::fprintf(out, "usage: hov-publish COMMAND [ARGS...]\n       hov-publish --version\n\nCommands:\n");
    // Names are padded to ten columns; a longer one is printed whole and pushes its summary to the
    // right.
    for (const Command& c : commands()) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
    std::fprintf(out, "\nRun 'hov-publish help COMMAND' for the arguments of one command. Every option\n"
                      "takes its value as --option VALUE or --option=VALUE.\n");
}
} // namespace

void registerCommand(const Command& command) { registry().push_back(command); }
const std::vector<Command>& commands() { return registry(); }

std::vector<std::string> splitOptionValues(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        const size_t eq = a.find('=');
        // Only the first '=' splits, so "--a=b=c" gives "--a" and "b=c", and "--a=" gives "--a"
        // and an empty value. The eq > 2 test needs at least one character after the dashes, so
        // "--=x" passes through whole.
        if (a.rfind("--", 0) == 0 && eq != std::string::npos && eq > 2) {
            out.push_back(a.substr(0, eq));
            out.push_back(a.substr(eq + 1));
        } else {
            out.push_back(a);
        }
    }
    return out;
}

void printError(const char* command, const std::string& message) {
    std::fprintf(stderr, "hov-publish %s: %s\n", command, message.c_str());
}

} // namespace hovpublish

int main(int argc, char** argv) {
    using namespace hovpublish;
    if (argc < 2) {
        // A bare call is a usage error and prints to stderr; an explicit help request prints the
        // same text to stdout and returns kOk.
        printOverview(stderr);
        return kUsage;
    }
    std::string name = argv[1];
    if (name == "--version" || name == "version") {
        std::printf("hov-publish %s\n", HOV_PUBLISH_VERSION);
        return kOk;
    }
    if (name == "help" || name == "--help" || name == "-h") {
        if (argc < 3) {
            printOverview(stdout);
            return kOk;
        }
        name = argv[2];
        for (const Command& c : commands())
            if (name == c.name) {
                std::fputs(c.usage, stdout);
                return kOk;
            }
        std::fprintf(stderr, "hov-publish: unknown command '%s'\n", name.c_str());
        return kUsage;
    }
    for (const Command& c : commands()) {
        if (name != c.name) continue;
        // argc is at least 2 here, so the range is valid, and empty when nothing follows the
        // command name.
        const std::vector<std::string> args = splitOptionValues({argv + 2, argv + argc});
        // The whole list is searched before run, so "-h" after other arguments still prints the
        // usage and the command does not start.
        for (const std::string& a : args)
            if (a == "--help" || a == "-h") {
                std::fputs(c.usage, stdout);
                return kOk;
            }
        return c.run(args);
    }
    std::fprintf(stderr, "hov-publish: unknown command '%s'\n\n", name.c_str());
    printOverview(stderr);
    return kUsage;
}
