// hov-publish: the publisher's tool. Subcommands register themselves (Command.h).
#include "Command.h"

#include <cstdio>
#include <cstring>

namespace hovpublish {

namespace {
std::vector<Command>& registry() {
    static std::vector<Command> list;
    return list;
}

void printOverview(FILE* out) {
    std::fprintf(out, "usage: hov-publish COMMAND [ARGS...]\n\nCommands:\n");
    for (const Command& c : commands()) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
    std::fprintf(out, "\nRun 'hov-publish help COMMAND' for the arguments of one command.\n");
}
} // namespace

void registerCommand(const Command& command) { registry().push_back(command); }
const std::vector<Command>& commands() { return registry(); }

void printError(const char* command, const std::string& message) {
    std::fprintf(stderr, "hov-publish %s: %s\n", command, message.c_str());
}

} // namespace hovpublish

int main(int argc, char** argv) {
    using namespace hovpublish;
    if (argc < 2) {
        printOverview(stderr);
        return kUsage;
    }
    std::string name = argv[1];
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
        std::vector<std::string> args(argv + 2, argv + argc);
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
