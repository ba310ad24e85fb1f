#pragma once

#include "kit/core/Pause.h"
#include "kit/network/AccountInfo.h"
#include "kit/network/ChangeSet.h"
#include "kit/network/CompanyInvitation.h"
#include "kit/network/DeviceSession.h"
#include "kit/network/InboxItem.h"
#include "kit/network/JoinedCompany.h"
#include "kit/network/KestrovalenUser.h"
#include "kit/network/PairingRequest.h"
#include "kit/network/RemoteItem.h"
#include "kit/network/ServerInfo.h"
#include "kit/network/SharedLink.h"
#include "kit/network/WebKeyInfo.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <memory>
#include <optional>
#include <vector>

namespace kestrovalen {

class AccountKeys;
struct TransferTimeouts;

// The client of one server's HTTP API for one account. Calls block while
// the network works and may be made from several threads at once; the two
// credentials are read when a request is built and changed only after the
// answer that changes them has arrived. A request is sent again only where
// a busy server asks for it (429 or 503 with "Retry-After"), after the wait
// it names, within half a minute for its attempts and waits together.
//
// Failures: ServerError (with its German message), AnswerDecodingError for
// an answer that does not fit, TransferError for other transfer faults.
class ServerClient {
public:
    explicit ServerClient(QUrl baseURL, std::optional<QString> token = std::nullopt);
    ~ServerClient();
    ServerClient(const ServerClient&) = delete;
    ServerClient& operator=(const ServerClient&) = delete;

    const QUrl& baseURL() const;
    void setToken(std::optional<QString> token);
    [[nodiscard]] std::optional<QString> userToken() const;
    void setUserToken(std::optional<QString> userToken);
    // How the client waits for a busy server, and the clock that bounds a
    // request's attempts and waits together; set before the first request.
    void setPause(Pause pause);
    void setClock(SteadyClock clock);

    // The server's self-description; notKestrovalen for anything that is
    // not a server of this system, incompatible for another protocol.
    [[nodiscard]] ServerInfo info();

    // Accounts and sessions.
    void registerAccount(const AccountKeys& keys, const QString& wrappedMasterKey, const std::optional<QString>& invite);
    // Returns the new session token, which the client then carries.
    QString signIn(const AccountKeys& keys, const QString& deviceName);
    void signOut();
    [[nodiscard]] AccountInfo account();
    [[nodiscard]] std::vector<DeviceSession> sessions();
    void revoke(const QString& session);
    // With departure, the server keeps that sealed word for the account's
    // other computers (see AccountDeparture).
    void deleteAccount(const AccountKeys& keys, const std::optional<QString>& departure = std::nullopt);
    // Leaves the sealed word that the account moved away: the server then
    // refuses the account's synchronisation with ServerError::departed,
    // which carries the word. Without one, a word left before is taken back
    // (the account moves back there).
    void depart(const AccountKeys& keys, const std::optional<QString>& departure);
    void rotate(const AccountKeys& oldKeys, const AccountKeys& newKeys, const QString& wrappedMasterKey);

    // Account-service sign-in. connect returns the user token and keeps it.
    QString connect(const QString& code, const QString& verifier);
    [[nodiscard]] KestrovalenUser me();
    // The picture's bytes, absent when the user has none.
    [[nodiscard]] std::optional<QByteArray> avatar();

    // Items. downloadBlob checks the body against expectedHash (lower-case
    // hex SHA-256) and throws CryptoError::authenticationFailed on a mismatch.
    // afterDeparture: also once the account left the server, whose word
    // otherwise refuses the listing (ServerError::departed).
    [[nodiscard]] ChangeSet changes(qint64 since, bool afterDeparture = false);
    // One item as the server holds it, a deleted one included; throws
    // ServerError::notFound for an id the account never used.
    [[nodiscard]] RemoteItem item(const QUuid& id);
    RemoteItem uploadBlob(const QUuid& id, const QByteArray& ciphertext);
    [[nodiscard]] QByteArray downloadBlob(const QUuid& id, const std::optional<QString>& expectedHash);
    RemoteItem putMeta(const QUuid& id, const QString& meta, qint64 baseRevision);
    void deleteItem(const QUuid& id);

    // Device pairing and browser keys.
    PairingRequest startPairing(const QByteArray& publicKey, const QString& device);
    [[nodiscard]] std::vector<PairingRequest> pairings();
    [[nodiscard]] PairingRequest pairing(const QString& id);
    void approveWebPair(const QString& id, const QString& exchangeKey, const QString& webKey, const QString& sealed,
        const QString& name);
    [[nodiscard]] std::vector<WebKeyInfo> webKeys();
    void revokeWebKey(const QString& id);
    void approvePairing(const QString& id, const QString& sealed);
    void cancelPairing(const QString& id);

    // Employer inbox; the inbox token travels only in its own header.
    [[nodiscard]] CompanyInvitation invitation(const QString& token);
    JoinedCompany joinCompany(const QString& token, const QByteArray& inboxKey);
    [[nodiscard]] std::vector<InboxItem> inbox(const QString& token);
    [[nodiscard]] QByteArray inboxFile(const QString& id, const QString& token);
    void inboxDone(const QString& id, const QString& token);
    void leaveCompany(const QString& id, const QString& token);

    // Share links. A link's url must lie on this server (or its public
    // address), since the key will be appended to it.
    SharedLink createShare(const QByteArray& sealed, qint64 hours, qint64 maxViews);
    [[nodiscard]] std::vector<SharedLink> shares();
    void revokeShare(const QString& id);

    struct Private;

private:
    friend void setTransferTimeouts(ServerClient& client, const TransferTimeouts& timeouts);
    std::unique_ptr<Private> d;
};

} // namespace kestrovalen
