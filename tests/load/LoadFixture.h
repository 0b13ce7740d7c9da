#pragma once
// Many launchers against one nginx: each client has a home of its own and its own URL
// prefix on the server (/c<N>/cdn/, /c<N>/api/), so nginx's access log tells them apart.
#include "E2EFixture.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace load {

struct Client {
    std::string home;     // ends without "/"
    std::string app;      // the installed launcher
    std::string output;   // file with its standard output and error
    pid_t pid = -1;
    int status = -1;      // exit status; -1 when killed or not ended
};

class LoadTest : public e2e::E2ETest {
protected:
    // nginx with per-client prefixes; `rate` is limit_rate for CDN files ("0": none).
    void startPrefixedServer(const std::string& rate = "0");
    // Publishes launcher 1.0.0, loader 1 and `gameTree` as game 1.
    void publish(const std::string& gameTree);
    // A home with the launcher installed, configured for prefix /c<index>/.
    Client makeClient(int index);
    // Starts the launcher of `client` in `home`, writing its output to `output`.
    pid_t start(const Client& client, const std::string& output);
    // Waits for every started client until `deadline` seconds from now; kills the rest.
    void waitAll(std::vector<Client>& clients, int timeoutSeconds);

    // Problems with one client's install ("" when none): trees, record, loader, leftovers.
    std::string installProblems(const Client& client, const std::string& gameTree, int loaderWaitMs = 10000) const;

    // Access-log requests below /c<N>/cdn/, as (client, uri) with their status.
    struct Fetch {
        int client;
        std::string uri, status;
    };
    std::vector<Fetch> cdnFetches() const;

    std::string bundle;  // the bundled launcher every client copies
};

} // namespace load
