#include "server/Admin.h"
#include "server/ServerOptions.h"
#include "server/SyncServer.h"

#include <QCoreApplication>

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>

using namespace kestrovalen::server;

int main(int argc, char** argv)
{
    // A connection's head and answer buffers (32 to 80 KiB) get pages of
    // their own, given back when the connection ends: from the heap, a crowd
    // of connections that come and go would leave it in pieces the server
    // keeps long after the crowd has gone.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024);
    // One heap for every thread. Each thread takes memory from a heap of
    // its own, and what is freed goes back to the heap it came from; a
    // connection's smaller buffers are taken on whichever network thread its
    // turn runs, so with a heap per thread each grows to its own peak of a
    // crowd that comes and goes, and together they hold far more than the
    // crowd ever did at once (4,000 unfinished TLS handshakes: 270 to 285 MiB
    // resident against 210 to 250 with one heap, where the allocator counts
    // about 190 MiB in use).
    mallopt(M_ARENA_MAX, 1);
    QCoreApplication app(argc, argv);
    QString error;
    const auto options = ServerOptions::parse(app.arguments(), &error);
    if (!options) {
        std::fprintf(stderr, "%s\n%s", qPrintable(error), qPrintable(ServerOptions::usage()));
        return 2;
    }
    if (options->help) {
        std::fputs(qPrintable(ServerOptions::usage()), stdout);
        return 0;
    }
    if (options->admin)
        return Admin::run(*options, stdin, stdout, stderr);

    // SIGINT and SIGTERM are taken by one thread that stops the server, so
    // requests in flight finish and the database closes cleanly.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        SyncServer server(*options);
        if (!server.bind(&error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        std::printf("Listening on %s (port %d)\n", qPrintable(server.publicUrl()), server.port());
        std::fflush(stdout);
        std::thread waiter([&server, &stopSignals] {
            int received = 0;
            sigwait(&stopSignals, &received);
            server.stop();
        });
        server.run();
        // Wakes the waiter if the server ended by itself.
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "kestrovalen-server: %s\n", failure.what());
        return 1;
    }
    return 0;
}
