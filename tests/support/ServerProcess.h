#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QProcess;

namespace kestrovalen::test {

// The real kestrovalen-server, started on a free loopback port with a data
// folder of its own that is removed afterwards. Failures to start throw
// std::runtime_error with the server's log.
class ServerProcess {
public:
    // Extra command-line options, for example {"--registration", "closed"}.
    explicit ServerProcess(const QStringList& extraArguments = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // "http://127.0.0.1:PORT", without a trailing "/".
    [[nodiscard]] QString baseUrl() const;
    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] QString dataDir() const;
    [[nodiscard]] bool isRunning() const;
    // The server's process id, for benchmarks that watch its memory.
    [[nodiscard]] qint64 processId() const;

    // Ends the process at once (SIGKILL), as a crash or power cut would.
    void kill();
    // Asks it to stop (SIGTERM) and waits.
    void stop();
    // Starts it again on the same port and data folder.
    void restart();

    // Runs "kestrovalen-server admin --data DIR ARGS…" with the given input
    // on stdin and returns its standard output; throws when it fails.
    QString admin(const QStringList& arguments, const QByteArray& input = {}) const;

    // What the server wrote to its log so far.
    [[nodiscard]] QString log() const;

private:
    void start();

    QTemporaryDir m_folder;
    QStringList m_extraArguments;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
};

} // namespace kestrovalen::test
