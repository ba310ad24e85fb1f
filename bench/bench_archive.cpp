// Export and import of documents through an archive in three sizes (2,048
// files of 128 KiB, 128 of 8 MiB, 16 of 64 MiB), beside the bare cost of the
// same bytes through AES-256-GCM in 4 MiB pieces plus the disk
// (BM_RawReseal, 1 GiB, one pass of it beside every measured run).
// "speed_vs_raw" is archive throughput over the bare throughput of the pass
// beside it, the median of six runs (goal: at least 0.8); "peak_MiB" is the
// highest resident memory of the whole process during the operation (goal:
// at most 64 whatever the size of one document). Import goes into an empty
// vault, so every document is sealed and stored again there.
#include "BenchAccount.h"
#include "RunBenchmarks.h"

#include "kit/core/ProcessHeap.h"
#include "kit/crypto/Sha256.h"
#include "kit/model/Document.h"
#include "kit/storage/Vault.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kestrovalen;

namespace {

constexpr qint64 rawBytes = qint64(1) << 30;
constexpr qsizetype chunk = 4 << 20;

// The peak resident memory in MiB since the last resetPeak().
double peakMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = "VmHWM:";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(key.size())) / 1024.0;
    }
    return 0;
}

// Starts a new high-water mark of resident memory, from what the process
// holds once free memory went back to the system.
void resetPeak()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Drops the clean pages of every file under the folder from the page cache,
// which frees their memory as deleting them would.
void dropCache(const QString& folder)
{
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const int fd = ::open(QFile::encodeName(files.next()).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

template <typename F>
double seconds(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Account : bench::Account {
    // On a server that never answers: nothing here syncs.
    std::unique_ptr<Vault> open(const QString& root) const
    {
        return std::make_unique<Vault>(
            record(QUrl(QStringLiteral("http://127.0.0.1:9"))), keys, master, std::nullopt, root);
    }
};

// One vault of documents of one size and its archive, made once per size.
struct Setup {
    QTemporaryDir dir { QDir::tempPath() + QStringLiteral("/kestrovalen-bench-XXXXXX") };
    Account account;
    std::unique_ptr<Vault> vault;
    QString archive = dir.filePath(QStringLiteral("bench.kestrovalen"));
    int count = 0;
    qint64 totalBytes = 0;

    Setup(qint64 documentSize, int documentCount)
        : count(documentCount)
        , totalBytes(documentSize * documentCount)
    {
        vault = account.open(dir.filePath(QStringLiteral("source")));
        // Written straight into the vault's folder with one save, as a long
        // run of add() calls would have left it.
        QByteArray file(documentSize, Qt::Uninitialized);
        vault->edit([&](Vault::LocalState& state) {
            for (int i = 0; i < documentCount; ++i) {
                RAND_bytes(reinterpret_cast<unsigned char*>(file.data()), int(file.size()));
                Document document;
                document.id = QUuid::createUuid();
                document.title = QStringLiteral("Dokument %1").arg(i);
                document.fileType = QStringLiteral("application/pdf");
                document.createdAt = document.modifiedAt = QDateTime::currentDateTimeUtc();
                document.fileSize = file.size();
                document.contentHash = Sha256::hex(file);
                const QByteArray sealed = document.fileKey.seal(file, document.id);
                QFile blob(vault->blobPath(document.id));
                if (!blob.open(QIODevice::WriteOnly) || blob.write(sealed) != sealed.size())
                    throw std::runtime_error("cannot write a blob");
                state.entries.insert_or_assign(document.id, Vault::Entry { document, 0, Sha256::hex(sealed), true });
            }
        });
        (void)vault->exportArchive(archive, [](qint64, qint64) { });
        // On the disk before anything is measured, as the bare pass's input
        // is, so that their writing back does not load the disk in a run.
        const int fd = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || ::syncfs(fd) != 0)
            throw std::runtime_error("cannot sync the set-up");
        ::close(fd);
    }
};

Setup& setup(int size)
{
    static std::map<int, std::unique_ptr<Setup>> made;
    auto& slot = made[size];
    if (!slot) {
        made.clear(); // one size on disk at a time
        auto& fresh = made[size];
        switch (size) {
        case 0:
            fresh = std::make_unique<Setup>(128 << 10, 2048);
            break;
        case 1:
            fresh = std::make_unique<Setup>(8 << 20, 128);
            break;
        default:
            fresh = std::make_unique<Setup>(64 << 20, 16);
            break;
        }
        return *fresh;
    }
    return *slot;
}

struct Cipher {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Cipher() { EVP_CIPHER_CTX_free(ctx); }
};

constexpr qsizetype piece = 12 + chunk + 16; // nonce, ciphertext, tag

void sealPiece(const unsigned char* key, const char* plain, char* out)
{
    auto* o = reinterpret_cast<unsigned char*>(out);
    RAND_bytes(o, 12);
    Cipher c;
    int len = 0;
    EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key, o);
    EVP_EncryptUpdate(c.ctx, o + 12, &len, reinterpret_cast<const unsigned char*>(plain), int(chunk));
    EVP_EncryptFinal_ex(c.ctx, o + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + chunk);
}

bool openPiece(const unsigned char* key, char* in, char* out)
{
    auto* i = reinterpret_cast<unsigned char*>(in);
    Cipher c;
    int len = 0;
    EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key, i);
    EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out), &len, i + 12, int(chunk));
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, i + 12 + chunk);
    return EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out) + len, &len) == 1;
}

// The least that moving 1 GiB from one sealed store into another costs: read
// 4 MiB pieces, open each with AES-256-GCM, seal it again under another key,
// write it into a new file, and sync that once at the end. Export does this
// work and more (records, one blob file read per document); import does more
// still: it hashes every file twice (the archive's content hash is checked,
// the new blob's hash goes into the state) and writes and syncs one file per
// document, its folder synced per batch with the state saves. The baseline
// stays one file without hashing on one thread, so those costs count against
// the operations, which may spread them: import reads, seals, hashes and
// writes on threads of its own, and writes large files behind, each piece
// out of the page cache once written.
struct RawReseal {
    QTemporaryDir dir { QDir::tempPath() + QStringLiteral("/kestrovalen-bench-XXXXXX") };
    QByteArray in = QFile::encodeName(dir.filePath(QStringLiteral("raw-in")));
    QByteArray out = QFile::encodeName(dir.filePath(QStringLiteral("raw-out")));
    const unsigned char* keyA = reinterpret_cast<const unsigned char*>("0123456789abcdef0123456789abcdef");
    const unsigned char* keyB = reinterpret_cast<const unsigned char*>("fedcba9876543210fedcba9876543210");

    RawReseal()
    {
        QByteArray source(chunk, Qt::Uninitialized), sealed(piece, Qt::Uninitialized);
        RAND_bytes(reinterpret_cast<unsigned char*>(source.data()), int(chunk));
        const int fd = ::open(in.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (qint64 done = 0; done < rawBytes; done += chunk) {
            sealPiece(keyA, source.constData(), sealed.data());
            if (::write(fd, sealed.constData(), size_t(piece)) != piece)
                throw std::runtime_error("cannot write the raw input");
        }
        ::fsync(fd);
        ::close(fd);
    }

    // One pass in bytes per second. The last pass's output goes right before
    // the clock starts, as the operations drop theirs (see measure()).
    double pass()
    {
        ::unlink(out.constData());
        // Held only during the pass, so that they do not count in the
        // operations' peaks.
        QByteArray sealed(piece, Qt::Uninitialized), plain(chunk, Qt::Uninitialized), resealed(piece, Qt::Uninitialized);
        bool ok = true;
        const double t = seconds([&] {
            const int from = ::open(in.constData(), O_RDONLY);
            const int to = ::open(out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            while (::read(from, sealed.data(), size_t(piece)) == piece) {
                ok = openPiece(keyA, sealed.data(), plain.data()) && ok;
                sealPiece(keyB, plain.constData(), resealed.data());
                ok = ::write(to, resealed.constData(), size_t(piece)) == piece && ok;
            }
            ok = ::fsync(to) == 0 && ok;
            ::close(to);
            ::close(from);
        });
        if (!ok)
            throw std::runtime_error("raw pass failed");
        return double(rawBytes) / t;
    }
};

RawReseal& raw()
{
    static RawReseal made;
    return made;
}

void BM_RawReseal(benchmark::State& state)
{
    for (auto _ : state) {
        const double speed = raw().pass();
        state.SetIterationTime(double(rawBytes) / speed);
    }
    state.SetBytesProcessed(state.iterations() * rawBytes);
}

// Runs the operation once per iteration beside one pass of the bare work, so
// that both meet the same load of the machine: "speed_vs_raw" is the median
// over the iterations of the operation's speed over that pass's, and
// "worst_vs_raw" the lowest of them. Each run, the bare pass included, drops
// its own last output right before its clock starts: on a virtual machine
// that hands freed memory back to its host after a second or two, page cache
// costs several times as much to fill from memory handed back as from memory
// just freed, and a run must not get the cheap kind only because another run
// freed it. Which of the two goes first alternates, as that cost falls on
// either side at random; the median keeps a single such run from deciding.
template <typename Operation>
void measure(benchmark::State& state, const Setup& s, Operation&& operation)
{
    std::vector<double> ratios;
    double bareSum = 0;
    double peak = 0;
    for (auto _ : state) {
        const bool bareFirst = ratios.size() % 2 == 0;
        double bare = bareFirst ? raw().pass() : 0;
        const double t = operation();
        peak = std::max(peak, peakMiB());
        if (!bareFirst)
            bare = raw().pass();
        state.SetIterationTime(t);
        ratios.push_back((double(s.totalBytes) / t) / bare);
        bareSum += bare / double(1 << 20);
    }
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    state.counters["peak_MiB"] = peak;
    state.counters["raw_MiBps"] = benchmark::Counter(bareSum, benchmark::Counter::kAvgIterations);
    state.counters["speed_vs_raw"] = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    state.counters["worst_vs_raw"] = ratios.front();
    state.SetBytesProcessed(state.iterations() * s.totalBytes);
}

void BM_Export(benchmark::State& state)
{
    Setup& s = setup(int(state.range(0)));
    measure(state, s, [&] {
        QFile::remove(s.archive);
        resetPeak();
        return seconds([&] { (void)s.vault->exportArchive(s.archive, [](qint64, qint64) { }); });
    });
}

void BM_Import(benchmark::State& state)
{
    Setup& s = setup(int(state.range(0)));
    int round = 0;
    QStringList made;
    measure(state, s, [&] {
        // The last round's vault leaves the page cache right before the clock
        // starts, as the bare pass and the export drop their last output:
        // each one then writes into the page cache that its own files left
        // free. Its files stay until the last round: ext4 without a journal
        // passes over inodes freed in the last minute or more when it makes
        // a file, one by one in each new file's group, so thousands deleted
        // just before would charge every new blob for that walk. The same
        // holds for what the last run of this or a test suite deleted: on
        // such a file system, leave some minutes between them.
        if (!made.isEmpty())
            dropCache(made.last());
        // Into an empty vault of the same account, so every document is new.
        made.append(s.dir.filePath(QStringLiteral("target-%1").arg(round++)));
        const std::unique_ptr<Vault> vault = s.account.open(made.last());
        resetPeak();
        Vault::ImportResult result;
        const double t
            = seconds([&] { result = vault->importArchive(s.archive, std::nullopt, [](qint64, qint64) { }); });
        if (result.imported != s.count)
            state.SkipWithError("import incomplete");
        return t;
    });
    for (const QString& folder : made)
        QDir(folder).removeRecursively();
}

} // namespace

// Arguments: 0 for 128 KiB documents, 1 for 8 MiB, 2 for 64 MiB; each
// size's export runs before its import, which reads that export.
BENCHMARK(BM_RawReseal)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond)->Arg(0);
BENCHMARK(BM_Import)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond)->Arg(0);
BENCHMARK(BM_Export)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond)->Arg(1);
BENCHMARK(BM_Import)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond)->Arg(1);
BENCHMARK(BM_Export)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond)->Arg(2);
BENCHMARK(BM_Import)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond)->Arg(2);
// The heap set up as the application sets it up.
int main(int argc, char** argv)
{
    ProcessHeap::configure();
    return bench::runBenchmarks(argc, argv);
}
