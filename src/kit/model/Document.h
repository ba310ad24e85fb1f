#pragma once

#include "kit/crypto/FileKey.h"
#include "kit/model/DocumentForm.h"
#include "kit/model/DocumentKind.h"
#include "kit/model/Field.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace kestrovalen {

// The one record the archive keeps per document. Its JSON form is that of
// DocumentCoder; members are in the record's order.
struct Document {
    QUuid id;
    DocumentKind kind;
    QString title;
    // The document's own date; for a payslip, its month.
    std::optional<QDateTime> date;
    std::optional<QString> issuer;
    QStringList tags;
    QString notes;
    QMap<QString, Field> fields;
    // The recognised text.
    QString text;
    qint64 pageCount = 0;
    QString fileType;
    // Bytes of the plain file.
    qint64 fileSize = 0;
    FileKey fileKey;
    // Lower-case hexadecimal SHA-256 of the plain file, set by the vault.
    std::optional<QString> contentHash;
    QDateTime createdAt;
    QDateTime modifiedAt;

    // The field holding the form's raw value.
    static inline const QString formKey = QStringLiteral("form");

    // The value of a field when it holds that case; absent otherwise.
    [[nodiscard]] std::optional<qint64> money(const QString& key) const;
    [[nodiscard]] std::optional<QDateTime> dateField(const QString& key) const;
    [[nodiscard]] std::optional<double> number(const QString& key) const;

    // The form named by the text field "form"; absent for a missing field,
    // another value case or a text that is no form's raw value.
    [[nodiscard]] std::optional<DocumentForm> form() const;

    // Marked by the user to count beside the month's other payslips: the
    // text "separate" under "counting".
    [[nodiscard]] bool countsSeparately() const;
    // The recognised text reads like a correction or recalculation.
    [[nodiscard]] bool isCorrection() const;

    // Whether every whitespace-separated term of the search text occurs in
    // title, issuer, kind, tags, notes or recognised text, ignoring case and
    // diacritics. A blank search matches.
    [[nodiscard]] bool matches(QStringView search) const;
    // The same test with terms already folded by searchTerms(), so a search
    // over many documents folds its terms once.
    [[nodiscard]] bool matchesTerms(const QStringList& foldedTerms) const;
    [[nodiscard]] static QStringList searchTerms(QStringView search);
    // The text a search looks through, folded; what matchesTerms() tests.
    [[nodiscard]] QString foldedSearchText() const;

    friend bool operator==(const Document&, const Document&) = default;
};

} // namespace kestrovalen
