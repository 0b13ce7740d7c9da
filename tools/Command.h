#pragma once
// The subcommands of hov-publish. Each lives in its own file and registers itself
// with HOV_PUBLISH_COMMAND; main only dispatches.
#include <string>
#include <vector>

namespace hovpublish {

// Exit statuses shared by every subcommand.
enum Status { kOk = 0, kFailed = 1, kUsage = 2 };

struct Command {
    const char* name;
    const char* summary;  // one line for the command list
    const char* usage;    // full help text
    int (*run)(const std::vector<std::string>& args);  // args after the name; returns a Status
};

void registerCommand(const Command& command);
const std::vector<Command>& commands();

// "--opt=value" as the two arguments "--opt" "value"; every other argument as it is.
std::vector<std::string> splitOptionValues(const std::vector<std::string>& args);

// Writes "hov-publish NAME: message" to standard error.
void printError(const char* command, const std::string& message);

struct Registration {
    explicit Registration(const Command& command) { registerCommand(command); }
};

} // namespace hovpublish

#define HOV_PUBLISH_COMMAND(var, ...) static const ::hovpublish::Registration var{::hovpublish::Command{__VA_ARGS__}}
