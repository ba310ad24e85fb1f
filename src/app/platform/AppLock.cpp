#include "app/platform/AppLock.h"

#include "kit/crypto/SecretBytes.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QFile>
#include <QSettings>
#include <QThreadPool>
#include <QVariant>
#include <QtConcurrent/QtConcurrentRun>

#include <security/pam_appl.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <future>
#include <vector>

namespace kestrovalen {

namespace {

const QString passwordName = QStringLiteral("Passwort");
const QString fingerprintName = QStringLiteral("Fingerabdruck");
const QString fprintService = QStringLiteral("net.reactivated.Fprint");

// Authentications wait on the user for as long as the user takes; they get
// threads of their own so that they never hold up thumbnails or sync work.
QThreadPool& authenticationThreads()
{
    static QThreadPool pool;
    return pool;
}

void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        secureWipe(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

void wipe(QString& text)
{
    // data() detaches a shared or read-only string first, so this never
    // writes into someone else's buffer.
    if (!text.isEmpty())
        secureWipe(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

// Runs `work` on the GUI thread and waits for it. When the call can no longer
// run there (no application, or it is going away and drops the queued call),
// the result is none.
template <typename T>
std::optional<T> onGuiThread(std::function<T()> work)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return std::nullopt;
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    // The promise lives only in the queued call: a dropped call breaks it,
    // which releases the waiting worker.
    QMetaObject::invokeMethod(app, [promise, work = std::move(work)]() mutable {
        try {
            promise->set_value(work());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }, Qt::QueuedConnection);
    promise.reset();
    try {
        return answer.get();
    } catch (...) {
        return std::nullopt;
    }
}

// One authentication's link between PAM's worker and the prompt.
struct Conversation {
    QString reason;
    std::weak_ptr<PasswordPrompt> prompt;
    // What the user did in the current transaction.
    bool answered = false;
    bool cancelled = false;

    // The typed answer as a malloc'd C string that PAM takes over, or none.
    std::optional<char*> ask(const QString& text, bool echo)
    {
        std::optional<std::optional<QString>> typed = onGuiThread<std::optional<QString>>(
            [prompt = prompt, reason = reason, text, echo]() -> std::optional<QString> {
                const std::shared_ptr<PasswordPrompt> shown = prompt.lock();
                if (!shown)
                    return std::nullopt;
                return shown->ask(reason, text, echo);
            });
        if (!typed || !*typed) {
            cancelled = true;
            return std::nullopt;
        }
        answered = true;
        QString answer = std::move(**typed);
        typed.reset();
        QByteArray utf8 = answer.toUtf8();
        wipe(answer);
        if (utf8.size() >= PAM_MAX_RESP_SIZE) {
            wipe(utf8);
            return std::nullopt;
        }
        auto* copy = static_cast<char*>(std::malloc(size_t(utf8.size()) + 1));
        if (copy) {
            std::memcpy(copy, utf8.constData(), size_t(utf8.size()));
            copy[utf8.size()] = '\0';
        }
        wipe(utf8);
        if (!copy)
            return std::nullopt;
        return copy;
    }

    void inform(const QString& text, bool isError) const
    {
        onGuiThread<bool>([prompt = prompt, reason = reason, text, isError] {
            if (const std::shared_ptr<PasswordPrompt> shown = prompt.lock())
                shown->inform(reason, text, isError);
            return true;
        });
    }

    void refused() const
    {
        onGuiThread<bool>([prompt = prompt, reason = reason] {
            if (const std::shared_ptr<PasswordPrompt> shown = prompt.lock())
                shown->refused(reason);
            return true;
        });
    }

    // Waits, so that the prompt is gone before the result is reported.
    void finish() const
    {
        onGuiThread<bool>([prompt = prompt] {
            if (const std::shared_ptr<PasswordPrompt> shown = prompt.lock())
                shown->finish();
            return true;
        });
    }
};

void dropReplies(pam_response* replies, int count)
{
    for (int i = 0; i < count; ++i) {
        if (char* text = replies[i].resp) {
            secureWipe(text, std::strlen(text));
            std::free(text);
        }
    }
    std::free(replies);
}

// PAM's plain password prompt, in its own words or translated by the process
// locale, says neither which password nor whose: it is the login password of
// the user this authenticates, and the prompt says so, in German under any
// locale. Other modules' prompts are their own and pass unchanged.
QString clearPrompt(const QString& text)
{
    const QString plain = text.trimmed();
    if (plain.compare(QLatin1String("Password:"), Qt::CaseInsensitive) == 0
        || plain.compare(QLatin1String("Passwort:"), Qt::CaseInsensitive) == 0)
        return AppLock::passwordPrompt;
    return text;
}

int converse(int count, const pam_message** messages, pam_response** responses, void* data)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !messages || !responses || !data)
        return PAM_CONV_ERR;
    auto* conversation = static_cast<Conversation*>(data);
    auto* replies = static_cast<pam_response*>(std::calloc(size_t(count), sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message* message = messages[i];
        const QString text = QString::fromLocal8Bit(message && message->msg ? message->msg : "");
        switch (message ? message->msg_style : -1) {
        case PAM_PROMPT_ECHO_OFF:
        case PAM_PROMPT_ECHO_ON: {
            const std::optional<char*> answer = conversation->ask(clearPrompt(text), message->msg_style == PAM_PROMPT_ECHO_ON);
            if (!answer) {
                dropReplies(replies, i);
                return PAM_CONV_ERR;
            }
            replies[i].resp = *answer;
            break;
        }
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            conversation->inform(text, message->msg_style == PAM_ERROR_MSG);
            break;
        default:
            // Binary and radio prompts have no answer a person can type here.
            dropReplies(replies, i);
            return PAM_CONV_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// PAM's status of one transaction: authentication, then the account check.
int runPam(const QByteArray& service, const QByteArray& configDir, const QByteArray& user,
           Conversation& conversation)
{
    const pam_conv callbacks { &converse, &conversation };
    pam_handle_t* handle = nullptr;
    int status = configDir.isEmpty()
        ? pam_start(service.constData(), user.constData(), &callbacks, &handle)
        : pam_start_confdir(service.constData(), user.constData(), &callbacks, configDir.constData(), &handle);
    if (status != PAM_SUCCESS) {
        if (handle)
            pam_end(handle, status);
        return status;
    }
    status = pam_authenticate(handle, 0);
    if (status == PAM_SUCCESS) {
        status = pam_acct_mgmt(handle, 0);
        // An expired password still proves who is present; changing it is
        // the login's business, not the lock's.
        if (status == PAM_NEW_AUTHTOK_REQD)
            status = PAM_SUCCESS;
    }
    pam_end(handle, status);
    return status;
}

} // namespace

AppLock::AppLock(std::shared_ptr<PasswordPrompt> prompt, QString configDir, QString service)
    : m_prompt(std::move(prompt))
    , m_configDir(std::move(configDir))
    , m_service(std::move(service))
{
}

QFuture<bool> AppLock::authenticate(const QString& reason)
{
    const QByteArray service = m_service.toUtf8();
    const QByteArray configDir = m_configDir.isEmpty() ? QByteArray() : QFile::encodeName(m_configDir);
    std::weak_ptr<PasswordPrompt> prompt = m_prompt;
    return QtConcurrent::run(&authenticationThreads(), [service, configDir, prompt, reason]() -> bool {
        const QByteArray user = currentUser().toLocal8Bit();
        if (user.isEmpty() || service.isEmpty())
            return false;
        Conversation conversation { reason, prompt };
        for (;;) {
            conversation.answered = false;
            conversation.cancelled = false;
            const int status = runPam(service, configDir, user, conversation);
            // Only a typed answer refused as wrong is tried again. A stack
            // like Debian's turns a cancel into the same refusal, and one
            // that asks nothing would refuse for ever.
            if (status != PAM_AUTH_ERR || !conversation.answered || conversation.cancelled) {
                conversation.finish();
                return status == PAM_SUCCESS;
            }
            conversation.refused();
        }
    });
}

QString AppLock::biometryName() const
{
    return biometryName(QDBusConnection::systemBus(), currentUser());
}

QString AppLock::biometryName(const QDBusConnection& bus, const QString& user)
{
    if (!bus.isConnected() || user.isEmpty())
        return passwordName;
    QDBusConnection connection(bus);
    const QDBusMessage device = connection.call(
        QDBusMessage::createMethodCall(fprintService, QStringLiteral("/net/reactivated/Fprint/Manager"),
                                       QStringLiteral("net.reactivated.Fprint.Manager"),
                                       QStringLiteral("GetDefaultDevice")),
        QDBus::Block, fingerprintCallTimeout);
    if (device.type() != QDBusMessage::ReplyMessage || device.arguments().size() != 1)
        return passwordName;
    const QString path = qdbus_cast<QDBusObjectPath>(device.arguments().constFirst()).path();
    if (path.isEmpty())
        return passwordName;
    QDBusMessage list = QDBusMessage::createMethodCall(fprintService, path,
                                                       QStringLiteral("net.reactivated.Fprint.Device"),
                                                       QStringLiteral("ListEnrolledFingers"));
    list << user;
    const QDBusMessage fingers = connection.call(list, QDBus::Block, fingerprintCallTimeout);
    // fprintd answers a user without prints with an error, not an empty list.
    if (fingers.type() != QDBusMessage::ReplyMessage || fingers.arguments().size() != 1)
        return passwordName;
    return qdbus_cast<QStringList>(fingers.arguments().constFirst()).isEmpty() ? passwordName : fingerprintName;
}

int AppLock::timeout(QSettings& settings)
{
    const QVariant value = settings.value(QStringLiteral("lock.timeout"));
    bool ok = false;
    qlonglong minutes = 0;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        minutes = value.toLongLong(&ok);
        break;
    case QMetaType::QString:
        // Settings files give every number back as text.
        minutes = value.toString().toLongLong(&ok);
        break;
    default:
        break;
    }
    if (!ok || minutes < std::numeric_limits<int>::min() || minutes > std::numeric_limits<int>::max())
        return defaultTimeout;
    return int(minutes);
}

QString AppLock::currentUser()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(size > 0 ? size : 16384));
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return {};
    return QString::fromLocal8Bit(found->pw_name);
}

} // namespace kestrovalen
