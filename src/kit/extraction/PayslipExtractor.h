#pragma once

#include "kit/extraction/TextLine.h"
#include "kit/model/Field.h"
#include "kit/model/PayslipField.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrovalen {

// Reads the eleven amounts of a payslip from its recognised lines: labels
// found by the fields' patterns or by labels the user taught for the employer,
// amounts beside or below them, scored, then reconciled across fields.
class PayslipExtractor {
public:
    // One amount found for a field, and how it was found.
    struct Candidate {
        qint64 cents = 0;
        QString label;
        TextLine line;
        double score = 0;
        bool learned = false;
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };

    struct Result {
        QMap<PayslipField, Candidate> values;
        // Every field has an entry, best score first; it may be empty.
        QMap<PayslipField, QList<Candidate>> alternatives;
        std::optional<QDateTime> period;
        std::optional<QString> employer;

        // The document fields, keyed by the fields' raw values.
        [[nodiscard]] QMap<QString, Field> fields() const;
        [[nodiscard]] QMap<PayslipField, qint64> summaryValues() const;
        // Gross − deductions − net, when gross, net and some deduction are there.
        [[nodiscard]] std::optional<qint64> discrepancy() const;
        [[nodiscard]] bool isConsistent() const;
    };

    // Labels learned for the employer, newest first.
    using Learned = QMap<PayslipField, QStringList>;

    explicit PayslipExtractor(Learned learned = {});
    const Learned& learned() const { return m_learned; }

    [[nodiscard]] Result extract(const QList<TextLine>& lines) const;

    // The lines as visual rows: top to bottom, page by page, each row left to right.
    [[nodiscard]] static QList<QList<TextLine>> rows(const QList<TextLine>& lines);

    // The issuing company guessed from the letterhead.
    [[nodiscard]] static std::optional<QString> employer(const QList<TextLine>& lines);
    // The company part of a letterhead line.
    [[nodiscard]] static QString senderName(QStringView text);

    // The label of the amount the user picked on `line`: up to four
    // normalised words left of it in its row; nothing when none is left.
    [[nodiscard]] static std::optional<QString> label(const TextLine& line, const QList<TextLine>& lines);

private:
    Learned m_learned;
};

} // namespace kestrovalen
