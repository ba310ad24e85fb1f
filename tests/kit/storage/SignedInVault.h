#pragma once

#include "VaultTestSupport.h"

#include "support/ServerProcess.h"

#include <QTemporaryDir>

namespace kestrovalen::test {

// A real server with one registered account and its vault, signed in.
struct SignedInVault {
    ServerProcess server;
    const TestAccount account {};
    const QUrl base { server.baseUrl() };
    QTemporaryDir root;
    std::unique_ptr<Vault> vault = account.open(root.path(), base, registerOn(account, base)());
};

} // namespace kestrovalen::test
