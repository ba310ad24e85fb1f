// Main of the tests that need a real display: an X server of their own
// (Xvfb), with no window manager, as on a bare session where nobody but the
// application hands the keyboard from window to window.
#include "app/shell/AppIdentity.h"
#include "support/OwnSettingsHome.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Starts Xvfb on a display number it picks itself; the number, or -1.
int startDisplay(pid_t& server)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const std::string fd = std::to_string(ready[1]);
    const char* arguments[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1366x768x24", "-nolisten", "tcp",
        "-noreset", nullptr};
    const int spawned = ::posix_spawnp(&server, "Xvfb", nullptr, nullptr, const_cast<char**>(arguments), environ);
    ::close(ready[1]);
    std::string number;
    char c = 0;
    // Xvfb writes the number once it accepts clients.
    while (spawned == 0 && ::read(ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(ready[0]);
    if (spawned != 0 || number.empty())
        return -1;
    return std::stoi(number);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    pid_t server = 0;
    const int display = startDisplay(server);
    if (display < 0) {
        std::fprintf(stderr, "Xvfb did not start (scripts/install-deps installs it)\n");
        return 1;
    }
    qputenv("DISPLAY", QByteArray(":") + QByteArray::number(display));
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    int status = 0;
    {
        const kestrovalen::test::OwnSettingsHome settingsHome;
        QApplication app(argc, argv);
        kestrovalen::AppIdentity::apply();
        status = RUN_ALL_TESTS();
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return status;
}
