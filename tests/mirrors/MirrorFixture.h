#pragma once
// The launcher end to end with our own loopback server as one CDN mirror beside nginx, so
// that a mirror can misbehave in ways nginx never would, while nginx stays the good one.
#include "E2EFixture.h"
#include "InstalledTree.h"
#include "TestServer.h"

#include <functional>
#include <string>
#include <vector>

namespace mirrors {

class MirrorTest : public e2e::E2ETest {
protected:
    // Starts nginx, then publishes launcher 1.0.0, loader 1 and game 1 and installs the
    // launcher in the home. The CDN list is `mirrorsFirst` followed by nginx when
    // `withNginx`. `rum`, when given, replaces the telemetry endpoint.
    void publishAndInstall(const std::vector<std::string>& mirrorsFirst, bool withNginx = true,
                           const std::string& rum = {});
    // Writes the URL configuration the API service hands out from the next run on.
    void setMirrors(const std::vector<std::string>& mirrors, const std::string& rum = {});

    // Serves every published file below "/cdn/" correctly, except `item` (a path below
    // the CDN folder), which gets `fault`, made from the item's bytes. Call after publishing.
    void serveTree(hovtest::TestServer& server, const std::string& item = {},
                   const std::function<hovtest::Handler(const std::string& bytes)>& fault = {});

    e2e::LauncherRun runLauncherFresh(int timeoutSeconds = 120);

    std::string gameFolder() const { return home + "/.local/share/path9/"; }
    std::string loaderFolder() const { return installedApp + "/storage/HOV.launcher.app/"; }
    std::string partFile(const std::string& item) const { return home + "/.local/share/.qbtmp/path9/" + item + ".part"; }

    // Installed game and loader equal the published trees entry by entry, and the game's
    // record names `gameVersion`.
    void expectInstalled(const std::string& gameVersion);

    std::string rumURL;
};

} // namespace mirrors
