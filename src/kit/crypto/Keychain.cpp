/*
 * Stores, reads and deletes binary secrets through libsecret, addressing each by its service and
 * account attributes. New values go only to the current service; get() falls back to the earlier
 * one and moves what it finds there, and the one-argument remove() clears both. Errors and secret
 * values are put into owning pointers right after each call, so they are released also when fail()
 * throws.
 */
#include "kit/crypto/Keychain.h"

#include "kit/crypto/KeychainError.h"

#include <libsecret/secret.h>

#include <memory>

namespace kestrovalen {

KeychainError::KeychainError(qint32 status, const QString& systemMessage)
    : TypedError(messageFor(status, systemMessage))
    , m_status(status)
{
}

// A blank system text falls back to the number, so status 4 without text gives "Schlüsselbund:
// Fehler 4".
QString KeychainError::messageFor(qint32 status, const QString& systemMessage)
{
    const QString detail = systemMessage.trimmed().isEmpty()
        ? QStringLiteral("Fehler %1").arg(status)
        : systemMessage.trimmed();
    return QStringLiteral("Schlüsselbund: ") + detail;
}

namespace {

// One schema for every item of the application; the service and account
// names are its two attributes.
const SecretSchema* schema()
{
    // Lookups match the schema name as well as the attributes, so changing the name or an
    // attribute would hide items that are already stored. The null entry ends the attribute list.
    static const SecretSchema value = {
        "de.kestrovalen.Secret",
        SECRET_SCHEMA_NONE,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

// Needs a non-null error. The text is copied into a QString before unwinding frees the GError in
// the caller.
[[noreturn]] void fail(const ErrorPtr& error)
{
    throw KeychainError(qint32(error->code), QString::fromUtf8(error->message));
}

} // namespace

namespace Keychain {

std::optional<QByteArray> read(const QString& account, const QString& service)
{
    // Named variables keep the UTF-8 text alive while libsecret reads the raw pointers; the
    // trailing null in the call ends the attribute pairs.
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    GError* rawError = nullptr;
    ValuePtr value(secret_password_lookup_binary_sync(schema(), nullptr, &rawError,
        "service", serviceText.constData(), "account", accountText.constData(), nullptr));
    ErrorPtr error(rawError);
    if (error)
        fail(error);
    // Neither a value nor an error means that no item matches, which is an ordinary result and not
    // a failure.
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    if (!data)
        return std::nullopt;
    // The bytes must be copied, because data points into the value that is released on return.
    return QByteArray(data, qsizetype(length));
}

void set(QByteArrayView data, const QString& account)
{
    const QByteArray serviceText = QByteArray(currentService);
    const QByteArray accountText = account.toUtf8();
    const QByteArray label = QByteArrayLiteral("Kestrovalen: ") + accountText;
    // The store copies the bytes into its own non-swappable memory; the
    // value is wiped and freed with it.
    ValuePtr value(secret_value_new(data.isEmpty() ? "" : data.data(), gssize(data.size()), "application/octet-stream"));
    GError* rawError = nullptr;
    // The Secret Service replaces an item with the same attributes, so the
    // old secret stays until the new one is stored.
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.get(),
        nullptr, &rawError, "service", serviceText.constData(), "account", accountText.constData(), nullptr);
    ErrorPtr error(rawError);
    if (error)
        fail(error);
}

void remove(const QString& account, const QString& service)
{
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    GError* rawError = nullptr;
    secret_password_clear_sync(schema(), nullptr, &rawError,
        "service", serviceText.constData(), "account", accountText.constData(), nullptr);
    // Takes ownership so that an error is freed; the caller is not told of it.
    ErrorPtr error(rawError);
}

std::optional<QByteArray> get(const QString& account)
{
    // The current service wins when both services hold an item for the account.
    if (auto current = read(account, QString::fromLatin1(currentService)))
        return current;
    const QString earlier = QString::fromLatin1(earlierService);
    auto moved = read(account, earlier);
    if (!moved)
        return std::nullopt;
    set(*moved, account);
    // Reached only once set() has returned. If set() throws, the earlier item is still there and
    // the next get() tries the move again.
    remove(account, earlier);
    return moved;
}

void remove(const QString& account)
{
    remove(account, QString::fromLatin1(currentService));
    remove(account, QString::fromLatin1(earlierService));
}

} // namespace Keychain

} // namespace kestrovalen
