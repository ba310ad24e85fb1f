/*
 * Finds a newer signed release, downloads it, puts it in the program's place and restarts. A check
 * fetches the feed on a network thread and stores an acceptable release as the offer on the
 * updater's own thread; an install repeats the checks, downloads on a network thread, swaps the
 * file on the shared pool and comes back to record the version and restart. The steps are chained
 * futures, and only the continuations on the updater's thread touch its members. Workers get
 * copies, plus a shared cancel flag and download record that outlive the updater if need be.
 */
#include "app/model/Updater.h"

#include "app/model/Background.h"
#include "app/platform/Clock.h"

#include "kit/core/Base64.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/crypto/Sha256.h"
#include "kit/network/ServerChoice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPromise>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#ifndef KESTROVALEN_UPDATE_PUBLIC_KEY
#define KESTROVALEN_UPDATE_PUBLIC_KEY ""
#endif
#ifndef KESTROVALEN_TEST_BUILD
#define KESTROVALEN_TEST_BUILD 0
#endif

namespace kestrovalen {

namespace {

using namespace std::chrono_literals;

constexpr auto checkInterval = 6h;
constexpr auto feedTimeout = 20s;

// The feed and the download mostly wait on the network, a download for as
// long as a slow line takes: they wait on threads of their own, so that the
// shared pool (a single thread on one core) goes on saving and syncing.
QThreadPool* networkThreads()
{
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(2);
        return made;
    }();
    return pool;
}

const char* const checksumMessage = "Die geladene Datei stimmt nicht mit der Prüfsumme überein.";
const char* const signatureMessage = "Die neue Version ist nicht von Kestrovalen signiert. Sie wurde nicht installiert.";
const char* const folderMessage = "Kestrovalen darf sich in diesem Ordner nicht selbst ersetzen. Zieh die neue "
                                  "Version aus dem geöffneten Fenster in den Ordner, in dem Kestrovalen liegt.";
const char* const versionMessage = "Die angebotene Version hat keine gültige Versionsnummer. Sie wurde nicht installiert.";
const char* const olderMessage = "Die angebotene Version ist nicht neuer als die installierte. Sie wurde nicht installiert.";
const char* const replaceMessage = "Die neue Version konnte nicht installiert werden.";
const char* const restartMessage = "Die neue Version ist installiert, startet aber nicht. Starte Kestrovalen neu.";

QString text(const char* message) { return QString::fromUtf8(message); }

// Started and finished before it is handed out, so a caller can chain on it as on real work; a
// QPromise destroyed unfinished would give a cancelled future instead.
QFuture<void> done()
{
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

// Asks about the folder, not the program file, because the swap creates a file and renames it, and
// both need write permission on the directory. An empty path counts as not writable.
bool writableFolder(const QString& program)
{
    return !program.isEmpty() && ::access(QFile::encodeName(QFileInfo(program).absolutePath()).constData(), W_OK) == 0;
}

const QString installedKey = QStringLiteral("updates.installed");

// https; plain http to this computer only where the source allows it.
bool acceptableUrl(const QUrl& url, bool plainLoopback)
{
    if (url.scheme() == QLatin1String("https"))
        return true;
    // QUrl gives an IPv6 host without its brackets, hence the bare "::1". The comparison is exact,
    // so a longer name that merely starts with "localhost" does not match.
    const QString host = url.host();
    return plainLoopback && url.scheme() == QLatin1String("http")
        && (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1"));
}

// Hashes a file through a descriptor that names no link.
std::optional<QString> hashFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    QFile file;
    // On success the QFile owns the descriptor and closes it; on failure it is still ours to
    // close.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    Sha256 digest;
    // An empty file cannot be mapped. It falls through to the loop below, which ends at once and
    // yields the hash of no data; a file that fails to map is read there in pieces of 1 MiB.
    if (file.size() > 0) {
        if (uchar* mapped = file.map(0, file.size())) {
            digest.update(QByteArrayView(reinterpret_cast<const char*>(mapped), file.size()));
            file.unmap(mapped);
            return QString::fromLatin1(digest.finish().toHex());
        }
    }
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(1 << 20);
        // Nothing read before the end means a read error. Giving up here keeps the hash of a mere
        // beginning from being returned as the file's.
        if (chunk.isEmpty())
            return std::nullopt;
        digest.update(chunk);
    }
    return QString::fromLatin1(digest.finish().toHex());
}

// What the swap step reports. With a failure, done is false; with neither set, the download did
// not complete and its state has already been shown. The offered path is filled only when the
// folder was not writable.
struct Swap {
    bool done = false;
    std::optional<QString> failure;
    QString offered; // a verified copy the user may move into place
};

// The folder is shared because the record is copied through futures: the temporary directory is
// deleted with its last holder, so the file stays usable for as long as someone keeps the record.
struct Download {
    std::shared_ptr<QTemporaryDir> folder;
    QString file;
    std::optional<QString> failure;
};

// Loads the release into a private temporary folder and checks its hash.
Download fetchRelease(const Updater::Release& release, std::chrono::milliseconds deadline,
    const std::atomic<bool>& cancelled)
{
    Download out;
    out.folder = std::make_shared<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kestrovalen-update-XXXXXX"));
    if (!out.folder->isValid()) {
        out.failure = text(replaceMessage);
        return out;
    }
    ::chmod(QFile::encodeName(out.folder->path()).constData(), 0700);
    out.file = out.folder->filePath(QStringLiteral("release"));
    const int fd = ::open(QFile::encodeName(out.file).constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        out.failure = text(replaceMessage);
        return out;
    }
    out.failure = ReleaseFeed::download(release.url, fd, release.size, deadline, cancelled);
    // Flushed before hashing. A failed flush is reported only if the download itself succeeded, so
    // the first cause is the one shown.
    if (::fsync(fd) != 0 && !out.failure)
        out.failure = text(replaceMessage);
    ::close(fd);
    if (out.failure)
        return out;
    const std::optional<QString> hash = hashFile(out.file);
    // toHex() gives lower-case digits, so the release's value is lowered to match: "AB12" and
    // "ab12" are the same hash. A file that could not be hashed counts as a mismatch.
    if (!hash || *hash != release.sha256.toLower() || QFileInfo(out.file).size() != release.size)
        out.failure = text(checksumMessage);
    return out;
}

// Copies from the current position of one descriptor to the other until end of file. False can
// leave a partial copy behind, which the caller has to remove.
bool copyAll(int from, int to)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // A write may take less than it was given: if 40000 of 65536 bytes go out, the next round
        // starts at offset 40000 with the remaining 25536. Interrupted calls are simply repeated.
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(to, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

// The program may not replace itself: the verified release stays, named and
// executable as the program, in its private folder for the user to move.
QString offerForHand(Download& download, const QString& name)
{
    const QString offered = download.folder->filePath(name);
    if (::rename(QFile::encodeName(download.file).constData(), QFile::encodeName(offered).constData()) != 0
        || ::chmod(QFile::encodeName(offered).constData(), 0700) != 0)
        return {};
    // Only once the file has its final name and mode is the folder kept; otherwise it would vanish
    // when install() lets go of it. After a failure above it is still cleaned up, and the empty
    // result means there is nothing to show.
    download.folder->setAutoRemove(false);
    return offered;
}

// Stages the verified file beside the program under a random name, checks
// the copy again and renames it over the program: the program's path always
// names a whole program, the old one or the new one.
std::optional<QString> replaceProgram(const QString& verified, const QString& program, const QString& sha256)
{
    const QFileInfo info(program);
    const QString folder = info.absolutePath();
    if (!writableFolder(program))
        return text(folderMessage);
    // It must lie in the program's own folder, since a rename is atomic only within one
    // filesystem. Eight random bytes give 16 hex digits, and O_EXCL below refuses a name that is
    // already taken.
    const QString staged = folder + QStringLiteral("/.kestrovalen-update-")
        + QString::fromLatin1(secureRandomBytes(8).toHex());
    const QByteArray stagedName = QFile::encodeName(staged);
    struct stat current {};
    // Keeps the old program's permission bits but makes sure the owner can read, write and run it:
    // 0644 becomes 0744. Bits beyond 0777, such as set-user-ID, are not carried over. If the old
    // file cannot be examined, 0755 is used.
    const mode_t mode = ::stat(QFile::encodeName(program).constData(), &current) == 0
        ? ((current.st_mode & 0777) | 0700)
        : 0755;
    const int in = ::open(QFile::encodeName(verified).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const int out = ::open(stagedName.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The order matters: the copy stays at 0600 until all bytes are in, then gets its mode, then
    // is flushed, so that the later rename cannot reach the disk ahead of the contents.
    bool written = in >= 0 && out >= 0 && copyAll(in, out) && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
    if (in >= 0)
        ::close(in);
    // close() stands first so that it runs even when writing has already failed. Its result counts
    // because some filesystems report a write error only here.
    if (out >= 0)
        written = ::close(out) == 0 && written;
    if (!written) {
        // Without a descriptor this call created no file, and whatever bears the name is not ours
        // to delete.
        if (out >= 0)
            ::unlink(stagedName.constData());
        return text(replaceMessage);
    }
    // Reads the staged file back by name, so a fault in the copy is caught while the old program
    // is still in place.
    const std::optional<QString> again = hashFile(staged);
    if (!again || *again != sha256.toLower()) {
        ::unlink(stagedName.constData());
        return text(signatureMessage);
    }
    if (::rename(stagedName.constData(), QFile::encodeName(program).constData()) != 0) {
        ::unlink(stagedName.constData());
        return text(replaceMessage);
    }
    // Flushing the directory makes the rename itself survive a power cut. Its result is ignored
    // because the new program is already in place.
    const int directory = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return std::nullopt;
}

} // namespace

// Leaves releaseInstance, reclaimInstance and reveal empty for the caller to fill in; install()
// and restart() test each one before calling it.
Updater::Environment Updater::runningProgram(QSettings& settings, bool demo)
{
    Environment environment;
    environment.program = QCoreApplication::applicationFilePath();
    // The files and links of this start were handled here; the restarted
    // program must not import or join them a second time. The remaining
    // switches are the demo's, under which nothing updates.
    environment.arguments = {};
    environment.current = QCoreApplication::applicationVersion();
    environment.demo = demo;
    environment.source = buildSource(settings, isTestBuild());
    environment.quit = [] { QCoreApplication::quit(); };
    return environment;
}

bool Updater::isTestBuild() { return KESTROVALEN_TEST_BUILD != 0; }

// Starts from the built-in server and key. In a test build, each is replaced separately by its
// setting when that is not empty.
Updater::Source Updater::buildSource(QSettings& settings, bool testBuild)
{
    QString base = ServerChoice::official().url.toString();
    QString key = QStringLiteral(KESTROVALEN_UPDATE_PUBLIC_KEY);
    if (testBuild) {
        const QString server = settings.value(QStringLiteral("updates.server")).toString();
        if (!server.isEmpty())
            base = server;
        const QString ownKey = settings.value(QStringLiteral("updates.publicKey")).toString().trimmed();
        if (!ownKey.isEmpty())
            key = ownKey;
    }
    // The path is joined as plain text: "host/x" has to become "host/x/" first, or the feed would
    // end up at "host/xapi/v1/apps/linux".
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    Source source;
    source.feed = QUrl(base + QStringLiteral("api/v1/apps/linux"));
    const std::optional<QByteArray> raw = Base64::decode(key);
    // Anything that does not decode to exactly 32 bytes leaves the key empty.
    if (raw && raw->size() == 32)
        source.publicKey = *raw;
    source.plainLoopback = testBuild;
    return source;
}

Updater::Updater(QSettings& settings, Clock& clock, Scheduler& scheduler, Environment environment, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_clock(clock)
    , m_scheduler(scheduler)
    , m_environment(std::move(environment))
{
}

// The timer is cancelled so it cannot fire into a destroyed object. A running download learns of
// the end through the flag, which the worker co-owns and can go on reading after the updater is
// gone.
Updater::~Updater()
{
    if (m_timer)
        m_scheduler.cancel(m_timer);
    if (m_cancel)
        m_cancel->store(true);
}

bool Updater::canUpdate() const { return !m_environment.demo && writableFolder(m_environment.program); }

QString Updater::whyNoUpdates() const
{
    if (m_environment.demo)
        return QStringLiteral("Im Demo-Modus sucht Kestrovalen nicht nach Updates.");
    if (!writableFolder(m_environment.program))
        return QStringLiteral("Kestrovalen darf sich in seinem Ordner nicht selbst ersetzen; diese Installation "
                              "aktualisiert das System.");
    return {};
}

QString Updater::current() const
{
    return m_environment.current.isEmpty() ? QStringLiteral("0") : m_environment.current;
}

QString Updater::highestInstalled() const
{
    return m_settings.value(installedKey).toString();
}

// Only a Boolean false or the exact text "false" turns checks off; a missing value or a text such
// as "0" leaves them on.
bool Updater::automatic() const
{
    const QVariant value = m_settings.value(QStringLiteral("updates.auto"));
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // Settings files keep Booleans as text.
    if (value.typeId() == QMetaType::QString && value.toString() == QLatin1String("false"))
        return false;
    return true;
}

bool Updater::acceptable(const Release& release) const
{
    // An old release, signed as it once was, served again must not take
    // this program back, nor one that was already installed once.
    return newer(release.version, current()) && newer(release.version, highestInstalled())
        && acceptableUrl(release.url, m_environment.source.plainLoopback)
        && ReleaseFeed::verify(release, m_environment.source.publicKey);
}

// A message is kept only in the failed state, so moving to any other state clears it. Nothing is
// emitted when both state and message stay the same, while a second failure with a different
// message is announced.
void Updater::setState(State state, const QString& failure)
{
    const QString message = state == State::failed ? failure : QString();
    if (m_state == state && m_failure == message)
        return;
    m_state = state;
    m_failure = message;
    Q_EMIT stateChanged();
}

void Updater::start()
{
    if (!canUpdate() || m_started)
        return;
    // Set only after canUpdate() has passed, so a start refused for the folder can be tried again
    // later.
    m_started = true;
    if (automatic())
        check();
    m_timer = m_scheduler.after(checkInterval, this, [this] { tick(); });
}

void Updater::tick()
{
    // Re-armed for good: with automatic checks off it still runs and does
    // nothing, so switching them on takes effect at the next firing.
    m_timer = m_scheduler.after(checkInterval, this, [this] { tick(); });
    if (automatic())
        check();
}

QFuture<void> Updater::check()
{
    // A check during an installation would overwrite its state with checking and then idle, hiding
    // the progress from the views.
    if (!canUpdate() || m_state == State::downloading || m_state == State::installing)
        return done();
    setState(State::checking);
    const QUrl url = feed();
    const QFuture<std::optional<ReleaseFeed::Answer>> fetching
        = QtConcurrent::run(networkThreads(), [url] { return ReleaseFeed::fetch(url, feedTimeout); });
    return continueLater(fetching, this, [this](const std::optional<ReleaseFeed::Answer>& answer) {
        if (answer && answer->status == 200) {
            if (const std::optional<Release> release = ReleaseFeed::decode(answer->body)) {
                const QDateTime now = m_clock.now();
                // Reached only for a status 200 whose body decodes, so a failed fetch changes
                // neither the time nor the current offer.
                if (m_lastCheck != now) {
                    m_lastCheck = now;
                    Q_EMIT lastCheckChanged();
                }
                // Whatever is offered says "Signatur geprüft": the
                // signature is checked before it is shown.
                std::optional<Release> offered;
                if (acceptable(*release))
                    offered = release;
                // A decoded release that is not acceptable leaves `offered` empty and so withdraws
                // an earlier offer. The comparison keeps a repeated check with the same answer
                // from signalling again.
                if (offered != m_available) {
                    m_available = offered;
                    Q_EMIT availableChanged();
                }
            }
        }
        // install() may have started while the feed was being read; its downloading state must
        // then stand.
        if (m_state == State::checking)
            setState(State::idle);
    });
}

QFuture<void> Updater::install()
{
    if (!m_available || refused())
        return done();
    // A copy, because a check that finishes during the download may replace or clear m_available.
    const Release release = *m_available;
    setState(State::downloading);
    // A version is dot-separated numbers; it never names a file here, but one
    // that could is no release of ours.
    static const QRegularExpression versionRule(QStringLiteral("^[0-9A-Za-z+-]+(\\.[0-9A-Za-z+-]+)*$"));
    // A release refused here is refused for good: the views stop offering it.
    const auto refuse = [this, &release](const char* message) {
        // Recording the version makes refused() true, so the next call returns at the top. A later
        // offer with another version is not affected.
        m_refused = release.version;
        setState(State::failed, text(message));
        return done();
    };
    if (!versionRule.match(release.version).hasMatch())
        return refuse(versionMessage);
    // Checked again: another instance may have installed a release since
    // the check, and the offer must not be trusted on its own.
    if (!newer(release.version, current()) || !newer(release.version, highestInstalled()))
        return refuse(olderMessage);
    if (!acceptableUrl(release.url, m_environment.source.plainLoopback)
        || !ReleaseFeed::verify(release, m_environment.source.publicKey))
        return refuse(signatureMessage);
    // Uses setState directly, not refuse: the release itself is fine and is not marked as refused.
    if (m_environment.demo) {
        setState(State::failed, text(folderMessage));
        return done();
    }
    const QString program = m_environment.program;
    const std::chrono::milliseconds deadline = m_environment.downloadDeadline;
    // Each installation gets its own flag, so a cancel meant for an earlier download cannot stop
    // this one. m_cancel is the end that cancel() and the destructor reach.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    m_cancel = cancelled;
    // Carries the result across the chain: filled on the updater's thread, read by the swap on a
    // pool thread, released by the last step. These run strictly one after another, so it needs no
    // lock.
    auto download = std::make_shared<Download>();
    const QFuture<Download> fetching
        = QtConcurrent::run(networkThreads(), [release, deadline, cancelled] { return fetchRelease(release, deadline, *cancelled); });
    QFuture<bool> complete = continueLater(fetching, this, [this, download, cancelled](Download fetched) {
        *download = std::move(fetched);
        // Clears only this download's flag, not one that has since taken its place. From here on
        // cancel() finds nothing to set, so the swap is not interrupted halfway.
        if (m_cancel == cancelled)
            m_cancel.reset();
        // Tested before the failure, because a download broken off by the user may report one too
        // and should end as idle rather than failed.
        if (cancelled->load()) {
            setState(State::idle);
            return false;
        }
        if (download->failure) {
            setState(State::failed, *download->failure);
            return false;
        }
        setState(State::installing);
        return true;
    });
    // Launch::Async moves the copying, flushing and hashing to the global thread pool; without it
    // this could run on the updater's thread and block it.
    const QFuture<Swap> swapping = complete.then(QtFuture::Launch::Async,
        [download, program, sha256 = release.sha256](bool fetched) {
            Swap swap;
            // The untouched Swap tells the last step that there is nothing to report or restart.
            if (!fetched)
                return swap;
            swap.failure = replaceProgram(download->file, program, sha256);
            swap.done = !swap.failure;
            // Only here is the verified file still good but impossible to place. Other failures
            // leave nothing to offer, and the folder is deleted.
            if (swap.failure == text(folderMessage))
                swap.offered = offerForHand(*download, QFileInfo(program).fileName());
            return swap;
        });
    return continueLater(swapping, this, [this, download, program, version = release.version](const Swap& swap) {
        // Drops the record's hold on the temporary folder. A successful swap has its own copy
        // beside the program, and a release offered by hand has had automatic removal switched
        // off.
        download->folder.reset();
        if (!swap.offered.isEmpty() && m_environment.reveal)
            m_environment.reveal(swap.offered);
        if (swap.failure)
            setState(State::failed, *swap.failure);
        if (!swap.done)
            return;
        // Compared again so that the stored value can only rise, even if another instance wrote a
        // higher one during the download.
        if (newer(version, highestInstalled()))
            m_settings.setValue(installedKey, version);
        // Written out before the restart, since the new process reads the settings file for
        // itself.
        m_settings.sync();
        restart(program);
    });
}

// Called once the new program is on disk. The instance lock is released before starting and taken
// back if the start fails, so this process goes on as the single instance while the message asks
// for a manual restart.
void Updater::restart(const QString& program)
{
    if (m_environment.releaseInstance)
        m_environment.releaseInstance();
    // No shell: the program and its arguments as a list.
    if (!QProcess::startDetached(program, m_environment.arguments)) {
        if (m_environment.reclaimInstance)
            m_environment.reclaimInstance();
        setState(State::failed, text(restartMessage));
        return;
    }
    if (m_environment.quit)
        m_environment.quit();
}

// Only sets the flag. The state changes later, when the download has returned and its continuation
// sees it, so calling this twice or with no download running has no effect.
void Updater::cancel()
{
    if (m_cancel)
        m_cancel->store(true);
}

void Updater::setAutomatic(bool automatic)
{
    // Read through automatic(), so a missing value counts as true: storing true for the first time
    // writes the setting but emits nothing.
    const bool before = this->automatic();
    m_settings.setValue(QStringLiteral("updates.auto"), automatic);
    if (before != automatic)
        Q_EMIT automaticChanged();
}

QString Updater::dismissed() const
{
    return m_settings.value(QStringLiteral("updates.dismissed")).toString();
}

// The offer stays in m_available, and check() does not look at the dismissed version: it is for
// the views to compare the two. A release with another version is therefore not covered by an
// earlier dismissal.
void Updater::putOff()
{
    if (m_available && dismissed() != m_available->version) {
        m_settings.setValue(QStringLiteral("updates.dismissed"), m_available->version);
        Q_EMIT dismissedChanged();
    }
    setState(State::idle);
}

} // namespace kestrovalen
