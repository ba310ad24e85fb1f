#pragma once

#include "kit/core/FixedRegex.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace kestrovalen {

namespace FormReader {

// The text of a form as rows, with the operations every form's reading uses.
// Expressions are fixed ones, written for normalised text (lower case,
// without umlauts), and searched case-sensitively.
class Text {
public:
    explicit Text(QStringList rows);

    const QStringList& rows() const { return m_rows; }
    const QStringList& normalized() const { return m_normalized; }
    const QString& joined() const { return m_joined; }

    // German number words for counts written out.
    static std::optional<qint64> numberWord(QStringView word);

    // The right-most amount after the label in the first row that names it,
    // with that normalised row.
    [[nodiscard]] std::optional<std::pair<qint64, QString>> amountInRow(const FixedRegex& label) const;
    // The row after the first row that matches, as written, when it is mostly letters.
    [[nodiscard]] std::optional<QString> after(const FixedRegex& expression) const;
    // The count written just before the first match.
    [[nodiscard]] std::optional<qint64> countBefore(const FixedRegex& expression) const;
    // The count of the first match of an expression built by countPattern.
    [[nodiscard]] std::optional<qint64> countAfter(const FixedRegex& counted) const;
    // The expression, a count and the unit, joined.
    [[nodiscard]] static QString countPattern(QStringView expression, QStringView unit);
    // The first amount or date within `window` characters after the first match.
    [[nodiscard]] std::optional<qint64> moneyAfter(const FixedRegex& expression, qsizetype window) const;
    [[nodiscard]] std::optional<QDateTime> dateAfter(const FixedRegex& expression, qsizetype window) const;
    // The number in a group of the first match, a decimal comma allowed.
    [[nodiscard]] std::optional<double> decimal(const FixedRegex& expression, int group) const;
    // The notice period: count, unit and the end-of-period phrase, normalised.
    [[nodiscard]] std::optional<QString> notice() const;
    // The contract party named after "zwischen", as written.
    [[nodiscard]] static std::optional<QString> party(QString text);

private:
    [[nodiscard]] QString window(const FixedRegex& expression, qsizetype length, bool* found) const;

    QStringList m_rows;
    QStringList m_normalized;
    QString m_joined;
};

} // namespace FormReader

} // namespace kestrovalen
