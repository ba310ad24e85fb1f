#include "ServerProcess.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>


#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

#include <stdexcept>

namespace kestrovalen::test {

namespace {

// No time limit of our own: a sanitizer build on a busy machine may take
// long to start, and the test's own limit (CTest) bounds a real hang. A
// server that exits ends every wait at once.
constexpr int startTimeoutMs = -1;
// A server that has not stopped this long after SIGTERM is stuck: the test
// fails and the server is killed, instead of the wait running into the
// test's own limit.
constexpr int stopTimeoutMs = 60 * 1000;

// A benchmark may be pointed at another build of the server to compare.
QString serverBinary()
{
    const QString other = qEnvironmentVariable("KESTROVALEN_SERVER");
    return other.isEmpty() ? QStringLiteral(KESTROVALEN_SERVER_BIN) : other;
}

} // namespace

ServerProcess::ServerProcess(const QStringList& extraArguments)
    : m_extraArguments(extraArguments)
{
    if (!m_folder.isValid())
        throw std::runtime_error("cannot create a temporary folder for the server");
    start();
}

ServerProcess::~ServerProcess()
{
    if (isRunning())
        stop();
}

QString ServerProcess::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QString ServerProcess::dataDir() const
{
    return m_folder.filePath(QStringLiteral("data"));
}

bool ServerProcess::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

qint64 ServerProcess::processId() const
{
    return isRunning() ? m_process->processId() : 0;
}

void ServerProcess::start()
{
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(serverBinary());
    QStringList arguments {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(m_port),
                           QStringLiteral("--data"), dataDir()};
    arguments += m_extraArguments;
    m_process->setArguments(arguments);
    m_process->setStandardErrorFile(m_folder.filePath(QStringLiteral("server.log")), QIODevice::Append);
    // The server goes with the test program, even when that one crashes.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process->start();
    if (!m_process->waitForStarted(startTimeoutMs))
        throw std::runtime_error("kestrovalen-server did not start: " + m_process->errorString().toStdString());

    // The server prints its port once it listens; port 0 lets it choose one.
    static const QRegularExpression listening(QStringLiteral("\\(port (\\d+)\\)"));
    QByteArray output;
    QRegularExpressionMatch match;
    while (!(match = listening.match(QString::fromUtf8(output))).hasMatch()) {
        if (!m_process->waitForReadyRead(startTimeoutMs)) {
            m_process->kill();
            m_process->waitForFinished();
            throw std::runtime_error("kestrovalen-server did not come up:\n" + log().toStdString());
        }
        output += m_process->readAllStandardOutput();
    }
    m_port = match.captured(1).toInt();
}

void ServerProcess::kill()
{
    if (!isRunning())
        return;
    ::kill(pid_t(m_process->processId()), SIGKILL);
    m_process->waitForFinished(startTimeoutMs);
}

void ServerProcess::stop()
{
    if (!isRunning())
        return;
    m_process->terminate();
    if (!m_process->waitForFinished(stopTimeoutMs)) {
        ADD_FAILURE() << "kestrovalen-server did not stop within " << stopTimeoutMs / 1000 << " s of SIGTERM";
        m_process->kill();
        m_process->waitForFinished(stopTimeoutMs);
    }
}

void ServerProcess::restart()
{
    stop();
    // The old socket may linger for a moment after a kill.
    for (int attempt = 0;; ++attempt) {
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            if (attempt >= 20)
                throw;
            QThread::msleep(250);
        }
    }
}

QString ServerProcess::admin(const QStringList& arguments, const QByteArray& input) const
{
    QProcess process;
    process.setProgram(serverBinary());
    process.setArguments(QStringList {QStringLiteral("admin"), QStringLiteral("--data"), dataDir()} + arguments);
    process.start();
    if (!process.waitForStarted(startTimeoutMs))
        throw std::runtime_error("kestrovalen-server admin did not start");
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(startTimeoutMs);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw std::runtime_error("kestrovalen-server admin " + arguments.join(QLatin1Char(' ')).toStdString()
                                 + " failed: " + process.readAllStandardError().toStdString());
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString ServerProcess::log() const
{
    QFile file(m_folder.filePath(QStringLiteral("server.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace kestrovalen::test
