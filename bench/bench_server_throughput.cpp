// Requests per second of kestrovalen-server beside nginx, which serves the
// same bytes under the same paths from plain files, on the same cores, with
// the same load from wrk in one run:
//   - GET /api/v1/server, the small answer every client asks first;
//   - GET of a 1 MiB blob, uploaded through the real API and fetched with
//     the session's token (nginx serves the same bytes as a static file).
// The server runs as its own process and is only spoken to over loopback.
// The allowed cores are split: the first half for the server under test (and
// then for nginx, as many workers as cores), the rest for wrk.
// Reports each one's requests/s, their ratio (goal: >= 0.5 for the small
// answer, >= 0.9 for the blob) and errors (goal: 0). Needs nginx and wrk
// (`scripts/install-deps bench`); skipped without them.
#include "Loopback.h"
#include "support/ServerProcess.h"

#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/network/ServerClient.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

using namespace kestrovalen;

namespace {

constexpr qsizetype blobBytes = 1024 * 1024;
constexpr int connections = 64;
constexpr int seconds = 8;

struct Load {
    double requestsPerSecond = 0;
    double errors = 0;
};

// One wrk run; nothing when wrk did not run or printed no rate.
std::optional<Load> measure(const std::vector<int>& cores, int port, const std::string& path,
                            const std::string& authorization)
{
    QProcess wrk;
    wrk.setChildProcessModifier([cores] { bench::runOn(cores); });
    wrk.start(QStringLiteral("wrk"),
              {QStringLiteral("-t%1").arg(cores.size()), QStringLiteral("-c%1").arg(connections),
               QStringLiteral("-d%1s").arg(seconds), QStringLiteral("--timeout"), QStringLiteral("5s"),
               QStringLiteral("-H"), QString::fromStdString("Authorization: " + authorization),
               QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QString::fromStdString(path))});
    if (!wrk.waitForFinished((seconds + 30) * 1000) || wrk.exitCode() != 0) {
        wrk.kill();
        wrk.waitForFinished();
        return std::nullopt;
    }
    const QString output = QString::fromUtf8(wrk.readAllStandardOutput());
    const QRegularExpressionMatch rate = QRegularExpression(QStringLiteral("Requests/sec:\\s*([0-9.]+)")).match(output);
    if (!rate.hasMatch())
        return std::nullopt;
    Load load;
    load.requestsPerSecond = rate.captured(1).toDouble();
    const QRegularExpressionMatch socket = QRegularExpression(
        QStringLiteral("Socket errors: connect (\\d+), read (\\d+), write (\\d+), timeout (\\d+)")).match(output);
    for (int i = 1; socket.hasMatch() && i <= 4; ++i)
        load.errors += socket.captured(i).toDouble();
    const QRegularExpressionMatch refused = QRegularExpression(QStringLiteral("Non-2xx or 3xx responses: (\\d+)")).match(output);
    if (refused.hasMatch())
        load.errors += refused.captured(1).toDouble();
    return load;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// nginx in the foreground with everything in `folder`, serving `folder`/www.
class Nginx {
public:
    Nginx(const QString& folder, const std::vector<int>& cores)
        : m_port(bench::freePort())
    {
        const QString config = QStringLiteral(
            "worker_processes %1;\n"
            "daemon off;\n"
            "pid %2/nginx.pid;\n"
            "error_log %2/error.log warn;\n"
            "events { worker_connections 4096; }\n"
            "http {\n"
            "  access_log off;\n"
            "  sendfile on;\n"
            "  tcp_nopush on;\n"
            "  keepalive_requests 1000000;\n"
            "  default_type application/octet-stream;\n"
            "  client_body_temp_path %2/body;\n"
            "  proxy_temp_path %2/proxy;\n"
            "  fastcgi_temp_path %2/fastcgi;\n"
            "  uwsgi_temp_path %2/uwsgi;\n"
            "  scgi_temp_path %2/scgi;\n"
            "  server { listen 127.0.0.1:%3; root %2/www; }\n"
            "}\n").arg(cores.size()).arg(folder).arg(m_port);
        writeFile(folder + QStringLiteral("/nginx.conf"), config.toUtf8());
        m_process.setChildProcessModifier([cores] { bench::runOn(cores); });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("nginx"), {QStringLiteral("-p"), folder, QStringLiteral("-c"),
                                                  folder + QStringLiteral("/nginx.conf")});
        m_process.waitForStarted();
    }
    ~Nginx()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10'000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    [[nodiscard]] int port() const { return m_port; }

private:
    int m_port;
    QProcess m_process;
};

void BM_BesideNginx(benchmark::State& state)
{
    if (QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")}).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("wrk")).isEmpty()) {
        state.SkipWithError("needs nginx and wrk: scripts/install-deps bench");
        return;
    }
    const std::vector<int> cores = bench::allowedCores();
    if (cores.size() < 2) {
        state.SkipWithError("needs at least two cores");
        return;
    }
    const std::vector<int> serverCores(cores.begin(), cores.begin() + qsizetype(cores.size() / 2));
    const std::vector<int> loadCores(cores.begin() + qsizetype(cores.size() / 2), cores.end());

    for (auto _ : state) {
        QTemporaryDir work;
        const QString folder = work.path();
        // nginx's workers may run as another user; they only read.
        ::chmod(QFile::encodeName(folder).constData(), 0755);

        bench::runOn(serverCores);
        test::ServerProcess server({QStringLiteral("--connections-per-address"), QString::number(connections * 4),
                                    QStringLiteral("--quiet")});
        bench::runOn(loadCores);

        // A real account's item, uploaded and fetched back through the API.
        const QUrl base(server.baseUrl());
        RecoveryKey recoveryKey;
        AccountKeys keys(recoveryKey);
        MasterKey master;
        ServerClient client(base);
        client.registerAccount(keys, keys.wrap(master), std::nullopt);
        const QString token = client.signIn(keys, QStringLiteral("Bench"));
        const QUuid id = QUuid::createUuid();
        const QByteArray blob = secureRandomBytes(blobBytes);
        client.uploadBlob(id, blob);
        const std::string authorization = "Bearer " + token.toStdString();
        const std::string blobPath = "/api/v1/items/" + id.toString(QUuid::WithoutBraces).toLower().toStdString() + "/blob";
        const std::string smallPath = "/api/v1/server";
        const QByteArray small = bench::fetch(server.port(), smallPath);
        if (small.isEmpty() || bench::fetch(server.port(), blobPath, "Authorization: " + authorization + "\r\n") != blob) {
            state.SkipWithError("the server did not give back what it was given");
            return;
        }

        // The same bytes under the same paths for nginx.
        const QString www = folder + QStringLiteral("/www");
        if (!writeFile(www + QString::fromStdString(smallPath), small)
            || !writeFile(www + QString::fromStdString(blobPath), blob)) {
            state.SkipWithError("cannot write nginx's files");
            return;
        }
        for (const QString& path : {www, www + QStringLiteral("/api"), www + QStringLiteral("/api/v1"),
                                    www + QStringLiteral("/api/v1/items"),
                                    QFileInfo(www + QString::fromStdString(blobPath)).path()})
            ::chmod(QFile::encodeName(path).constData(), 0755);
        bench::runOn(serverCores);
        Nginx nginx(folder, serverCores);
        bench::runOn(loadCores);
        // nginx listens a moment after it starts.
        bool served = false;
        for (int attempt = 0; attempt < 100 && !served; ++attempt) {
            served = bench::fetch(nginx.port(), blobPath) == blob;
            if (!served)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!served) {
            state.SkipWithError("nginx did not serve the blob");
            return;
        }

        struct Pair {
            const char* name;
            std::string path;
        };
        for (const Pair& pair : {Pair {"small", smallPath}, Pair {"blob", blobPath}}) {
            const std::optional<Load> ours = measure(loadCores, server.port(), pair.path, authorization);
            const std::optional<Load> theirs = measure(loadCores, nginx.port(), pair.path, authorization);
            if (!ours || !theirs) {
                state.SkipWithError("wrk did not finish");
                return;
            }
            const std::string name = pair.name;
            state.counters[name + "_rps"] = ours->requestsPerSecond;
            state.counters[name + "_nginx_rps"] = theirs->requestsPerSecond;
            state.counters[name + "_ratio"] = theirs->requestsPerSecond > 0 ? ours->requestsPerSecond / theirs->requestsPerSecond : 0;
            state.counters[name + "_errors"] = ours->errors;
            state.counters[name + "_nginx_errors"] = theirs->errors;
        }
        state.SetLabel(QStringLiteral("server and nginx on cores %1, wrk on %2")
                           .arg(bench::coreList(serverCores), bench::coreList(loadCores))
                           .toStdString());
        bench::runOn(cores);
    }
}

} // namespace

BENCHMARK(BM_BesideNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
