// Raising the game loader's window through a window manager, on a private X server.
#include "X11Activation.h"
#include "XServer.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Launcher;
using namespace linuxtest;

namespace {

// Points DISPLAY at a private X server for the length of one test. The old value is saved before
// the server is started, because gtest runs TearDown after a skip in SetUp too.
class X11Test : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("DISPLAY");
        m_oldDisplay = old ? old : "";
        server = std::make_unique<XServer>();
        if (!server->ok()) GTEST_SKIP() << "Xvfb could not be started";
        ::setenv("DISPLAY", server->display().c_str(), 1);
    }
    void TearDown() override {
        // An unset and an empty DISPLAY are both saved as "", so both end up unset.
        if (m_oldDisplay.empty()) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", m_oldDisplay.c_str(), 1);
        server.reset();
    }
    std::unique_ptr<XServer> server;

private:
    std::string m_oldDisplay;
};

} // namespace

// A plain TEST, not the fixture, so it also runs where Xvfb cannot be started.
TEST(X11Activation, WithoutADisplayThereIsNothingToRaise) {
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old ? old : "";
    ::unsetenv("DISPLAY");
    EXPECT_EQ(X11::activateWindowOf(1234), X11::Activation::NO_DISPLAY);
    ::setenv("DISPLAY", ":4095", 1); // a display nobody serves
    EXPECT_EQ(X11::activateWindowOf(1234), X11::Activation::NO_DISPLAY);
    if (saved.empty()) ::unsetenv("DISPLAY");
    else ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST_F(X11Test, WithoutAWindowManagerNoProcessIsARegularApplication) {
    EXPECT_EQ(X11::activateWindowOf(1234), X11::Activation::NOT_REGULAR);
}

TEST_F(X11Test, ManagedWindowOfTheProcessIsAskedToBeActivated) {
    FakeWindowManager manager(server->display());
    // A second managed window, so that the right one has to be found by its process.
    manager.manageWindowOf(1111);
    const xcb_window_t window = manager.manageWindowOf(4242);

    EXPECT_EQ(X11::activateWindowOf(9999), X11::Activation::NOT_REGULAR);
    // The refused call must have sent nothing; otherwise its request could be taken for the one
    // awaited below.
    EXPECT_FALSE(manager.waitForActivation(100).has_value());

    EXPECT_EQ(X11::activateWindowOf(4242), X11::Activation::ACTIVATED);
    const auto request = manager.waitForActivation(5000);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->window, window);
    EXPECT_EQ(request->source, 2u); // from a pager-like tool, which window managers honour
}
