#pragma once

#include "app/model/ModelTypes.h"
#include "kit/model/PayslipField.h"

#include <QDate>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;

namespace kestrovalen {

class PayslipFieldsEditor;
class TagEditor;

// The right pane of the review sheet: kind, title, date, issuer, a payslip's
// amounts and the tags of the draft. Calls the model for nothing: each edit
// goes to `write` as the whole edited draft, each choice of a payslip field
// to `choose`; the owner hands the new state back through `setState`.
class DocumentInspectorForReview : public QWidget {
    Q_OBJECT
public:
    using Write = std::function<void(ImportDraft)>;
    using Choose = std::function<void(std::optional<PayslipField>)>;

    DocumentInspectorForReview(QDate today, Write write, Choose choose, QWidget* parent = nullptr);

    void setState(const ImportDraft& draft, std::optional<PayslipField> activeField);

    // "Monat"/"Arbeitgeber" for a payslip, "Datum"/"Absender" otherwise.
    [[nodiscard]] static QString dateLabel(DocumentKind kind);
    [[nodiscard]] static QString issuerLabel(DocumentKind kind);
    // An empty text means no issuer; anything else is kept as typed.
    [[nodiscard]] static std::optional<QString> issuer(const QString& text);
    // The picked day at noon in Berlin.
    [[nodiscard]] static std::optional<QDateTime> dayDate(const QDate& day);

private:
    QDate m_today;
    Write m_write;
    Choose m_choose;
    ImportDraft m_draft;
    std::optional<PayslipField> m_active;

    QComboBox* m_kind;
    QLineEdit* m_title;
    QLabel* m_dateLabel;
    QDateEdit* m_date;
    QLabel* m_issuerLabel;
    QLineEdit* m_issuer;
    PayslipFieldsEditor* m_amounts;
    TagEditor* m_tags;
};

} // namespace kestrovalen
