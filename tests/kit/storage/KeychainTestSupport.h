/*
 * Writes secrets through libsecret directly, so a test can set up an item under the earlier
 * service without going through Keychain. Items are found again by schema and attributes, so the
 * names here have to match the ones Keychain uses.
 */
#pragma once

#include "kit/crypto/Keychain.h"

#include <QByteArray>
#include <QString>

#include <libsecret/secret.h>

#include <gtest/gtest.h>

namespace kestrovalen::test {

// The keychain's schema as the application defines it.
inline const SecretSchema schema = {
    "de.kestrovalen.Secret",
    SECRET_SCHEMA_NONE,
    { { "service", SECRET_SCHEMA_ATTRIBUTE_STRING }, { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
        { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING } },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Plants an item the way an earlier release stored it.
inline void storeUnderEarlierService(const QByteArray& data, const QString& account)
{
    SecretValue* value = secret_value_new(data.constData(), data.size(), "application/octet-stream");
    GError* error = nullptr;
    secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "earlier", value, nullptr, &error,
        "service", Keychain::earlierService, "account", account.toUtf8().constData(), nullptr);
    // Released before the assertion, whose early return would leak it. That return leaves only
    // this helper, and the calling test goes on.
    secret_value_unref(value);
    ASSERT_EQ(error, nullptr) << error->message;
}

} // namespace kestrovalen::test
