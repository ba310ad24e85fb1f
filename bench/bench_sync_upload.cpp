// The first upload of a vault's documents (128 KiB files) through
// Vault::sync to the real server over loopback, beside curl sending the
// same sealed blobs and descriptions to the same kind of server: once with
// a connection per request and once over one kept-alive connection. Each
// party gets a fresh server. Ratios are curl's time over the vault's
// (goal: at least 1.0 with keep-alive); per_doc_ms shows how the cost grows
// from 1,000 to 10,000 documents (goal: within 1.2 times).
#include "BenchAccount.h"
#include "SamplePayslip.h"
#include "server/RunningServer.h"

#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/crypto/Sha256.h"
#include "kit/network/ServerClient.h"
#include "kit/storage/Vault.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include <unistd.h>

using namespace kestrovalen;

namespace {

using Clock = std::chrono::steady_clock;

constexpr qsizetype fileBytes = 128 * 1024;

struct Account : bench::Account {
    // Registers on the server and returns a session token.
    QString join(const QUrl& server) const
    {
        ServerClient client(server);
        client.registerAccount(keys, keys.wrap(master), std::nullopt);
        return client.signIn(keys, QStringLiteral("Bench"));
    }
};

void writePlain(const QString& path, QByteArrayView data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data.data(), data.size()) != data.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// A vault whose documents were all added here and none sent yet: the state
// is written once, as a long run of add() calls would have left it.
std::unique_ptr<Vault> unsentVault(const Account& account, const QString& root, const QUrl& server, const QString& token,
    int count)
{
    auto vault = std::make_unique<Vault>(account.record(server), account.keys, account.master, token, root);
    const QByteArray file = secureRandomBytes(int(fileBytes));
    vault->edit([&](Vault::LocalState& state) {
        for (int index = 0; index < count; ++index) {
            Document document = bench::samplePayslip(index);
            document.fileSize = file.size();
            document.contentHash = Sha256::hex(file + QByteArray::number(index));
            const QByteArray sealed = document.fileKey.seal(file, document.id);
            writePlain(vault->blobPath(document.id), sealed);
            state.entries.insert_or_assign(document.id, Vault::Entry { document, 0, Sha256::hex(sealed), true });
            state.outbox.push_back(Vault::Op { Vault::Op::Kind::upload, document.id, 0 });
        }
    });
    return vault;
}

// One curl run sending every document's blob and then its description, as
// a config file of requests; returns the seconds it took.
double curlSeconds(const Vault& vault, const QUrl& server, const QString& token, bool keepAlive, const QString& folder)
{
    const Vault::LocalState state = vault.snapshot();
    QByteArray config;
    const QByteArray base = server.toString().toUtf8();
    const QByteArray auth = "header = \"Authorization: Bearer " + token.toUtf8() + "\"\n";
    const QByteArray common = "request = \"PUT\"\noutput = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\nheader = \"Expect:\"\n"
        + auth + (keepAlive ? QByteArray() : QByteArray("header = \"Connection: close\"\n"));
    bool first = true;
    for (const auto& [id, entry] : state.entries) {
        const QByteArray name = lowerUuid(id).toLatin1();
        const QString metaPath = folder + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".json");
        const nlohmann::json body { { "meta", vault.sealedMeta(entry.doc).toStdString() }, { "baseRevision", 0 } };
        writePlain(metaPath, QByteArray::fromStdString(body.dump()));
        if (!first)
            config += "next\n";
        first = false;
        config += "url = \"" + base + "/api/v1/items/" + name + "/blob\"\n" + common
            + "header = \"Content-Type: application/octet-stream\"\n"
            + "header = \"X-Kestrovalen-Blob-SHA256: " + entry.blobHash->toLatin1() + "\"\n"
            + "data-binary = \"@" + vault.blobPath(id).toUtf8() + "\"\n";
        config += "next\nurl = \"" + base + "/api/v1/items/" + name + "\"\n" + common
            + "header = \"Content-Type: application/json\"\n" + "data-binary = \"@" + metaPath.toUtf8() + "\"\n";
    }
    const QString configPath = folder + QStringLiteral("/requests.curl");
    writePlain(configPath, config);

    QProcess curl;
    const auto start = Clock::now();
    curl.start(QStringLiteral("curl"), { QStringLiteral("--silent"), QStringLiteral("--config"), configPath });
    if (!curl.waitForFinished(-1) || curl.exitCode() != 0)
        throw std::runtime_error("curl failed: " + curl.readAllStandardError().toStdString());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const QList<QByteArray> codes = curl.readAllStandardOutput().split('\n');
    const auto ok = std::count(codes.begin(), codes.end(), QByteArray("200"));
    if (ok != qsizetype(state.entries.size()) * 2)
        throw std::runtime_error("curl: not every request succeeded");
    return seconds;
}

double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().split(' ').value(0).toDouble();
}

void BM_FirstUpload(benchmark::State& state)
{
    const int count = int(state.range(0));
    for (auto _ : state) {
        const double loadBefore = loadAverage();
        QTemporaryDir root;
        Account account;
        double vaultSeconds = 0;
        std::unique_ptr<Vault> vault;
        {
            const server::RunningServer server;
            vault = unsentVault(account, root.path(), server.url(), account.join(server.url()), count);
            // The blobs were just written and not yet on the disk: the first
            // save's sync would pay for writing them all, which neither the
            // vault nor curl does in use.
            ::sync();
            const auto start = Clock::now();
            const Vault::SyncResult result = vault->sync();
            vaultSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (result.pushed != count || vault->pendingChanges() != 0)
                state.SkipWithError("the sync did not send every document");
        }
        double keepAlive = 0;
        double perRequest = 0;
        {
            const server::RunningServer server;
            Account other;
            keepAlive = curlSeconds(*vault, server.url(), other.join(server.url()), true, root.path());
        }
        {
            const server::RunningServer server;
            Account other;
            perRequest = curlSeconds(*vault, server.url(), other.join(server.url()), false, root.path());
        }
        state.SetIterationTime(vaultSeconds);
        state.counters["vault_s"] = vaultSeconds;
        state.counters["curl_keepalive_s"] = keepAlive;
        state.counters["curl_per_request_s"] = perRequest;
        state.counters["ratio_keepalive"] = keepAlive / vaultSeconds;
        state.counters["ratio_per_request"] = perRequest / vaultSeconds;
        state.counters["per_doc_ms"] = vaultSeconds * 1000 / count;
        state.counters["load"] = (loadBefore + loadAverage()) / 2;
    }
}

} // namespace

BENCHMARK(BM_FirstUpload)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
