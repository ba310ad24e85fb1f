/*
 * Looks up, loads, updates, rereads, deletes and exports stored documents for the model. Work on
 * the vault, the reader and the disk runs in background jobs; their continuations report errors
 * through setError and finish the future the caller holds. Rereading and exporting both start by
 * loading the PDF through file(). Update and delete write to the vault first, then reload the
 * list, and only then sync.
 */
#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "app/model/ModelWork_p.h"
#include "app/platform/Dialogs.h"
#include "kit/extraction/FormReader.h"
#include "kit/extraction/PayslipExtractor.h"
#include "kit/network/ServerError.h"
#include "kit/reader/Reader.h"
#include "kit/storage/PrivateFile.h"
#include "kit/storage/Vault.h"

namespace kestrovalen {

namespace {

// The document's fields of the given reading, with every field the user typed
// kept over it.
QMap<QString, Field> mergedWithUserFields(QMap<QString, Field> read, const Document& document)
{
    // User fields are inserted last and so win: a key read as 10 but typed as 12 ends as 12. A
    // typed field the reading did not find is added.
    for (auto it = document.fields.cbegin(); it != document.fields.cend(); ++it) {
        if (it->source == FieldSource::user)
            read.insert(it.key(), *it);
    }
    return read;
}

// Verdicts that came with the file from its sender, not from reading it:
// reading again must not erase them.
const QStringList keptOnReread = {QStringLiteral("signature"), QStringLiteral("signatureKey"),
    QStringLiteral("signatureSigner"), QStringLiteral("counting")};

} // namespace

// Returns a copy, so changes to it reach neither the list nor the vault. No id and an id not in
// the list both give nullopt.
std::optional<Document> AppModel::document(const std::optional<QUuid>& id) const
{
    if (!id)
        return std::nullopt;
    for (const Document& document : m_documents) {
        if (document.id == *id)
            return document;
    }
    return std::nullopt;
}

// The job holds its own reference to the vault, which keeps it alive should m_vault change
// meanwhile. With no vault the future carries a notFound error, so callers must expect result() to
// throw.
QFuture<QByteArray> AppModel::file(const Document& document)
{
    std::shared_ptr<Vault> vault = m_vault;
    if (!vault) {
        Answer<QByteArray> answer;
        answer.fail(std::make_exception_ptr(ServerError(ServerError::Case::notFound)));
        return answer.future();
    }
    const QUuid id = document.id;
    return QtConcurrent::run([vault, id] { return vault->file(id); });
}

// Finishes with true once the list is reloaded; the sync it then starts is not waited for. No
// vault gives false without an error message, a failed write gives false with one.
QFuture<bool> AppModel::update(const Document& document)
{
    std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture(false);
    Answer<bool> answer;
    inBackground(this, [vault, document] { vault->update(document); }, [this, answer](std::exception_ptr error) {
        if (error) {
            setError(userMessage(error));
            answer.finish(false);
            return;
        }
        whenDone(reload(), this, [this, answer] {
            answer.finish(true);
            (void)sync();
        });
    });
    return answer.future();
}

// Yields a reread copy and stores nothing itself; nullopt means loading or reading failed and the
// error is already set.
QFuture<std::optional<Document>> AppModel::reread(const Document& document)
{
    Answer<std::optional<Document>> answer;
    std::shared_ptr<Vault> vault = m_vault;
    continueLater(file(document), this, [this, vault, document, answer](QFuture<QByteArray> loaded) {
        QByteArray pdf;
        try {
            pdf = loaded.result();
        } catch (...) {
            setError(userMessage(std::current_exception()));
            answer.finish(std::nullopt);
            return;
        }
        // The limits are copied here, so the job works on its captures alone and never touches the
        // model from its thread.
        inBackground(this, [vault, document, pdf, limits = readerLimits(m_services.imports),
                                maxPages = m_services.imports.maxPages] {
            const QList<TextLine> lines
                = Reader::read(pdf, false, maxPages, 0, document.title, limits).reading.lines;
            Document copy = document;
            copy.text = joinedText(lines);
            QMap<QString, Field> kept;
            for (const QString& key : keptOnReread) {
                if (document.fields.contains(key))
                    kept.insert(key, document.fields.value(key));
            }
            std::optional<FormReading> form;
            if (document.kind != DocumentKind::payslip)
                form = FormReader::read(lines);
            // A payslip never reaches the form reader; any other kind falls back to the payslip
            // extractor when no form is recognised.
            if (form) {
                copy.fields = mergedWithUserFields(form->fields, document);
                if (!copy.date)
                    copy.date = form->date;
                if (!copy.issuer)
                    copy.issuer = form->issuer;
            } else {
                // Learned labels are filed by employer, so a first pass without them finds the
                // employer and a second one extracts with them. An issuer the document already has
                // takes precedence for this lookup.
                const std::optional<QString> found = PayslipExtractor().extract(lines).employer;
                const std::optional<QString> employer = document.issuer ? document.issuer : found;
                PayslipExtractor::Learned learned;
                if (vault) {
                    for (const auto& [field, labels] : vault->learned(employer))
                        learned.insert(field, labels);
                }
                const PayslipExtractor::Result result = PayslipExtractor(learned).extract(lines);
                copy.fields = mergedWithUserFields(result.fields(), document);
                if (!copy.date)
                    copy.date = result.period;
                // An issuer containing an asterisk counts as replaceable, but it stays if the
                // second pass finds no employer.
                if (!document.issuer || document.issuer->contains(QLatin1Char('*')))
                    copy.issuer = result.employer ? result.employer : document.issuer;
            }
            // Kept verdicts only fill gaps: a key the new reading or the user supplied is not
            // overwritten.
            for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
                if (!copy.fields.contains(it.key()))
                    copy.fields.insert(it.key(), *it);
            }
            return copy;
        },
            [this, answer](Outcome<Document> read) {
                if (read.error) {
                    setError(userMessage(read.error));
                    answer.finish(std::nullopt);
                    return;
                }
                answer.finish(std::optional<Document>(std::move(*read.value)));
            });
    });
    return answer.future();
}

// The future also finishes after a failed removal, so its end does not prove the document is gone.
// On success it waits for the reload and the sync.
QFuture<void> AppModel::deleteDocument(const Document& document)
{
    std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture();
    Answer<void> answer;
    const QUuid id = document.id;
    inBackground(this, [vault, id] { vault->remove(id); }, [this, answer](std::exception_ptr error) {
        if (error) {
            setError(userMessage(error));
            answer.finish();
            return;
        }
        whenDone(reload(), this, [this, answer] {
            rescheduleReminders();
            whenDone(sync(), this, [answer] { answer.finish(); });
        });
    });
    return answer.future();
}

QString AppModel::exportFileName(const Document& document)
{
    return modelwork::safeComponent(document.title, document.kind.singular(), QStringLiteral(".pdf"));
}

// Finishes alike after success, failure and a cancelled dialog; only setError tells a failure
// apart.
QFuture<void> AppModel::exportDocument(const Document& document)
{
    Answer<void> answer;
    continueLater(file(document), this, [this, document, answer](QFuture<QByteArray> loaded) {
        QByteArray data;
        try {
            data = loaded.result();
        } catch (...) {
            setError(userMessage(std::current_exception()));
            answer.finish();
            return;
        }
        // Asked only once the bytes are loaded, so an unreadable document opens no dialog. Without
        // a dialog service the export ends as if cancelled.
        const std::optional<QString> path = m_services.dialogs
            ? m_services.dialogs->saveFile(QStringLiteral("Exportieren"), exportFileName(document),
                  QStringLiteral("PDF (*.pdf)"), QString())
            : std::nullopt;
        if (!path) {
            answer.finish();
            return;
        }
        inBackground(this, [path = *path, data] { PrivateFile::write(path, data); },
            [this, answer](std::exception_ptr error) {
                if (error)
                    setError(userMessage(error));
                answer.finish();
            });
    });
    return answer.future();
}

} // namespace kestrovalen
