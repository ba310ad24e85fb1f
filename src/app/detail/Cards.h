#pragma once

#include "app/look/OpenDocument.h"
#include "kit/model/Document.h"
#include "kit/model/SalaryCheck.h"
#include "kit/model/TaxReconciliation.h"

#include <QColor>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace kestrovalen {

class AppModel;
class Card;

// A link-styled button that opens another document: "Title · hinzugefügt 3. Mai 2024".
class OpenLink : public QWidget {
    Q_OBJECT
public:
    OpenLink(const Document& document, OpenDocument open, QWidget* parent = nullptr);
    [[nodiscard]] static QString text(const Document& document);
};

// Explains a corrected or separately counted payslip, links the others of
// its month, and lets the user count it beside them.
class CorrectionNote : public QWidget {
    Q_OBJECT
public:
    using Write = std::function<void(Document)>;
    CorrectionNote(AppModel* model, OpenDocument open, Write write, QWidget* parent = nullptr);
    void setDocument(const Document& document);

    struct Block {
        QString label;
        QString symbol;
        QString text;
        QList<Document> links;
        friend bool operator==(const Block&, const Block&) = default;
    };
    // None when the note is not shown at all.
    [[nodiscard]] static std::optional<Block> block(const Document& document, const QList<Document>& stored);
    // "März 2024", or "diesen Monat" without a date.
    [[nodiscard]] static QString month(const Document& document);
    // The document with or without the "counting" mark.
    [[nodiscard]] static Document counted(Document document, bool separately);

    [[nodiscard]] QCheckBox* toggle() const { return m_toggle; }

private:
    void rebuild();

    AppModel* m_model;
    OpenDocument m_open;
    Write m_write;
    Document m_document;
    std::optional<Block> m_block;
    Card* m_card;
    QLabel* m_icon;
    QLabel* m_label;
    QLabel* m_text;
    QWidget* m_links;
    QCheckBox* m_toggle;
};

// A wage-tax certificate against the sums of its year's payslips.
class ReconciliationCard : public QWidget {
    Q_OBJECT
public:
    explicit ReconciliationCard(QWidget* parent = nullptr);
    void setReconciliation(const std::optional<TaxReconciliation>& reconciliation);

    [[nodiscard]] static QString monthName(int month);
    struct Verdict {
        QString text;
        QString symbol;
        QColor color;
    };
    [[nodiscard]] static Verdict verdict(const TaxReconciliation& r);
    [[nodiscard]] static QString comparison(const TaxReconciliation& r);
    // The footnote and whether it is the amber calendar one.
    [[nodiscard]] static std::optional<std::pair<QString, bool>> footnote(const TaxReconciliation& r);

    // Whether the rows are laid out with each title on a line of its own.
    [[nodiscard]] bool stacked() const { return m_stacked; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void build();
    // The width one line per row takes: title, both amounts and the mark.
    [[nodiscard]] int oneLineWidth() const;

    std::optional<TaxReconciliation> m_shown;
    QVBoxLayout* m_outer;
    QWidget* m_content = nullptr;
    bool m_stacked = false;
};

// The agreed salary over a contract and its amendments against the
// latest payslip.
class ContractCard : public QWidget {
    Q_OBJECT
public:
    ContractCard(OpenDocument open, QWidget* parent = nullptr);
    void setCheck(const std::optional<SalaryCheck>& check);

    // "+5,0 %" for a raise, "-3,2 %" for a cut.
    [[nodiscard]] static QString change(qint64 previous, qint64 current);
    [[nodiscard]] static QString stepDate(const QDateTime& date);
    // The comparison line, and whether it warns.
    [[nodiscard]] static std::pair<QString, bool> comparison(const SalaryCheck& check);
    [[nodiscard]] static bool hasComparison(const SalaryCheck& check);

private:
    OpenDocument m_open;
    std::optional<SalaryCheck> m_shown;
    QVBoxLayout* m_outer;
    QWidget* m_content = nullptr;
};

// The pension entitlement across all dated pension statements.
class PensionCard : public QWidget {
    Q_OBJECT
public:
    PensionCard(OpenDocument open, QWidget* parent = nullptr);
    void setDocuments(const QList<Document>& documents);

    // Dated pension statements, earliest first; the card needs two.
    [[nodiscard]] static QList<Document> statements(const QList<Document>& documents);
    // The amount with the euro sign, or "–".
    [[nodiscard]] static QString amount(const Document& statement, const QString& key);

private:
    OpenDocument m_open;
    QList<Document> m_shown;
    bool m_built = false;
    QVBoxLayout* m_outer;
    QWidget* m_content = nullptr;
};

// The tags of a document with a remove button each and an entry to add one.
class TagEditor : public QWidget {
    Q_OBJECT
public:
    using Write = std::function<void(QStringList)>;
    explicit TagEditor(Write write, QWidget* parent = nullptr);
    void setTags(const QStringList& tags);
    [[nodiscard]] QLineEdit* entry() const { return m_entry; }

    // The tags after submitting `entry`: trimmed, added when new and not empty.
    [[nodiscard]] static QStringList added(const QStringList& tags, const QString& entry);

private:
    void submit();

    Write m_write;
    QStringList m_tags;
    bool m_built = false;
    QWidget* m_chips;
    QLineEdit* m_entry;
};

} // namespace kestrovalen
