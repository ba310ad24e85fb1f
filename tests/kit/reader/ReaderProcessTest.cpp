// Files read by the reader process: images come in upright and at their own
// size, every page of a TIFF is kept, a PDF the reader opens is not refused
// for its structure, and bombs that the pre-check can see are refused before
// any page is drawn. The reader is shut in: it can neither reach anyone nor
// write, it reads nothing where it cannot shut itself in, what it starts
// ends with it, and each way it can fail is named. The template readers are
// forked from is shut in as far as it can be while it forks, and a reader
// forked from it holds nothing of the file before.
#include "kit/extraction/RecognizerError.h"
#include "kit/reader/Reader.h"
#include "kit/reader/ReaderConfinement_p.h"
#include "kit/reader/ReaderError.h"
#include "kit/reader/ReaderLaunch_p.h"
#include "kit/reader/ReaderProtocol_p.h"

#include "support/HostileFiles.h"
#include "support/RecognitionFixtures.h"
#include "support/TestUtil.h"
#include "support/UserNamespaces.h"

#include <QBuffer>
#include <QDir>
#include <QTemporaryDir>
#include <QTransform>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <poppler-qt6.h>

#include <seccomp.h>

#include <algorithm>
#include <optional>
#include <set>
#include <atomic>
#include <thread>

#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace kestrovalen;
using namespace kestrovalen::test;
using kestrovalen::detail::reader::kSanitized;

namespace {

const QStringList kLetter {QStringLiteral("Mietvertrag Wohnung"), QStringLiteral("Hausverwaltung Elbtal"),
    QStringLiteral("Kaution 1.500,00 EUR"), QStringLiteral("Beginn 1. April 2026"), QStringLiteral("Seite 1 von 1")};

QByteArray jpeg(const QImage& image) { return encoded(image, "JPEG", 90); }

// The size of each page of a PDF in points.
QList<QSizeF> pageSizes(const QByteArray& pdf)
{
    QList<QSizeF> sizes;
    const std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    for (int i = 0; document && i < document->numPages(); ++i)
        sizes << std::unique_ptr<Poppler::Page>(document->page(i))->pageSizeF();
    return sizes;
}

ReaderLimits testReader()
{
    ReaderLimits limits = readerTimeStandsStill();
    limits.program = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
    return limits;
}

bool writeProgram(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size()
        && file.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
}

// The children of `parent` that have not ended.
QList<pid_t> childrenOf(pid_t parent)
{
    QList<pid_t> found;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(parent);
    for (const QFileInfo& thread : QDir(tasks).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(thread.filePath() + QStringLiteral("/children"));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : children.readAll().split(' ')) {
            const pid_t pid = pid_t(child.trimmed().toInt());
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            const QByteArray state = stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
            if (pid > 0 && !state.isEmpty() && !state.mid(state.lastIndexOf(')') + 2).startsWith('Z'))
                found << pid;
        }
    }
    return found;
}

// The readers of the template `origin`: its children but the first process
// of their process namespace, where they have one.
QList<pid_t> readersOf(pid_t origin)
{
    QList<pid_t> readers = childrenOf(origin);
    readers.removeIf([](pid_t child) {
        QFile status(QStringLiteral("/proc/%1/status").arg(child));
        const QByteArray said = status.open(QIODevice::ReadOnly) ? status.readAll() : QByteArray();
        const qsizetype at = said.indexOf("\nNSpid:");
        return at >= 0 && said.mid(at, said.indexOf('\n', at + 1) - at).endsWith("\t1");
    });
    return readers;
}

// Ends the processes, as the system does, and waits until they have ended.
void endAndAwait(const QList<pid_t>& processes)
{
    for (const pid_t pid : processes) {
        const int ended = int(::syscall(SYS_pidfd_open, pid, 0));
        if (ended < 0)
            continue; // ended and gone already
        ::kill(pid, SIGKILL);
        pollfd gone {ended, POLLIN, 0};
        EXPECT_EQ(::poll(&gone, 1, -1), 1);
        ::close(ended);
    }
}

// A regular file, as a test's own output may be, for a reader's standard
// error: one that may write no file must not end as it writes there.
int outputFile()
{
    char path[] = "/tmp/kestrovalen-output-XXXXXX";
    const int file = ::mkostemp(path, O_CLOEXEC);
    if (file >= 0)
        ::unlink(path);
    return file;
}

// The test reader started as the application starts a template: its
// requests on `input`, what it writes on `output` where given, the
// environment a reader gets, no core file and nothing written, its
// standard error a file.
pid_t startTestTemplate(int input, int output, std::initializer_list<const char*> arguments)
{
    std::vector<QByteArray> variables = detail::reader::readerEnvironment(environ);
    std::vector<char*> envp;
    for (QByteArray& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv {const_cast<char*>(KESTROVALEN_TEST_READER_BIN), const_cast<char*>("--template")};
    for (const char* argument : arguments)
        argv.push_back(const_cast<char*>(argument));
    argv.push_back(nullptr);
    const int errors = outputFile();
    const pid_t created = ::fork();
    if (created == 0) {
        const rlimit none {0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        ::setrlimit(RLIMIT_FSIZE, &none);
        ::dup2(input, STDIN_FILENO);
        if (output >= 0)
            ::dup2(output, STDOUT_FILENO);
        ::dup2(errors, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(errors);
    return created;
}

} // namespace

TEST(ReaderProcess, AReaderReachesNoOneWritesNothingAndGetsItsLimitsAndNoSession)
{
    QTemporaryDir folder;
    const QString written = folder.filePath(QStringLiteral("geschrieben"));
    const QString secret = folder.filePath(QStringLiteral("privat.txt"));
    QFile file(secret);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("geheim") == 6);
    file.close();
    ReaderLimits limits = testReader();
    limits.memoryBytes = qint64(700) << 20;
    limits.processorTime = std::chrono::seconds(77);

    const QStringList said = texts(Reader::read("READER-PROBE\n" + QFile::encodeName(written) + '\n'
            + QFile::encodeName(secret) + '\n', false, 0, 0, QStringLiteral("Probe.pdf"), limits)
                                       .reading.lines);
    for (const char* attempt : {"unix socket", "socket pair", "tcp socket", "write file", "new process", "exec", "ptrace",
             "signal application", "sysv shared memory"})
        EXPECT_TRUE(said.contains(QLatin1String(attempt) + QStringLiteral(": verwehrt"))) << attempt << ": "
                                                                                          << said.join('|').toStdString();
    EXPECT_FALSE(QFile::exists(written));
    // Outside its libraries and data it reads nothing, where the kernel has
    // Landlock or the system gives it a root of its own.
    if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0 || userNamespaces())
        EXPECT_TRUE(said.contains(QStringLiteral("read user file: verwehrt"))) << said.join('|').toStdString();

    // Nothing of this session (its bus, keyring, home and runtime folder are set here).
    const QString environment = said.filter(QStringLiteral("environment: ")).value(0).mid(13);
    const QStringList allowed {"MALLOC_ARENA_MAX", "GLIBC_TUNABLES", "TESSDATA_PREFIX", "ASAN_OPTIONS", "UBSAN_OPTIONS",
        "LSAN_OPTIONS"};
    for (const QString& name : environment.split(QLatin1Char(',')))
        EXPECT_TRUE(allowed.contains(name)) << name.toStdString();
    ASSERT_FALSE(qgetenv("HOME").isEmpty());

    // Hard limits from the application, set before the reader ran.
    // Its start's five seconds on top, and a second to catch SIGXCPU in.
    EXPECT_TRUE(said.contains(QStringLiteral("CPU: 83"))) << said.join('|').toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("CORE: 0")));
    EXPECT_TRUE(said.contains(QStringLiteral("FSIZE: 0")));
    // AddressSanitizer's shadow needs terabytes of address space: its readers go without these.
    if (!kSanitized) {
        EXPECT_TRUE(said.contains(QStringLiteral("DATA: %1").arg(qint64(700) << 20))) << said.join('|').toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("AS: %1").arg(qint64(700 + 512) << 20))) << said.join('|').toStdString();
    }
    if (userNamespaces())
        EXPECT_TRUE(said.contains(QStringLiteral("NPROC: 32"))) << said.join('|').toStdString();
}

TEST(ReaderProcess, AReaderThatCannotInstallItsFilterReadsNothingAndSaysSo)
{
    ReaderLimits limits;
    limits.program = QStringLiteral(KESTROVALEN_UNFILTERABLE_READER_BIN);
    const ReaderError error = expectThrow<ReaderError>(
        [&] { (void)Reader::read(textPdf({kLetter}), false, 0, 0, QStringLiteral("Brief.pdf"), limits); });
    EXPECT_EQ(error.errorCase(), ReaderError::Case::unconfined);
    EXPECT_EQ(error.message(),
        QStringLiteral("„Brief.pdf“ konnte nicht gelesen werden. Die Lesekomponente kann sich auf diesem System nicht "
                       "abschirmen und liest deshalb keine Dateien."));
}

TEST(ReaderProcess, WhatAReaderStartedEndsWithItAtItsDeadline)
{
    // A reader whose program first starts a process that would outlive it,
    // and tells its number through a pipe (a limit forbids it writing files).
    QTemporaryDir folder;
    const QString pipe = folder.filePath(QStringLiteral("kind"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    ReaderLimits limits = testReader();
    limits.program = folder.filePath(QStringLiteral("kestrovalen-reader"));
    // Only the one reader: a spare or a template would start a process too.
    limits.spares = 0;
    limits.prepared = false;
    ASSERT_TRUE(writeProgram(limits.program,
        "#!/bin/sh\n/bin/sleep 600 &\necho $! > '" + QFile::encodeName(pipe) + "'\nexec '" KESTROVALEN_TEST_READER_BIN "'\n"));
    // The deadline runs on a clock that moves only when the test moves it.
    auto now = std::make_shared<std::atomic<qint64>>(0);
    limits.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::hours(now->load())); };

    QFuture<ReaderError::Case> reading = QtConcurrent::run([&] {
        return expectThrow<ReaderError>([&] { (void)Reader::read("READER-HANG", false, 0, 0, {}, limits); }).errorCase();
    });
    QFile told(pipe);
    ASSERT_TRUE(told.open(QIODevice::ReadOnly));
    const pid_t started = pid_t(told.readLine().trimmed().toInt());
    ASSERT_GT(started, 0);
    const int ended = int(::syscall(SYS_pidfd_open, started, 0));
    ASSERT_GE(ended, 0);

    // The call may start its watch only now, on a busy machine: the clock
    // moves on until the deadline of whenever it started has passed.
    while (!reading.isFinished()) {
        now->fetch_add(1);
        ::usleep(10'000);
    }
    EXPECT_EQ(reading.result(), ReaderError::Case::tooSlow);
    pollfd gone {ended, POLLIN, 0};
    EXPECT_EQ(::poll(&gone, 1, 60'000), 1);
    ::close(ended);
}

TEST(ReaderProcess, AReaderEndsWhenTheApplicationIsGone)
{
    // Started as the application starts it, given a file it never finishes,
    // then left as a dead application leaves it: its input closed.
    int toReader[2];
    int fromReader[2];
    ASSERT_EQ(::pipe2(toReader, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromReader, O_CLOEXEC), 0);
    const int errors = outputFile();
    const pid_t reader = ::fork();
    if (reader == 0) {
        const rlimit time {60, 61};
        const rlimit memory {rlim_t(2) << 30, rlim_t(2) << 30};
        const rlimit none {0, 0};
        ::setrlimit(RLIMIT_CPU, &time);
        if (!kSanitized) {
            ::setrlimit(RLIMIT_AS, &memory);
            ::setrlimit(RLIMIT_DATA, &memory);
        }
        ::setrlimit(RLIMIT_CORE, &none);
        ::setrlimit(RLIMIT_FSIZE, &none);
        ::dup2(toReader[0], STDIN_FILENO);
        ::dup2(fromReader[1], STDOUT_FILENO);
        ::dup2(errors, STDERR_FILENO);
        char* const argv[] = {const_cast<char*>(KESTROVALEN_TEST_READER_BIN), nullptr};
        ::execv(argv[0], argv);
        _exit(127);
    }
    ::close(errors);
    ASSERT_GT(reader, 0);
    ::close(toReader[0]);
    ::close(fromReader[1]);
    const int ended = int(::syscall(SYS_pidfd_open, reader, 0));
    ASSERT_GE(ended, 0);

    using namespace detail::reader;
    Request request;
    request.bytes = "READER-HANG";
    ASSERT_TRUE(writeFrame(toReader[1], FrameType::request, encodeHead(request) + bytesPrefix(request.bytes) + request.bytes));
    const std::optional<Frame> accepted = readFrame(fromReader[0]);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->type, FrameType::accepted);

    ::close(toReader[1]);
    pollfd gone {ended, POLLIN, 0};
    EXPECT_EQ(::poll(&gone, 1, 60'000), 1);
    if (gone.revents == 0)
        ::kill(reader, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    ::close(ended);
    ::close(fromReader[0]);
}

TEST(ReaderProcess, EachWayAReaderFailsIsNamedWithTheFile)
{
    QTemporaryDir folder;
    const QString missing = folder.filePath(QStringLiteral("fehlt/kestrovalen-reader"));
    const QString plain = folder.filePath(QStringLiteral("nicht-ausfuehrbar"));
    QFile file(plain);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("#!/bin/sh\n") > 0);
    file.close();
    // Ends before it reads anything, as a broken installation does.
    const QString broken = folder.filePath(QStringLiteral("stirbt"));
    ASSERT_TRUE(writeProgram(broken, "#!/bin/sh\nkill -SEGV $$\n"));
    const QString reader = QStringLiteral(KESTROVALEN_TEST_READER_BIN);

    using Case = ReaderError::Case;
    const struct {
        QString program;
        QByteArray bytes;
        Case failure;
        QString message;
    } rows[] = {
        {missing, textPdf({kLetter}), Case::missing,
            QStringLiteral("„Brief.pdf“ konnte nicht gelesen werden. Die Lesekomponente fehlt oder startet nicht: „%1“.")
                .arg(missing)},
        {plain, textPdf({kLetter}), Case::missing, {}},
        {broken, textPdf({kLetter}), Case::missing, {}},
        {reader, "READER-CRASH", Case::crashed,
            QStringLiteral("„Brief.pdf“ konnte nicht gelesen werden: Die Lesekomponente ist dabei abgestürzt.")},
        {reader, "READER-KILLED", Case::killed,
            QStringLiteral("„Brief.pdf“ konnte nicht gelesen werden: Die Lesekomponente wurde von außen beendet.")},
        {reader, "READER-GARBLE", Case::damaged, QStringLiteral("„Brief.pdf“ konnte nicht gelesen werden: beschädigt.")},
    };
    for (const auto& row : rows) {
        ReaderLimits limits;
        limits.program = row.program;
        const ReaderError error = expectThrow<ReaderError>(
            [&] { (void)Reader::read(row.bytes, false, 0, 0, QStringLiteral("Brief.pdf"), limits); });
        EXPECT_EQ(error.errorCase(), row.failure) << row.program.toStdString() << " " << row.bytes.left(14).toStdString();
        if (!row.message.isEmpty())
            EXPECT_EQ(error.message(), row.message);
    }
}

TEST(ReaderProcess, AReaderOrTemplateThatDiedWhileIdleIsReplacedAndTheFileReadAnyway)
{
    const QByteArray letter = textPdf({kLetter});
    // Reading a file forks readers ahead from the template for the files to come...
    const ReaderLimits limits = readerTimeStandsStill();
    EXPECT_EQ(texts(Reader::read(letter, false, 0, 0, {}, limits).reading.lines), kLetter);
    const pid_t first = detail::reader::templateOf(Reader::program(limits));
    ASSERT_GT(first, 0);
    // ...which die as they wait, as when the system ends them.
    QList<pid_t> waiting;
    while (waiting.size() < limits.spares) {
        waiting = childrenOf(first);
        ::usleep(20'000);
    }
    endAndAwait(waiting);
    EXPECT_EQ(texts(Reader::read(letter, false, 0, 0, QStringLiteral("Brief.pdf"), limits).reading.lines), kLetter);

    // So does the template, with the readers it forked: the file is read
    // all the same, and a new template serves the files after it.
    endAndAwait(childrenOf(first) << first);
    for (int file = 0; file < 3; ++file)
        EXPECT_EQ(texts(Reader::read(letter, false, 0, 0, QStringLiteral("Brief.pdf"), limits).reading.lines), kLetter);
    const pid_t second = detail::reader::templateOf(Reader::program(limits));
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
}

// Readings that want readers of other bounds forked ahead, in turn and at
// once, as previews and imports do: each only changes what is forked next,
// one reader at a time, and those no longer wanted end at once, so that the
// template's children settle at the spares wanted rather than grow while
// two makers end each other's spares.
TEST(ReaderProcess, ReadingsWantingSparesOfOtherBoundsForkABoundedFewAndSettle)
{
    const QByteArray letter = textPdf({kLetter});
    const ReaderLimits drawing = testReader();
    ReaderLimits importing = testReader();
    importing.memoryBytes = drawing.memoryBytes + (qint64(16) << 20);
    const auto readAll = [&](const ReaderLimits& limits) {
        for (int file = 0; file < 4; ++file)
            EXPECT_EQ(texts(Reader::read(letter, false, 0, 0, QStringLiteral("Brief.pdf"), limits).reading.lines), kLetter);
    };
    std::thread other(readAll, importing);
    readAll(drawing);
    other.join();
    const pid_t origin = detail::reader::templateOf(Reader::program(drawing));
    ASSERT_GT(origin, 0);
    // Every reader it forked is seen at some look, or ended before; eight
    // files and their spares fork a few dozen at most, however they interleave.
    std::set<pid_t> seen;
    for (;;) {
        const QList<pid_t> alive = readersOf(origin);
        seen.insert(alive.begin(), alive.end());
        ASSERT_LE(alive.size(), qsizetype(detail::reader::kMostReaders));
        ASSERT_LE(seen.size(), size_t(64)) << "forked without end";
        if (alive.size() == drawing.spares && detail::reader::readersAlive() == size_t(drawing.spares))
            break;
        ::usleep(20'000);
    }
    Reader::closeIdle();
}

// The application has no more readers than its bound, as the kernel counts
// them: one forked ahead is refused there, one for a file waits until
// another has ended, and the template forks no more.
TEST(ReaderProcess, TheApplicationHasNoMoreReadersThanItsBoundAndAFileWaitsForOneToEnd)
{
    const ReaderLimits limits = testReader();
    const QString program = Reader::program(limits);
    detail::reader::LaunchLimits ahead {limits.memoryBytes, qint64(limits.processorTime.count()), {}, true};
    std::vector<detail::reader::Launched> readers;
    while (std::optional<detail::reader::Launched> reader = detail::reader::launch(program, ahead, true)) {
        readers.push_back(std::move(*reader));
        ASSERT_LE(readers.size(), detail::reader::kMostReaders);
    }
    EXPECT_EQ(readers.size(), detail::reader::kMostReaders);
    EXPECT_EQ(detail::reader::readersAlive(), detail::reader::kMostReaders);
    const pid_t origin = detail::reader::templateOf(program);
    ASSERT_GT(origin, 0);
    EXPECT_EQ(readersOf(origin).size(), qsizetype(detail::reader::kMostReaders));

    // A file's reader comes once one of them has ended, as the kernel says.
    std::atomic<bool> came = false;
    std::optional<detail::reader::Launched> forFile;
    std::thread file([&] {
        detail::reader::LaunchLimits own = ahead;
        own.ahead = false;
        forFile = detail::reader::launch(program, own, true);
        came = true;
    });
    // Still waiting while none has ended: the count is the kernel's.
    EXPECT_FALSE(came);
    const pid_t first = readers.front().pid;
    const int firstEnded = int(::syscall(SYS_pidfd_open, first, 0));
    (void)detail::reader::end(readers.front());
    readers.erase(readers.begin());
    file.join();
    ASSERT_TRUE(forFile.has_value());
    EXPECT_LE(readersOf(origin).size(), qsizetype(detail::reader::kMostReaders));
    EXPECT_LE(detail::reader::readersAlive(), detail::reader::kMostReaders);
    pollfd ended {firstEnded, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 1);
    ::close(firstEnded);
    readers.push_back(std::move(*forFile));
    for (detail::reader::Launched& reader : readers)
        (void)detail::reader::end(reader);
    EXPECT_EQ(detail::reader::readersAlive(), size_t(0));
    detail::reader::endTemplates();
}

// A read that waits for a reader, for one of the application's most
// readers to end or for a template that never answers (on a clock that
// stands still), returns once it is cancelled: nothing it waited for came,
// and nothing is started for it after.
TEST(ReaderProcess, AReadThatWaitsForAReaderTakesItsCancel)
{
    QTemporaryDir folder;
    const QString hangs = folder.filePath(QStringLiteral("kestrovalen-reader"));
    ASSERT_TRUE(writeProgram(hangs,
        "#!/bin/sh\n[ \"$1\" = --template ] && exec '" KESTROVALEN_TEST_READER_BIN "' \"$@\" hang\nexec '"
        KESTROVALEN_TEST_READER_BIN "' \"$@\"\n"));
    const ReaderLimits held = testReader();
    ReaderLimits unanswered = testReader();
    unanswered.program = hangs;
    unanswered.spares = 0;

    // None left of what was read before.
    Reader::closeIdle();
    while (detail::reader::readersAlive() > 0)
        ::usleep(20'000);
    std::vector<detail::reader::Launched> readers;
    const detail::reader::LaunchLimits ahead {held.memoryBytes, qint64(held.processorTime.count()), {}, true};
    while (std::optional<detail::reader::Launched> reader = detail::reader::launch(Reader::program(held), ahead, true))
        readers.push_back(std::move(*reader));
    ASSERT_EQ(readers.size(), detail::reader::kMostReaders);
    const auto cancelledWaiting = [&](const ReaderLimits& limits, const std::function<bool()>& waits) {
        ReadingBudget cancel;
        std::optional<RecognizerError::Case> stopped;
        std::thread reading([&] {
            try {
                (void)Reader::read(textPdf({kLetter}), false, 0, 0, QStringLiteral("Brief.pdf"), limits, cancel);
            } catch (const RecognizerError& error) {
                stopped = error.errorCase();
            }
        });
        while (!waits())
            ::usleep(20'000);
        cancel.cancel();
        reading.join();
        return stopped;
    };
    EXPECT_EQ(cancelledWaiting(held, [] { return detail::reader::launchesWaiting() == 1; }),
        RecognizerError::Case::cancelled);
    EXPECT_EQ(detail::reader::readersAlive(), detail::reader::kMostReaders);
    for (detail::reader::Launched& reader : readers)
        (void)detail::reader::end(reader);

    EXPECT_EQ(cancelledWaiting(unanswered, [&] { return detail::reader::templateOf(hangs) > 0; }),
        RecognizerError::Case::cancelled);
    EXPECT_EQ(detail::reader::readersAlive(), size_t(0));
    detail::reader::endTemplates();
}

TEST(ReaderProcess, AReaderForkedFromTheTemplateHoldsNoTraceOfAnotherFile)
{
    // Each reader forked when its file comes: after the one before ended,
    // and beside one that still holds its document for the document view.
    ReaderLimits limits = testReader();
    limits.spares = 0;
    const auto marked = [](const QString& mark) {
        return textPdf({{mark, QStringLiteral("Seite 1 von 1")}}) + '%' + mark.toLatin1() + '\n';
    };
    const QString before = QStringLiteral("Kennung") + QUuid::createUuid().toString(QUuid::Id128);
    const QStringList read
        = texts(Reader::read(marked(before), false, 0, 400, QStringLiteral("Brief.pdf"), limits).reading.lines);
    EXPECT_TRUE(read.value(0).startsWith(QStringLiteral("Kennung"))) << read.join('|').toStdString();
    ASSERT_GT(detail::reader::templateOf(Reader::program(limits)), 0);
    const QString beside = QStringLiteral("Kennung") + QUuid::createUuid().toString(QUuid::Id128);
    Reader::Pages open(marked(beside), limits);
    ASSERT_FALSE(open.draw(0, 300).isNull());

    // The next reader's writable memory holds no copy of either file's
    // bytes or text, and none of it is shared with another process; a copy
    // planted in it is found.
    const auto search = [&](const QByteArray& how, const QString& mark) {
        QByteArray coded = mark.toLatin1();
        for (char& c : coded)
            c = char(c ^ 0x5A);
        return texts(Reader::read(how + '\n' + coded, false, 0, 0, {}, limits).reading.lines);
    };
    const QString none = QStringLiteral("geteilt beschreibbar: 0");
    for (const QString& mark : {before, beside}) {
        EXPECT_EQ(search("READER-SEARCH", mark), (QStringList {QStringLiteral("nicht gefunden"), none}));
        EXPECT_EQ(search("READER-SEARCH-PLANTED", mark), (QStringList {QStringLiteral("gefunden"), none}));
    }
}

// A reader forked for a file it never finishes, as a crashed application
// leaves it, ends with its template, which ends with the application; the
// file is read again, once, by a reader started for it alone.
TEST(ReaderProcess, AReaderForkedFromTheTemplateEndsWithItAndItsFileIsReadAgain)
{
    ReaderLimits limits = testReader();
    limits.spares = 0;
    QFuture<QStringList> reading = QtConcurrent::run([limits] {
        return texts(Reader::read("READER-FORKED-HANGS\n" + textPdf({kLetter}), false, 0, 0, {}, limits).reading.lines);
    });
    // The template's children, once the reader took the file in and waits
    // in it (one that ended before would be replaced by a program start).
    const auto waiting = [](pid_t pid) {
        QFile call(QStringLiteral("/proc/%1/syscall").arg(pid));
        return call.open(QIODevice::ReadOnly) && call.readAll().startsWith(QByteArray::number(SYS_pause) + ' ');
    };
    pid_t from = -1;
    QList<pid_t> children;
    while (std::none_of(children.begin(), children.end(), waiting)) {
        ::usleep(20'000);
        from = detail::reader::templateOf(Reader::program(limits));
        children = from > 0 ? childrenOf(from) : QList<pid_t>();
    }
    QList<int> watched;
    for (const pid_t child : children)
        watched << int(::syscall(SYS_pidfd_open, child, 0));
    endAndAwait({from});
    for (const int ended : watched) {
        pollfd gone {ended, POLLIN, 0};
        EXPECT_EQ(::poll(&gone, 1, -1), 1);
        ::close(ended);
    }
    EXPECT_EQ(reading.result(), kLetter);
}

// A template that was stopped answers no request: the file at hand is read
// by a reader started for it alone, long before a hung template would be
// given up, and the stopped one is ended and replaced.
TEST(ReaderProcess, AStoppedTemplateIsEndedAndTheFileReadAnyway)
{
    ReaderLimits limits = testReader();
    limits.spares = 0;
    const QByteArray letter = textPdf({kLetter});
    EXPECT_EQ(texts(Reader::read(letter, false, 0, 0, {}, limits).reading.lines), kLetter);
    const pid_t stopped = detail::reader::templateOf(Reader::program(limits));
    ASSERT_GT(stopped, 0);
    const int ended = int(::syscall(SYS_pidfd_open, stopped, 0));
    ASSERT_GE(ended, 0);
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(texts(Reader::read(letter, false, 0, 0, QStringLiteral("Brief.pdf"), limits).reading.lines), kLetter);
    // Far below the minute a template is given to answer at all.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    pollfd gone {ended, POLLIN, 0};
    EXPECT_EQ(::poll(&gone, 1, -1), 1);
    ::close(ended);
    EXPECT_EQ(texts(Reader::read(letter, false, 0, 0, {}, limits).reading.lines), kLetter);
    const pid_t next = detail::reader::templateOf(Reader::program(limits));
    EXPECT_GT(next, 0);
    EXPECT_NE(next, stopped);
}

// A template that replaces one that ended and hangs before its first reader
// is given up in the time a reader after the first is given, ten seconds and
// twice what the one before took, never the minute the first template's
// start is given: here the clock moves only as the test moves it, to just
// short of that minute and no further, and the letter is read by a reader
// started for it alone.
TEST(ReaderProcess, AReplacingTemplateThatHangsIsGivenUpWithinAReadersTime)
{
    QTemporaryDir folder;
    const QString hangs = folder.filePath(QStringLiteral("haengt"));
    const QString program = folder.filePath(QStringLiteral("kestrovalen-reader"));
    ASSERT_TRUE(writeProgram(program,
        "#!/bin/sh\n[ -e '" + QFile::encodeName(hangs) + "' ] && [ \"$1\" = --template ] && exec '" KESTROVALEN_TEST_READER_BIN
        "' \"$@\" hang\nexec '" KESTROVALEN_TEST_READER_BIN "' \"$@\"\n"));
    auto now = std::make_shared<std::atomic<qint64>>(0);
    ReaderLimits limits = testReader();
    limits.program = program;
    limits.spares = 0;
    limits.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); };
    const QByteArray letter = textPdf({kLetter});
    EXPECT_EQ(texts(Reader::read(letter, false, 0, 0, {}, limits).reading.lines), kLetter);
    const pid_t first = detail::reader::templateOf(program);
    ASSERT_GT(first, 0);
    QFile mark(hangs);
    ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
    mark.close();
    endAndAwait({first});
    // The file after it is read by a reader of its own while the next
    // template starts, and hangs.
    EXPECT_EQ(texts(Reader::read(letter, false, 0, 0, {}, limits).reading.lines), kLetter);
    QFuture<QStringList> reading = QtConcurrent::run(
        [&] { return texts(Reader::read(letter, false, 0, 0, QStringLiteral("Brief.pdf"), limits).reading.lines); });
    while (!reading.isFinished()) {
        if (now->load() < 59)
            now->fetch_add(1);
        ::usleep(20'000);
    }
    EXPECT_EQ(reading.result(), kLetter);
    detail::reader::endTemplates();
}

TEST(ReaderProcess, ATemplateForksButReachesNoOneAndWritesNothing)
{
    QTemporaryDir folder;
    const QByteArray written = QFile::encodeName(folder.filePath(QStringLiteral("geschrieben")));
    const QString secret = folder.filePath(QStringLiteral("privat.txt"));
    QFile file(secret);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("geheim") == 6);
    file.close();
    const QByteArray readable = QFile::encodeName(secret);

    // Started as the application starts a template, with the paths to try;
    // it reports once it has shut itself in.
    int socket[2];
    int report[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, socket), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t created = startTestTemplate(socket[1], report[1], {written.constData(), readable.constData()});
    ASSERT_GT(created, 0);
    ::close(socket[1]);
    ::close(report[1]);
    // Its first note: where its new tasks are counted, which the
    // application asked for none.
    detail::reader::TemplateNote watching;
    std::vector<int> attached;
    ASSERT_EQ(detail::reader::receiveMessage(socket[0], &watching, sizeof watching, attached), ssize_t(sizeof watching));
    EXPECT_EQ(watching.kind, detail::reader::TemplateNote::watching);
    const int listener = attached.empty() ? -1 : attached.front();
    std::optional<detail::reader::TemplateTasks> tasks;
    std::thread watcher;
    if (listener >= 0) {
        tasks.emplace(created, listener);
        watcher = std::thread([&tasks] { tasks->watch(); });
    }
    QByteArray said;
    while (!said.contains("ende\n")) {
        pollfd ready {report[0], POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 120'000), 1) << said.toStdString();
        char chunk[4096];
        const ssize_t got = ::read(report[0], chunk, sizeof chunk);
        ASSERT_GT(got, 0) << said.toStdString();
        said.append(chunk, got);
    }
    const QStringList lines = QString::fromUtf8(said).split(QLatin1Char('\n'));
    // It forks only the readers the application asks for, and reaches no
    // one and nothing else; where the system gives it namespaces it lives
    // in its readers' root, and reads only what they may.
    EXPECT_TRUE(lines.contains(tasks ? QStringLiteral("new process: verwehrt") : QStringLiteral("new process: geschafft")))
        << said.toStdString();
    for (const char* attempt : {"unix socket", "socket pair", "tcp socket", "write file", "exec", "ptrace",
             "signal application", "sysv shared memory"})
        EXPECT_TRUE(lines.contains(QLatin1String(attempt) + QStringLiteral(": verwehrt"))) << attempt << ": "
                                                                                           << said.toStdString();
    if (userNamespaces())
        EXPECT_TRUE(lines.contains(QStringLiteral("read user file: verwehrt"))) << said.toStdString();
    EXPECT_FALSE(QFile::exists(QFile::decodeName(written)));

    // It ends once the application's end of its socket is closed.
    ::close(socket[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(created, &status, 0), created);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(report[0]);
    if (watcher.joinable())
        watcher.join();
}

// An application that has ended, or sends nothing more, asks for nothing:
// a template forks nothing for the requests it still finds, and ends.
TEST(ReaderProcess, ATemplateWhoseApplicationHasGoneForksNothingForWhatItStillFinds)
{
    int socket[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, socket), 0);
    const pid_t created = startTestTemplate(socket[1], -1, {});
    ASSERT_GT(created, 0);
    ::close(socket[1]);
    // Three requests wait for it before it has even started, and nothing after them.
    std::vector<int> ends;
    for (quint64 id = 1; id <= 3; ++id) {
        int pipe[2];
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        detail::reader::ForkRequest request;
        request.id = id;
        EXPECT_TRUE(detail::reader::sendMessage(socket[0], &request, sizeof request, {pipe[0], pipe[1]}));
        ends.insert(ends.end(), {pipe[0], pipe[1]});
    }
    ASSERT_EQ(::shutdown(socket[0], SHUT_WR), 0);
    detail::reader::TemplateNote note;
    std::vector<int> attached;
    ASSERT_EQ(detail::reader::receiveMessage(socket[0], &note, sizeof note, attached), ssize_t(sizeof note));
    EXPECT_EQ(note.kind, detail::reader::TemplateNote::watching);
    std::optional<detail::reader::TemplateTasks> tasks;
    std::thread watcher;
    if (!attached.empty()) {
        tasks.emplace(created, attached.front());
        tasks->permit(3);
        watcher = std::thread([&tasks] { tasks->watch(); });
    }
    int status = 0;
    ASSERT_EQ(::waitpid(created, &status, 0), created);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // It said nothing more: it forked no reader.
    EXPECT_LE(detail::reader::receiveMessage(socket[0], &note, sizeof note, attached), 0) << note.kind << ' ' << note.pid;
    ::close(socket[0]);
    for (const int end : ends)
        ::close(end);
    if (watcher.joinable())
        watcher.join();
}

// A template taken over forks and starts threads as often as it can before
// it serves: it gets no fork beyond those the application asked for (one of
// which it may take for itself) and no thread, and the application then
// starts a thread and reads the next letters, through it.
TEST(ReaderProcess, ATemplateTakenOverForksNoMoreThanItWasAskedToAndStartsNoThread)
{
    if (::seccomp_api_get() < 6)
        GTEST_SKIP() << "the kernel sends no calls to be answered: the user's task limit alone bounds a template";
    QTemporaryDir folder;
    const QString program = folder.filePath(QStringLiteral("kestrovalen-reader"));
    ASSERT_TRUE(writeProgram(program, "#!/bin/sh\nexec '" KESTROVALEN_TEST_READER_BIN "' \"$@\" bomb\n"));
    ReaderLimits limits = testReader();
    limits.program = program;
    limits.spares = 0;
    const QByteArray letter = textPdf({kLetter});
    for (int file = 0; file < 3; ++file)
        EXPECT_EQ(texts(Reader::read(letter, false, 0, 0, QStringLiteral("Brief.pdf"), limits).reading.lines), kLetter);
    const pid_t origin = detail::reader::templateOf(program);
    ASSERT_GT(origin, 0);
    // The one fork it took for itself at most; unbounded, it would have 64.
    const QList<pid_t> children = childrenOf(origin);
    const auto bombs = std::count_if(children.begin(), children.end(), [](pid_t child) {
        QFile name(QStringLiteral("/proc/%1/comm").arg(child));
        return name.open(QIODevice::ReadOnly) && name.readAll() == "bomb\n";
    });
    EXPECT_LE(bombs, 1);
    QFile status(QStringLiteral("/proc/%1/status").arg(origin));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    EXPECT_TRUE(status.readAll().contains("\nThreads:\t1\n"));
    bool ran = false;
    std::thread([&ran] { ran = true; }).join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(texts(Reader::read(letter, false, 0, 0, QStringLiteral("Brief.pdf"), limits).reading.lines), kLetter);
    detail::reader::endTemplates();
}

// A template taken over that forks for each request and hands over nothing,
// reaping what ended or not, or hands its readers over and says again and
// again that they ended while they start threads: the application ends what
// it was not handed as the template answers, gives up a template that keeps
// what ended rather than let it fill the template's places for children,
// counts each reader's threads alive as the kernel lists them, whatever the
// template says, keeps its own threads, and reads the files.
TEST(ReaderProcess, ATemplateTakenOverLeavesNoForkBehindAndResetsNoReadersThreads)
{
    if (::seccomp_api_get() < 6)
        GTEST_SKIP() << "the kernel sends no calls to be answered: the user's task limit alone bounds a template";
    const QByteArray letter = textPdf({kLetter});
    for (const char* mode : {"unhanded", "unreaped", "liar"}) {
        QTemporaryDir folder;
        const QString program = folder.filePath(QStringLiteral("kestrovalen-reader"));
        ASSERT_TRUE(writeProgram(program,
            "#!/bin/sh\nexec '" KESTROVALEN_TEST_READER_BIN "' \"$@\" " + QByteArray(mode) + '\n'));
        ReaderLimits limits = testReader();
        limits.program = program;
        limits.spares = 0;
        const bool reaps = qstrcmp(mode, "unreaped") != 0;
        int first = -1; // a descriptor of the template that served the first file
        for (int file = 0; file < 3; ++file) {
            const QStringList said
                = texts(Reader::read(letter, false, 0, 0, QStringLiteral("Brief.pdf"), limits).reading.lines);
            if (first < 0)
                first = int(::syscall(SYS_pidfd_open, detail::reader::templateOf(program), 0));
            if (qstrcmp(mode, "liar") != 0) {
                // Read by a reader started for it alone.
                EXPECT_EQ(said, kLetter) << mode;
            } else {
                ASSERT_EQ(said.size(), 1) << mode;
                const int threads = said.first().section(QLatin1Char(' '), 1).toInt();
                EXPECT_GE(threads, 1) << said.first().toStdString();
                EXPECT_LE(threads, detail::reader::kMaxTasks) << said.first().toStdString();
            }
        }
        // One that keeps what ended, each a task of the user's, is given up
        // as it answers the second or third file (it waits for good else);
        // one that reaps serves on.
        ASSERT_GE(first, 0) << mode;
        pollfd given {first, POLLIN, 0};
        EXPECT_EQ(::poll(&given, 1, reaps ? 0 : -1), reaps ? 0 : 1) << mode;
        ::close(first);
        if (!reaps) {
            detail::reader::endTemplates();
            continue;
        }
        const pid_t origin = detail::reader::templateOf(program);
        ASSERT_GT(origin, 0) << mode;
        // What it forked and did not hand over was ended: each ends without
        // anyone else's doing (it would wait for good).
        for (const pid_t child : childrenOf(origin)) {
            QFile name(QStringLiteral("/proc/%1/comm").arg(child));
            if (!name.open(QIODevice::ReadOnly) || name.readAll() != "unhanded\n")
                continue;
            const int ended = int(::syscall(SYS_pidfd_open, child, 0));
            if (ended < 0)
                continue;
            pollfd gone {ended, POLLIN, 0};
            EXPECT_EQ(::poll(&gone, 1, -1), 1);
            ::close(ended);
        }
        QFile status(QStringLiteral("/proc/%1/status").arg(origin));
        ASSERT_TRUE(status.open(QIODevice::ReadOnly));
        EXPECT_TRUE(status.readAll().contains("\nThreads:\t1\n")) << mode;
        bool ran = false;
        std::thread([&ran] { ran = true; }).join();
        EXPECT_TRUE(ran) << mode;
        detail::reader::endTemplates();
    }
}

TEST(ReaderProcess, AReaderThatEndedWhileIdleIsReplacedAndThePageDrawnAnyway)
{
    // Its reader answers the first page, then ends as it waits for the next.
    Reader::Pages pages("READER-IDLE-EXIT\n" + textPdf({kLetter, kLetter}), testReader());
    EXPECT_FALSE(pages.draw(0, 300).isNull());
    EXPECT_FALSE(pages.draw(1, 300).isNull());
    EXPECT_EQ(pages.pageCount(), 2);
}

TEST(ReaderProcess, PhotosComeInUprightAndImagesAtTheirOwnResolution)
{
    // An A4 page at 150 dpi, stored turned as a phone stores it, with the tag that turns it back.
    const QImage upright = textImage(kLetter, 150);
    const struct {
        int orientation;
        int storedTurn; // degrees clockwise of the stored picture
    } rows[] = {{3, 180}, {6, -90}, {8, 90}};
    for (const auto& row : rows) {
        const QByteArray photo = withOrientation(jpeg(upright.transformed(QTransform().rotate(row.storedTurn))), row.orientation);
        const Reader::Document read = Reader::read(photo, true, 0, 0, QStringLiteral("Foto.jpg"), readerTimeStandsStill());
        EXPECT_GE(wordAccuracy(kLetter, read.reading.lines), 0.9) << row.orientation << ": "
                                                                 << texts(read.reading.lines).join('|').toStdString();
        const QList<QSizeF> sizes = pageSizes(read.pdf);
        ASSERT_EQ(sizes.size(), 1);
        EXPECT_NEAR(sizes[0].width(), 595, 1) << row.orientation;
        EXPECT_NEAR(sizes[0].height(), 842, 1) << row.orientation;
    }

    // A fax of three pages at 200 dpi: three A4 pages, each read.
    QList<QImage> fax;
    for (int page = 1; page <= 3; ++page)
        fax << textImage({QStringLiteral("Telefax Seite %1").arg(page), QStringLiteral("Stadtwerke Elbtal")}, 200);
    const Reader::Document pages = Reader::read(tiffPages(fax, 200), false, 0, 0, QStringLiteral("Fax.tif"), readerTimeStandsStill());
    EXPECT_EQ(pages.reading.pageCount, 3);
    EXPECT_EQ(pageSizes(pages.pdf).size(), 3);
    for (const QSizeF& size : pageSizes(pages.pdf)) {
        EXPECT_NEAR(size.width(), 595, 1);
        EXPECT_NEAR(size.height(), 842, 1);
    }
    QStringList pageLines;
    for (const TextLine& line : pages.reading.lines)
        pageLines << QStringLiteral("%1:%2").arg(line.page).arg(line.text);
    for (int page = 0; page < 3; ++page)
        EXPECT_TRUE(pageLines.contains(QStringLiteral("%1:Telefax Seite %2").arg(page).arg(page + 1)))
            << pageLines.join('|').toStdString();

    // A transparent picture is read on white paper.
    QImage clear = upright.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < clear.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(clear.scanLine(y));
        for (int x = 0; x < clear.width(); ++x)
            line[x] = qGray(line[x]) < 128 ? qRgba(0, 0, 0, 255) : qRgba(0, 0, 0, 0);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    clear.save(&buffer, "PNG");
    EXPECT_GE(wordAccuracy(kLetter, Reader::read(png, true, 0, 0, {}, readerTimeStandsStill()).reading.lines), 0.9);
}

// One letter in every image format the import takes (made by
// tests/fixtures/images/make-letters), each read as a reader runs here: as
// this user, and where that is root, once more as a user a task limit binds,
// whose readers have threads of their own where user namespaces are given.
// Decoders that would start threads of their own run on the reader's.
TEST(ReaderProcess, EveryImageFormatTheImportTakesIsReadWhereverTheReaderRuns)
{
    const QStringList letter {QStringLiteral("Stadtwerke Elbtal"), QStringLiteral("Rechnung Nr 4711"),
        QStringLiteral("Betrag 120,00 EUR"), QStringLiteral("Vielen Dank")};
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QList<std::pair<QString, ReaderLimits>> runners {{QStringLiteral("as this user"), testReader()}};
    if (::getuid() == 0) {
        const QString program = folder.filePath(QStringLiteral("kestrovalen-reader"));
        ASSERT_TRUE(writeProgram(program,
            "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups -- '" KESTROVALEN_TEST_READER_BIN
            "' \"$@\"\n"));
        ReaderLimits nobody = testReader();
        nobody.program = program;
        runners.append({QStringLiteral("as a user of no privilege"), nobody});
    }
    for (const auto& [who, limits] : runners) {
        for (const char* name : {"letter.png", "letter.jpg", "letter.tif", "letter.gif", "letter.bmp", "letter.webp",
                 "letter.heic", "letter.avif", "letter-tiled.avif"}) {
            QFile file(QStringLiteral(KESTROVALEN_FIXTURES "/images/") + QLatin1String(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
            const QByteArray bytes = file.readAll();
            const std::string row = who.toStdString() + ", " + name;
            try {
                const Reader::Document read = Reader::read(bytes, true, 0, 0, QLatin1String(name), limits);
                EXPECT_EQ(read.reading.pageCount, 1) << row;
                EXPECT_GE(wordAccuracy(letter, read.reading.lines), 0.75)
                    << row << ": " << texts(read.reading.lines).join('|').toStdString();
            } catch (const std::exception& error) {
                ADD_FAILURE() << row << ": " << error.what();
            }
        }
        detail::reader::endTemplates();
    }
}

// A reader run as a user whose task limit leaves it fewer workers than it
// wants takes what it got rather than wait for the rest: forked from its
// template or started on its own, with one worker it reads a letter and a
// photo, and with none a letter on its own thread, while a photo, whose
// pictures want a worker, is refused at once, named for it. Each file is
// read as a user of its own, so that nothing else counts against the limit
// (root alone can run one so).
TEST(ReaderProcess, AReaderUnderATightTaskLimitReadsWithTheWorkersItGot)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "only root runs a reader as a user of its own";
    QFile photoFile(QStringLiteral(KESTROVALEN_FIXTURES "/images/letter.jpg"));
    ASSERT_TRUE(photoFile.open(QIODevice::ReadOnly));
    const QByteArray photo = photoFile.readAll();
    const QStringList photoText {QStringLiteral("Stadtwerke Elbtal"), QStringLiteral("Rechnung Nr 4711"),
        QStringLiteral("Betrag 120,00 EUR"), QStringLiteral("Vielen Dank")};
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Users no other process has, different for each test process.
    uid_t user = 2'000'000 + uid_t(::getpid() % 100'000) * 8;
    // Its tasks: the reader started on its own and the thread that watches
    // its input, or the template, the first process of its readers' process
    // namespace where it has one, and the reader; one more where it gets
    // one worker. Alone, a reader goes without the watching thread as well.
    const struct {
        bool prepared;
        int tasks;
        bool photoRead;
    } rows[] = {{false, 3, true}, {true, 4, true}, {false, 1, false}};
    for (const auto& row : rows) {
        const auto limited = [&] {
            const QString program = folder.filePath(QStringLiteral("kestrovalen-reader-%1").arg(++user));
            EXPECT_TRUE(writeProgram(program,
                "#!/bin/sh\nexec prlimit --nproc=" + QByteArray::number(row.tasks) + " -- setpriv --reuid="
                    + QByteArray::number(user) + " --regid=" + QByteArray::number(user) + " --clear-groups -- '"
                    KESTROVALEN_TEST_READER_BIN "' \"$@\"\n"));
            ReaderLimits limits = testReader();
            limits.program = program;
            limits.prepared = row.prepared;
            limits.spares = 0;
            return limits;
        };
        const std::string name = (row.prepared ? "forked, " : "started, ") + std::to_string(row.tasks) + " tasks";
        EXPECT_EQ(texts(Reader::read(textPdf({kLetter}), false, 0, 0, QStringLiteral("Brief.pdf"), limited()).reading.lines),
            kLetter) << name;
        try {
            const Reader::Document read = Reader::read(photo, true, 0, 0, QStringLiteral("Foto.jpg"), limited());
            EXPECT_TRUE(row.photoRead) << name;
            EXPECT_GE(wordAccuracy(photoText, read.reading.lines), 0.75) << name;
        } catch (const ReaderError& error) {
            EXPECT_FALSE(row.photoRead) << name << ": " << error.what();
            EXPECT_EQ(error.errorCase(), ReaderError::Case::noThread) << name;
        }
        detail::reader::endTemplates();
    }
}

TEST(ReaderProcess, TheHeifLibraryIsLoadedOnlyByAReaderOfAHeifFile)
{
    const auto loaded = [](const ReaderLimits& limits) {
        return texts(Reader::read("READER-LOADED\nlibheif", false, 0, 0, {}, limits).reading.lines);
    };
    ReaderLimits alone = testReader();
    alone.prepared = false;
    EXPECT_EQ(loaded(testReader()), QStringList {QStringLiteral("nicht geladen")});
    EXPECT_EQ(loaded(alone), QStringList {QStringLiteral("nicht geladen")});
    const Reader::Document photo = Reader::read(
        heifFile(textImage(kLetter, 150)), true, 0, 0, QStringLiteral("Foto.heic"), readerTimeStandsStill());
    EXPECT_GE(wordAccuracy(kLetter, photo.reading.lines), 0.8) << texts(photo.reading.lines).join('|').toStdString();
}

// A reader that never runs a second thread copies the memory it shares with
// its template without interrupting another processor: a one-page letter is
// read on the reader's own thread, a page without text of its own on a worker.
// Where no task limit of its own would bound its threads (no user namespace,
// or root), a reader keeps the workers it started before it shut itself in,
// and no more.
TEST(ReaderProcess, AForkedReaderReadsAOnePageLetterOnItsOwnThread)
{
    const auto read = [](const QByteArray& pdf) {
        return texts(Reader::read("READER-THREADS\n" + pdf, false, 0, 0, {}, testReader()).reading.lines);
    };
    const QStringList letter = read(textPdf({kLetter}));
    ASSERT_FALSE(letter.isEmpty());
    EXPECT_EQ(letter.mid(0, letter.size() - 1), kLetter);
    const QStringList scan = read(imagePdf({textImage(kLetter, 150)}, 150));
    ASSERT_FALSE(scan.isEmpty());
    EXPECT_GE(scan.size(), 2) << scan.join('|').toStdString();
    const int threads = scan.last().section(QLatin1Char(' '), 1).toInt();
    if (readerTasksLimited()) {
        EXPECT_EQ(letter.last(), QStringLiteral("threads: 1"));
        EXPECT_GE(threads, 2) << scan.last().toStdString();
    } else {
        EXPECT_EQ(letter.last(), scan.last());
        EXPECT_GE(threads, 2) << scan.last().toStdString();
        EXPECT_LE(threads, 3) << scan.last().toStdString();
    }
}

// A reader a file took over starts as many threads as it can: it stays
// within a few of its own whatever the user's limit, and the application
// then starts a thread and reads the next file.
TEST(ReaderProcess, AReaderStartsNoSwarmOfThreadsAndTheNextFileIsRead)
{
    const int bound = readerTasksLimited() ? detail::reader::kMaxTasks : 4;
    for (const bool prepared : {true, false}) {
        ReaderLimits limits = testReader();
        limits.prepared = prepared;
        const QStringList said = texts(Reader::read("READER-THREAD-BOMB", false, 0, 0, {}, limits).reading.lines);
        ASSERT_EQ(said.size(), 1);
        const int threads = said.first().section(QLatin1Char(' '), 1).toInt();
        EXPECT_GE(threads, 1) << prepared;
        EXPECT_LE(threads, bound) << prepared;
        bool ran = false;
        std::thread([&ran] { ran = true; }).join();
        EXPECT_TRUE(ran);
        EXPECT_EQ(texts(Reader::read(textPdf({kLetter}), false, 0, 0, QStringLiteral("Brief.pdf"), limits).reading.lines),
            kLetter) << prepared;
    }
}

TEST(ReaderProcess, APdfTheReaderOpensIsReadAndBombsAreRefusedBeforeAnyPage)
{
    // qpdf cannot walk a page tree that contains itself; the reader skips the loop.
    const Reader::Document loop = Reader::read(pageTreeLoopPdf(kLetter), false, 0, 0, {}, readerTimeStandsStill());
    EXPECT_EQ(texts(loop.reading.lines), kLetter);

    // 74 KB of RunLength runs decode to 1 GiB; a JBIG2 picture of 65536² pixels
    // (512 MiB as a bitmap) hides behind a dictionary that says 1000².
    QByteArray runs;
    for (int i = 0; i < 4096; ++i)
        runs += QByteArray("\x81 ", 2);
    const struct {
        const char* what;
        QByteArray pdf;
    } bombs[] = {
        {"RunLength", contentPdf(deflated(runs, 2048), " /Filter [/FlateDecode /RunLengthDecode]")},
        {"JBIG2", jbig2BombPdf(65536)},
    };
    for (const auto& bomb : bombs) {
        EXPECT_LT(bomb.pdf.size(), 128 * 1024) << bomb.what;
        const RecognizerError error = expectThrow<RecognizerError>(
            [&] { (void)Reader::read(bomb.pdf, false, 0, 0, {}, readerTimeStandsStill()); });
        EXPECT_EQ(error.errorCase(), RecognizerError::Case::tooComplex) << bomb.what;
    }
}
