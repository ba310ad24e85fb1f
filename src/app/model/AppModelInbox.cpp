#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "app/model/ModelWork_p.h"
#include "app/platform/Clock.h"
#include "kit/core/Url.h"
#include "kit/crypto/LinkQuery.h"
#include "kit/crypto/PayslipSignature.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/Sha256.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/network/ServerChoice.h"
#include "kit/reader/Reader.h"
#include "kit/reader/ReaderError.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/Employers.h"
#include "kit/storage/Vault.h"


namespace kestrovalen {

namespace {

const QString inboxPrefix = QStringLiteral("Abrechnung vom Arbeitgeber: ");

// An item that stayed in the inbox because it cannot be filed.
struct Refused {
    QString key; // the link and the file's hash: the same item on every run
    QString message;
};

struct InboxRun {
    qint64 filed = 0;
    QList<Refused> refused;
};

Field textField(const QString& text)
{
    return Field {FieldValue::text(text), FieldSource::extracted, std::nullopt};
}

// Files one opened item into the vault. Throws ItemKept (after noting why)
// for an item that is no document; other failures end the run. Whether its
// file is held already is asked of the vault at the time, not of a list
// taken at the run's start: a document removed meanwhile would have the
// item deleted from the server unfiled.
void fileItem(Vault& vault, const InboxKeys::Header& header, const QByteArray& bytes, const CompanyLink& link,
    const QUuid& documentID, const QDateTime& now, const ReaderLimits& limits, qsizetype maxPages, QList<Refused>& refused)
{
    // Filed before, and the server's delete failed then: only the delete is left.
    const bool image = header.type.startsWith(QLatin1String("image/"));
    if (!image && vault.holdsFile(Sha256::hex(bytes)))
        return;

    QString name = modelwork::baseName(header.name);
    if (name.isEmpty())
        name = QStringLiteral("Abrechnung");

    // Read like any file from outside, by a reader process within the
    // import's limits; an image becomes a PDF there.
    Reader::Document read;
    try {
        read = Reader::read(bytes, image, maxPages, 0, header.name, limits);
    } catch (const RecognizerError& error) {
        refused << Refused {link.id + QLatin1Char('/') + Sha256::hex(bytes), error.message()};
        throw Employers::ItemKept {};
    } catch (const ReaderError& error) {
        refused << Refused {link.id + QLatin1Char('/') + Sha256::hex(bytes), error.message()};
        throw Employers::ItemKept {};
    }
    const QByteArray& file = read.pdf;
    if (vault.holdsFile(Sha256::hex(file)))
        return;

    // Filed without review: no previews needed.
    Document document = modelwork::makeDraft(file, read.reading.lines, name, &vault, now,
        modelwork::preview(file, read.reading.pageCount, 0, limits))
                            .document;
    // Filed as the same document on every computer of the account.
    document.id = documentID;
    if (!document.issuer)
        document.issuer = header.company.isEmpty() ? link.company : header.company;

    // Read again: an earlier item of this run may have pinned the key.
    std::optional<QString> pinned;
    for (const CompanyLink& stored : Employers::links(vault)) {
        if (stored.id == link.id)
            pinned = stored.signingKey;
    }
    const PayslipSignature::Judgement judged
        = PayslipSignature::check(header.signature, header.company, header.name, bytes, pinned);
    if (judged.status) {
        document.fields.insert(QStringLiteral("signature"), textField(PayslipSignature::rawValue(*judged.status)));
        // The key is bound to the link we joined, not to any name the file
        // or its header prints: only the link's employer is vouched for.
        document.fields.insert(QStringLiteral("signatureSigner"), textField(link.company));
        if (header.signature)
            document.fields.insert(
                QStringLiteral("signatureKey"), textField(PayslipSignature::fingerprint(header.signature->key)));
        if (*judged.status != PayslipSignature::Status::invalid)
            Employers::pin(judged.pin, link, vault);
    } else {
        Employers::pin(judged.pin, link, vault);
    }

    // Refused when deleted here while it was read.
    (void)vault.addFiled(document, file);
}

} // namespace

QFuture<int> AppModel::fileInbox(std::shared_ptr<Vault> vault)
{
    if (m_filingInbox)
        return readyFuture(0);
    m_filingInbox = true;
    Answer<int> answer;
    const QDateTime now = m_services.clock->now();
    inBackground(this,
        [vault, now, limits = readerLimits(m_services.imports), maxPages = m_services.imports.maxPages]()
            -> InboxRun {
            InboxRun run;
            if (Employers::links(*vault).empty())
                return run;
            std::optional<RecoveryKey> key;
            try {
                key = Accounts::recoveryKey(*vault);
            } catch (...) {
                return run;
            }
            if (!key)
                return run;
            run.filed = Employers::fileInbox(*vault, *key,
                [&](const InboxKeys::Header& header, const QByteArray& file, const CompanyLink& link,
                    const QUuid& documentID) {
                    fileItem(*vault, header, file, link, documentID, now, limits, maxPages, run.refused);
                },
                [&](const CompanyLink& link, const QString& item, std::exception_ptr error) {
                    run.refused << Refused {link.id + QLatin1Char('/') + item, userMessage(error)};
                });
            return run;
        },
        [this, answer](Outcome<InboxRun> run) {
            m_filingInbox = false;
            if (run.error) {
                setError(inboxPrefix + userMessage(run.error));
                answer.finish(0);
                return;
            }
            // An item that cannot be filed stays in the inbox; it is told once,
            // not on every pass of the sync loop. One whose message a later
            // one replaced before the user saw it is told again next time.
            for (const Refused& refused : run.value->refused) {
                if (m_inboxReported.contains(refused.key))
                    continue;
                const QString message = inboxPrefix + refused.message;
                m_inboxUnseen.insert(refused.key, message);
                setError(message);
            }
            answer.finish(int(run.value->filed));
        });
    return answer.future();
}

void AppModel::open(const QString& link)
{
    const std::optional<Url> url = Url::parse(link);
    if (!url || url->scheme != QLatin1String("kestrovalen"))
        return;
    if (url->host != QStringLiteral("join")) {
        if (url->host != QStringLiteral("pair"))
            Q_EMIT signInCallback(link);
        return;
    }
    const std::optional<QString> server = LinkQuery::firstValue(*url, u"s");
    if (!server || server->isEmpty())
        return;
    // The employer's server must be an address a user could have typed:
    // https (http only on loopback), no user name or password.
    const std::optional<Url> address = Url::parse(*server);
    if (!address || address->userInfo || !address->host || address->host->isEmpty())
        return;
    try {
        (void)ServerChoice::parse(*server);
    } catch (...) {
        return;
    }
    const std::optional<QString> token = LinkQuery::firstValue(*url, u"t");
    if (!token || token->isEmpty())
        return;
    // Every invitation token starts with three lower-case letters and "_".
    if (token->size() < 4 || token->at(3) != QLatin1Char('_'))
        return;
    for (int i = 0; i < 3; ++i) {
        if (token->at(i) < QLatin1Char('a') || token->at(i) > QLatin1Char('z'))
            return;
    }
    setPendingJoin(JoinCode {QUrl(*server), *token});
}

} // namespace kestrovalen
