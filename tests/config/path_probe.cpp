// A stand-in for the launcher executable: answers one command per input line, so tests
// can look at paths, records and logging from inside a real application folder.
#include "Config.h"
#include "LauncherLog.h"
#include "PathResolver.h"
#include "Util.h"
#include "VersionInfo.h"

#include <iostream>
#include <sstream>
#include <thread>
#include <vector>
#include <string>

using namespace Launcher;

namespace {

// Writes one "name=value" line for each path, so a test can pick out a value by its name. Update4
// asks for a value beyond the three components above it, to show the answer for an unknown one.
void printPaths() {
    namespace P = PathResolver;
    std::cout << "LauncherFile=" << P::LauncherFile() << "\n"
              << "LauncherPath=" << P::LauncherPath() << "\n"
              << "LauncherResourcePath=" << P::LauncherResourcePath() << "\n"
              << "LauncherStoragePath=" << P::LauncherStoragePath() << "\n"
              << "LauncherConfigPath=" << P::LauncherConfigPath() << "\n"
              << "AppDataRoot=" << P::AppDataRoot() << "\n"
              << "DesktopPath=" << P::DesktopPath() << "\n"
              << "PersistStoragePath=" << P::PersistStoragePath() << "\n"
              << "QBTmpPath=" << P::QBTmpPath() << "\n"
              << "AppLoaderName=" << P::AppLoaderName() << "\n"
              << "DefaultConfigPath=" << P::DefaultConfigPath() << "\n"
              << "Update1=" << P::getUpdatePath(UPDATE_LAUNCHER) << "\n"
              << "Update2=" << P::getUpdatePath(UPDATE_APP_LOADER) << "\n"
              << "Update3=" << P::getUpdatePath(UPDATE_APP_GAME) << "\n"
              << "Update4=" << P::getUpdatePath(static_cast<UPDATE>(4)) << "\n"
              << "UrlConfigRemote=" << FileItem::url_config().Remote() << "\n";
}

} // namespace

// Reads commands until "quit" or the end of input. They share one process, so what one sets, such
// as the validator or logging, holds for those after it, and their order matters.
int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        // Leaves before the closing "." is written, so "quit" gets no answer; a reader must not
        // wait for one.
        if (command == "quit") break;
        if (command == "paths") {
            printPaths();
        } else if (command == "config") {
            std::cout << "result=" << _Util::TSingletone<Config>::getInstance().loadFile(PathResolver::DefaultConfigPath()) << "\n";
        } else if (command == "resource") {
            std::string name;
            // Stays 0 when the number is missing or not numeric.
            int type = 0;
            in >> name >> type;
            std::cout << "resource=" << PathResolver::resource(name.c_str(), type) << "\n";
        } else if (command == "validate") {
            CVersionInfo::setValidator(validateInstalledVersion);
        } else if (command == "version") {
            int type = 0;
            in >> type;
            const CVersionInfo& v = CVersionInfo::getInstance(static_cast<UPDATE>(type));
            std::cout << "file=" << v.filePath << "\nname=" << v.name << "\nversion=" << v.version << "\npath=" << v.path << "\n";
        } else if (command == "initlog") {
            _initLogging();
        } else if (command == "log") {
            std::string text;
            // Skips the blanks after the command and takes the rest of the line with its inner
            // spaces: "log  a b" logs "a b".
            std::getline(in >> std::ws, text);
            // The text is passed as an argument, not as the format, so a percent sign in it is
            // logged as it stands.
            _Util::Logger::debug("%s", text.c_str());
        } else if (command == "logburst") {
            // Long lines from several threads at once: each must land whole.
            int threads = 0, lines = 0;
            in >> threads >> lines;
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([t, lines] {
                    // Each thread repeats its own letter, 'a' for 0 and 'b' for 1, so a line with
                    // mixed letters or without its "end" shows that writes were interleaved.
                    const std::string body(3000, static_cast<char>('a' + t));
                    for (int i = 0; i < lines; ++i) _Util::Logger::debug("burst %d %s end", t, body.c_str());
                });
            // Joined before the answer is closed, so the "." tells the reader that every logging
            // call has returned.
            for (auto& w : workers) w.join();
        } else {
            std::cout << "unknown=" << command << "\n";
        }
        // endl also flushes; output to a pipe is buffered, and without the flush the reader could
        // wait for an answer still held here.
        std::cout << "." << std::endl; // end of answer
    }
    return 0;
}
