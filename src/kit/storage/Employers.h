#pragma once

#include "kit/crypto/InboxKeys.h"
#include "kit/network/CompanyInvitation.h"
#include "kit/storage/CompanyLink.h"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kestrovalen {

class RecoveryKey;
class Vault;

// The account's employer links: kept per account in the settings, each with
// its inbox token in the keychain. Changes read, change and write the whole
// list, one at a time from any thread.
namespace Employers {

// A handler throws this for an item that it cannot file because of the
// item itself (no PDF, no image): the item stays on the server and the
// filing goes on with the next one.
struct ItemKept {};

// Hands one opened inbox payslip to the caller, who files it as the document
// documentID with Vault::addFiled, which skips it when that id's deletion is
// queued here; a throw stops the filing and leaves the item on the server.
// The id is the same on every computer of the account, so that an item filed
// on two of them is one document.
using FileHandler = std::function<void(
    const InboxKeys::Header& header, const QByteArray& file, const CompanyLink& link, const QUuid& documentID)>;
// Told about an item that could not be fetched or opened; it stays on the
// server and the filing goes on with the next one.
using ItemFailed = std::function<void(const CompanyLink& link, const QString& itemID, std::exception_ptr error)>;

// The application's settings, where the links are kept: named here, not
// taken from whatever application name the running program set.
[[nodiscard]] std::unique_ptr<QSettings> settings();
// The stored list, most recently joined first; empty when nothing readable is stored.
[[nodiscard]] std::vector<CompanyLink> links(const Vault& vault);
// Throws FileError when the list does not reach the settings file, which
// then holds what it held before.
void save(const std::vector<CompanyLink>& links, const Vault& vault);
// The link's inbox token; nothing when the keychain has none or fails.
[[nodiscard]] std::optional<QString> token(const CompanyLink& link);
// The same server: the texts equal once leading and trailing "/" are gone.
[[nodiscard]] bool same(const Url& a, const Url& b);

// The invitation behind a join link. A server other than the account's must
// be an https address (http only on loopback names) without user name or
// password, else ServerError before anything is sent.
[[nodiscard]] CompanyInvitation invitation(Vault& vault, const Url& server, const QString& token);
// Registers the account's inbox key with the employer, keeps the inbox token
// and puts the new link first. Throws ServerError (also http 500 when the
// answer has no token), AnswerDecodingError, KeychainError or FileError when
// the list cannot be written.
CompanyLink join(Vault& vault, const Url& server, const QString& token, const RecoveryKey& recoveryKey);
// Records the key as the stored link's signing key; writes only on a change.
// Throws FileError as save() does.
void pin(const std::optional<QString>& key, const CompanyLink& link, const Vault& vault);
// Files every waiting inbox item of every link in stored order and returns
// how many were filed. A link without token or whose inbox cannot be listed
// is skipped, and so is the rest of an inbox whose server went offline; an
// item that cannot be fetched or opened goes to `failed` and is skipped, as
// is one whose handler threw ItemKept. A filed item whose delete fails stays
// on the server and counts as filed. An item whose document is held here,
// described on the account's server by another computer, or deleted (here or
// there) is only deleted from the inbox: a deleted payslip never comes back.
// Any other failure of the handler stops the filing and is thrown.
qint64 fileInbox(Vault& vault, const RecoveryKey& recoveryKey, const FileHandler& file, const ItemFailed& failed = {});
// The id of the document that the item is filed as: derived from the
// account's master key, so that the server cannot tie the two together.
[[nodiscard]] QUuid documentID(const Vault& vault, const CompanyLink& link, const QString& itemID);
// Tells the employer when possible, then forgets the link and its token.
void leave(Vault& vault, const CompanyLink& link);
// Forgets every link and token of the account without telling any server.
void forget(const Vault& vault);

} // namespace Employers

} // namespace kestrovalen
