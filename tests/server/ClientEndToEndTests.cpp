// The kit's ServerClient against the real server over loopback.

#include "RawApi.h"

#include "support/TestUtil.h"

#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Pairing.h"
#include "kit/crypto/PeerSealing.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/X25519.h"
#include "kit/network/ConnectRequest.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"

#include <QFile>
#include <QUrlQuery>
#include <QtEndian>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// This one constant is handed to the add-user command with a newline appended and typed into the
// sign-in form, so both sides have to change together.
constexpr char kPassword[] = "ein-gutes-passwort";

// The call must throw a ServerError, and only its case is kept. Tests that also check the number
// or the message use expectThrow directly.
ServerError::Case failureOf(const std::function<void()>& call)
{
    return expectThrow<ServerError>(call).errorCase();
}

// Plays the browser on the account service's sign-in page and returns the
// callback address the page sends it to.
QString browserSignIn(const ServerProcess& server, const ConnectRequest& request, const char* email)
{
    RawApi api(server);
    // The server is already known to RawApi, so only path and query are passed. FullyEncoded keeps
    // reserved characters inside the query values escaped.
    const std::string pageAddress = request.url.path().toStdString() + '?' + request.url.query(QUrl::FullyEncoded).toStdString();
    EXPECT_EQ(api.get(pageAddress).status, 200);
    // The form starts from the request's own query, so every parameter of the page address is
    // posted back along with email and password.
    QUrlQuery form(request.url);
    form.addQueryItem(QStringLiteral("email"), QString::fromLatin1(email));
    form.addQueryItem(QStringLiteral("password"), QString::fromLatin1(kPassword));
    const Reply answer = api.post("/connect", form.toString(QUrl::FullyEncoded).toStdString(), {},
                                  "application/x-www-form-urlencoded");
    // The redirect itself is the result: its Location header carries the callback address. EXPECT
    // is used because a fatal ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(answer.status, 303) << answer.body;
    return QString::fromStdString(answer.header("Location"));
}

// An employer's inbox message: header length, header JSON, file, sealed to
// the employee's inbox key.
QByteArray sealInboxMessage(const QByteArray& inboxPublicKey, const QByteArray& file)
{
    // These 82 bytes become the length field 00 00 00 52 in hex, so the file starts at offset 86
    // of the plaintext.
    const QByteArray header = R"({"name":"Abrechnung 2026-11.pdf","type":"application/pdf","company":"Muster GmbH"})";
    QByteArray plaintext(4, '\0');
    qToBigEndian(quint32(header.size()), plaintext.data());
    plaintext += header + file;
    // Each message gets a fresh sender key that is not kept. The reader needs only the inbox
    // private key and the same context label to open it.
    return *PeerSealing::seal(plaintext, X25519PrivateKey::generate(), inboxPublicKey, QString::fromLatin1(labels::inboxContext));
}

// An account that is registered and signed in on one device, together with its keys. Members are
// built in declaration order, so the client exists before the constructor body uses it.
struct SignedIn {
    explicit SignedIn(const ServerProcess& server)
        : client(QUrl(server.baseUrl()))
    {
        // Registration has to come first: signing in with a key that has no account is refused, as
        // the account test shows.
        client.registerAccount(keys, keys.wrap(master), std::nullopt);
        client.signIn(keys, QStringLiteral("Laptop"));
    }

    RecoveryKey recoveryKey;
    // Built from recoveryKey, which must therefore stay declared above it.
    AccountKeys keys {recoveryKey};
    MasterKey master;
    ServerClient client;
};

} // namespace

TEST(ClientEndToEnd, AccountLifeCycle)
{
    ServerProcess server;
    // Never gets a session. It serves for the calls that need none and for the sign-in that has to
    // fail.
    ServerClient anonymous {QUrl(server.baseUrl())};
    const ServerInfo info = anonymous.info();
    EXPECT_EQ(info.apiVersion, 1);
    EXPECT_EQ(info.registration, QStringLiteral("open"));
    ASSERT_TRUE(info.stats);

    SignedIn laptop(server);
    const AccountInfo account = laptop.client.account();
    EXPECT_EQ(account.id, lowerUuid(laptop.keys.accountID()));
    // The server hands back the wrapped key it was given at registration, and the account keys
    // alone recover the master key from it.
    EXPECT_EQ(laptop.keys.unwrap(account.wrappedMasterKey), laptop.master);

    // The trailing slash must make no difference: this client has to reach the same server as the
    // one built without it.
    ServerClient phone {QUrl(server.baseUrl() + QStringLiteral("/"))};
    phone.signIn(laptop.keys, QStringLiteral("Telefon"));
    const auto sessions = laptop.client.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    // The order of the list is not relied on. With exactly two sessions, the one that is not
    // current must be the phone's.
    const DeviceSession& other = sessions[0].current ? sessions[1] : sessions[0];
    EXPECT_EQ(other.deviceName, QStringLiteral("Telefon"));
    EXPECT_LE(other.createdAt.secsTo(QDateTime::currentDateTimeUtc()), 60);
    // Only the phone's session ends. The laptop's stays in use for the calls further down.
    laptop.client.revoke(other.id);
    EXPECT_EQ(failureOf([&] { (void)phone.account(); }), ServerError::Case::unauthorized);

    // A recovery key without an account here.
    RecoveryKey strangerKey;
    // A refused sign-in is reported as the general http case with number 401, while a call on an
    // ended session gives the unauthorized case. Both case and number are needed here, so the
    // whole error is kept.
    const ServerError noAccount = expectThrow<ServerError>([&] { anonymous.signIn(AccountKeys(strangerKey), QStringLiteral("x")); });
    EXPECT_EQ(noAccount.errorCase(), ServerError::Case::http);
    EXPECT_EQ(noAccount.number(), 401);

    EXPECT_EQ(failureOf([&] { laptop.client.registerAccount(laptop.keys, laptop.keys.wrap(laptop.master), std::nullopt); }),
              ServerError::Case::conflict);

    RecoveryKey nextKey;
    AccountKeys next(nextKey);
    // Rotation changes the keys around the master key, not the master key itself, which is only
    // wrapped anew. The session survives it, as the next call shows. From here on laptop.keys are
    // the outdated ones.
    laptop.client.rotate(laptop.keys, next, next.wrap(laptop.master));
    EXPECT_EQ(next.unwrap(laptop.client.account().wrappedMasterKey), laptop.master);

    laptop.client.signOut();
    EXPECT_EQ(failureOf([&] { (void)laptop.client.account(); }), ServerError::Case::unauthorized);

    // A deleted account's computer that proves its key is told it is gone.
    SignedIn leaving(server);
    leaving.client.deleteAccount(leaving.keys);
    // Unlike the stranger's key above, which gets a plain 401, this key belonged to an account
    // once and is answered with departed.
    EXPECT_EQ(failureOf([&] { leaving.client.signIn(leaving.keys, QStringLiteral("x")); }), ServerError::Case::departed);
    // Its owner registers it again with the same recovery key.
    leaving.client.registerAccount(leaving.keys, leaving.keys.wrap(leaving.master), std::nullopt);
    (void)leaving.client.signIn(leaving.keys, QStringLiteral("x"));
    EXPECT_EQ(leaving.client.account().usedBytes, 0);

    ServerProcess closed({QStringLiteral("--registration"), QStringLiteral("closed")});
    ServerClient refused {QUrl(closed.baseUrl())};
    const ServerError closedError = expectThrow<ServerError>(
        [&] { refused.registerAccount(laptop.keys, laptop.keys.wrap(laptop.master), std::nullopt); });
    EXPECT_EQ(closedError.errorCase(), ServerError::Case::registrationClosed);
    // The wording is compared exactly, so a change to this message has to be made here too.
    EXPECT_EQ(QString::fromUtf8(closedError.what()), QStringLiteral("Dieser Server nimmt keine neuen Konten an."));
}

TEST(ClientEndToEnd, SyncUploadPullConflictAndDelete)
{
    // The limits fit the sizes below: 50000 and 90000 bytes make 140000 and stay within the quota,
    // and a further 20000 would make 160000.
    ServerProcess server({QStringLiteral("--max-file"), QStringLiteral("100000"), QStringLiteral("--quota"), QStringLiteral("150000")});
    SignedIn laptop(server);
    ServerClient phone {QUrl(server.baseUrl())};
    phone.signIn(laptop.keys, QStringLiteral("Telefon"));

    const QUuid id = QUuid::createUuid();
    const QByteArray ciphertext = secureRandomBytes(50000);
    const RemoteItem uploaded = laptop.client.uploadBlob(id, ciphertext);
    // The hash covers the uploaded bytes as they are, here random ones, so the server needs no key
    // to compute it.
    EXPECT_EQ(uploaded.blobHash, Sha256::hex(ciphertext));
    // The description is sealed for this item id and has to be opened with the same id.
    const QString meta = laptop.master.sealMeta("{\"title\":\"Lohn\"}", id);
    // The upload already gave the item a revision, and the description must name it as the state
    // it builds on.
    const RemoteItem described = laptop.client.putMeta(id, meta, uploaded.revision);

    // Starting from 0 fetches everything. The upload and the description were two writes, yet the
    // item comes once, with its latest revision.
    const ChangeSet pulled = phone.changes(0);
    ASSERT_EQ(pulled.items.size(), 1u);
    EXPECT_EQ(pulled.items[0].id, lowerUuid(id));
    EXPECT_EQ(pulled.items[0].revision, described.revision);
    EXPECT_EQ(laptop.master.openMeta(*pulled.items[0].meta, id), QByteArray("{\"title\":\"Lohn\"}"));
    EXPECT_FALSE(pulled.hasMore);
    EXPECT_EQ(phone.downloadBlob(id, pulled.items[0].blobHash), ciphertext);
    // The expected hash does not match the stored bytes, so the download fails with a CryptoError
    // rather than a ServerError.
    expectThrow<CryptoError>([&] { (void)phone.downloadBlob(id, Sha256::hex("other")); });

    // Both devices change the description; the later one learns of the first.
    phone.putMeta(id, laptop.master.sealMeta("{\"title\":\"Telefon\"}", id), described.revision);
    // The laptop still names the revision from before the phone's change, so its write is turned
    // down instead of replacing the phone's.
    EXPECT_EQ(failureOf([&] { laptop.client.putMeta(id, meta, described.revision); }), ServerError::Case::conflict);
    // Asking for changes after the last known revision brings the phone's write alone. Its
    // revision is what lets the laptop's second attempt through.
    const ChangeSet newer = laptop.client.changes(described.revision);
    ASSERT_EQ(newer.items.size(), 1u);
    laptop.client.putMeta(id, meta, newer.items[0].revision);

    // One byte over the limit for a single file. The size alone decides here, as the quota case
    // follows separately.
    EXPECT_EQ(failureOf([&] { laptop.client.uploadBlob(QUuid::createUuid(), secureRandomBytes(100001)); }),
              ServerError::Case::tooLarge);
    laptop.client.uploadBlob(QUuid::createUuid(), secureRandomBytes(90000));
    EXPECT_EQ(failureOf([&] { laptop.client.uploadBlob(QUuid::createUuid(), secureRandomBytes(20000)); }),
              ServerError::Case::quotaExceeded);

    phone.deleteItem(id);
    EXPECT_EQ(failureOf([&] { laptop.client.deleteItem(id); }), ServerError::Case::gone);
    // No expected hash is passed, so the answer comes from the deletion and not from a comparison.
    EXPECT_EQ(failureOf([&] { (void)laptop.client.downloadBlob(id, std::nullopt); }), ServerError::Case::gone);
    // An id never used is deleted too, so that a copy sent later under it
    // (an id derived alike on every computer) meets the deletion.
    const QUuid neverUsed = QUuid::createUuid();
    laptop.client.deleteItem(neverUsed);
    EXPECT_EQ(failureOf([&] { (void)laptop.client.uploadBlob(neverUsed, secureRandomBytes(100)); }),
              ServerError::Case::gone);
    // Asking for the item itself still succeeds and reports the deletion, whereas uploading to it
    // or downloading it fails with gone.
    EXPECT_TRUE(laptop.client.item(neverUsed).deleted);
    // The 90000-byte upload also lies after this revision and may come first, so only the last two
    // entries are checked. The size check keeps the index size() - 2 from wrapping around.
    const ChangeSet tombstones = laptop.client.changes(newer.items[0].revision);
    ASSERT_GE(tombstones.items.size(), 2u);
    EXPECT_TRUE(tombstones.items[tombstones.items.size() - 2].deleted);
    EXPECT_TRUE(tombstones.items.back().deleted);
}

TEST(ClientEndToEnd, AccountServiceSignInAndDevicePairing)
{
    ServerProcess server;
    server.admin({QStringLiteral("add-user"), QStringLiteral("--email"), QStringLiteral("erika@example.org"),
                  QStringLiteral("--name"), QStringLiteral("Erika")},
                 QByteArray(kPassword) + '\n');
    ServerClient anonymous {QUrl(server.baseUrl())};
    // Comparing with an optional also fails when the server does not report the field at all.
    ASSERT_EQ(anonymous.info().accounts, std::optional<bool>(true));

    // The first device signs in with the account service and creates the archive.
    const ConnectRequest request(QUrl(server.baseUrl()), QStringLiteral("Laptop"));
    ServerClient laptop {QUrl(server.baseUrl())};
    // The callback address yields the code, and the verifier goes with it, so both have to come
    // from the same ConnectRequest.
    const QString userToken = laptop.connect(request.requireCode(browserSignIn(server, request, "erika@example.org")),
                                             request.verifier);
    EXPECT_EQ(laptop.userToken(), userToken);
    // Signing in with the account service creates no archive. The id appears only after
    // registerAccount below, made by the client that holds the user token.
    EXPECT_FALSE(laptop.me().vaultId);
    EXPECT_FALSE(laptop.avatar());
    RecoveryKey recoveryKey;
    AccountKeys keys(recoveryKey);
    laptop.registerAccount(keys, keys.wrap(MasterKey()), std::nullopt);
    laptop.signIn(keys, QStringLiteral("Laptop"));
    EXPECT_EQ(laptop.me().vaultId, lowerUuid(keys.accountID()));

    // A new device with only the user token asks to be paired.
    ServerClient newDevice {QUrl(server.baseUrl())};
    newDevice.setUserToken(userToken);
    // Must outlive the whole exchange: its public key goes into the request, and only this object
    // can open the answer.
    const Pairing::Keys waiting;
    const PairingRequest started = newDevice.startPairing(waiting.publicKey(), QStringLiteral("Neuer Rechner"));
    EXPECT_FALSE(started.sealed);

    const auto requests = laptop.pairings();
    ASSERT_EQ(requests.size(), 1u);
    // Both sides derive the code from the request id and the public key, so equal codes mean that
    // the laptop sees the key the new device sent.
    EXPECT_EQ(requests[0].checkCode(), Pairing::checkCode(started.id, waiting.publicKey()));
    // The recovery key is sealed for this request's public key and id, and opening it below takes
    // the same id.
    laptop.approvePairing(requests[0].id, Pairing::seal(recoveryKey, requests[0].id,
                                                        *Base64URL::decode(requests[0].publicKey),
                                                        X25519PrivateKey::generate()));
    const PairingRequest answered = newDevice.pairing(started.id);
    ASSERT_TRUE(answered.sealed);
    EXPECT_EQ(waiting.open(*answered.sealed, started.id), recoveryKey);
    newDevice.cancelPairing(started.id);
    EXPECT_EQ(failureOf([&] { (void)newDevice.pairing(started.id); }), ServerError::Case::notFound);

    // Browser access is granted, listed and withdrawn on the same session.
    const QString browser = lowerUuid(QUuid::createUuid());
    // The keys and the sealed part are random bytes, so this checks how the server keeps its list,
    // not whether a browser could open anything.
    laptop.approveWebPair(browser, Base64URL::encode(secureRandomBytes(32)), Base64URL::encode(secureRandomBytes(32)),
                          Base64URL::encode(secureRandomBytes(171)), QStringLiteral("Büro"));
    const auto browsers = laptop.webKeys();
    ASSERT_EQ(browsers.size(), 1u);
    EXPECT_EQ(browsers[0].name, QStringLiteral("Büro"));
    laptop.revokeWebKey(browser);
    EXPECT_TRUE(laptop.webKeys().empty());
}

TEST(ClientEndToEnd, ShareLinksAndTheRecipientsDownload)
{
    ServerProcess server;
    SignedIn owner(server);
    const QByteArray sealed = secureRandomBytes(4096);
    const SharedLink link = owner.client.createShare(sealed, 7 * 24, 1);
    ASSERT_TRUE(link.url);
    EXPECT_EQ(link.maxViews, std::optional<qint64>(1));
    EXPECT_TRUE(link.live);
    // The lifetime is given in hours: 168 of them are 604800 seconds. The exact comparison
    // requires both times to count from the same moment.
    EXPECT_EQ(link.createdAt.secsTo(link.expiresAt), 7 * 24 * 3600);

    // The recipient's page fetches the bundle beside the link's address
    // (without its fragment) with a plain GET.
    const QUrl address(*link.url);
    const std::string bundle = address.path().toStdString() + "/bundle";
    // A separate client without any session, as the recipient has no account.
    httplib::Client recipient = test::httpClient(address.host().toStdString(), address.port());
    const auto fetched = recipient.Get(bundle.c_str());
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(QByteArray::fromStdString(fetched->body), sealed);
    // The single permitted view is used up by the first fetch, so the same address now answers
    // 410.
    EXPECT_EQ(recipient.Get(bundle.c_str())->status, 410);

    const auto listed = owner.client.shares();
    ASSERT_EQ(listed.size(), 1u);
    // The refused second fetch is not counted. The link is no longer live although it has neither
    // expired nor been revoked.
    EXPECT_EQ(listed[0].views, 1);
    EXPECT_FALSE(listed[0].live);
    owner.client.revokeShare(link.id);
    // A used-up link can still be revoked, and it stays in the list with the time of its
    // revocation.
    EXPECT_TRUE(owner.client.shares()[0].revokedAt);
    EXPECT_EQ(failureOf([&] { owner.client.revokeShare(lowerUuid(QUuid::createUuid())); }), ServerError::Case::notFound);
}

TEST(ClientEndToEnd, EmployerInboxJoinCollectAndLeave)
{
    ServerProcess server;
    const QString invited = server.admin({QStringLiteral("invite"), QStringLiteral("--company"), QStringLiteral("Muster GmbH"),
                                          QStringLiteral("--employee"), QStringLiteral("Erika Muster")});
    // Takes the first line and drops its first word: "a b" gives "b".
    const QString token = invited.section(QLatin1Char('\n'), 0, 0).section(QLatin1Char(' '), 1);

    ServerClient employee {QUrl(server.baseUrl())};
    const CompanyInvitation invitation = employee.invitation(token);
    EXPECT_EQ(invitation.company, QStringLiteral("Muster GmbH"));
    EXPECT_EQ(invitation.employee, QStringLiteral("Erika Muster"));
    const X25519PrivateKey inboxKey = X25519PrivateKey::generate();
    // Only the public key is sent. The private key stays with the employee and is needed again to
    // open the message.
    const JoinedCompany joined = employee.joinCompany(token, inboxKey.publicKey());
    ASSERT_TRUE(joined.inboxToken);
    // Joining uses up the invitation, so its token is unknown afterwards.
    EXPECT_EQ(failureOf([&] { (void)employee.invitation(token); }), ServerError::Case::notFound);

    // The employer seals a payslip for the key the administrator lists.
    const QString links = server.admin({QStringLiteral("links")});
    // Fields count from 0, so this is the fourth tab-separated one. The count runs over the whole
    // output, which works because this is the only link.
    const QString listedKey = links.section(QLatin1Char('\t'), 3, 3);
    ASSERT_EQ(Base64URL::decode(listedKey), std::optional<QByteArray>(inboxKey.publicKey()));
    const QByteArray payslip = secureRandomBytes(2000);
    const QString messageFile = server.dataDir() + QStringLiteral("/../payslip.sealed");
    {
        // The inner block ends the file's life, which flushes and closes it before the deliver
        // command reads it.
        QFile file(messageFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(sealInboxMessage(inboxKey.publicKey(), payslip));
    }
    server.admin({QStringLiteral("deliver"), QStringLiteral("--link"), joined.id, messageFile});

    const auto items = employee.inbox(*joined.inboxToken);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].company, QStringLiteral("Muster GmbH"));
    const auto opened = PeerSealing::open(employee.inboxFile(items[0].id, *joined.inboxToken), inboxKey,
                                          QString::fromLatin1(labels::inboxContext));
    ASSERT_TRUE(opened);
    // Reads back the length written by sealInboxMessage: 82 here, so the payslip begins at 4 + 82
    // = 86.
    const quint32 headerLength = qFromBigEndian<quint32>(opened->constData());
    EXPECT_EQ(opened->mid(4 + headerLength), payslip);
    // Confirming the message takes it out of the inbox, so it is fetched and opened first.
    employee.inboxDone(items[0].id, *joined.inboxToken);
    EXPECT_TRUE(employee.inbox(*joined.inboxToken).empty());

    // The inbox token authorises leaving and is void afterwards, so this has to be the last use of
    // the inbox.
    employee.leaveCompany(joined.id, *joined.inboxToken);
    EXPECT_EQ(failureOf([&] { (void)employee.inbox(*joined.inboxToken); }), ServerError::Case::unauthorized);
}
