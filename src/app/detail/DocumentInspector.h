#pragma once

#include "app/look/OpenDocument.h"
#include "kit/model/Document.h"

#include <QWidget>

#include <functional>

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QToolButton;
class QVBoxLayout;

namespace kestrovalen {

class AppModel;
class ContractCard;
class CorrectionNote;
class FormFieldsEditor;
class KindChip;
class PayslipFieldsEditor;
class PensionCard;
class ReconciliationCard;
class SignatureBadge;
class TitleField;
class TagEditor;

// The editable description of one document. Every control writes the whole
// document through `write`; setDocument() brings every control up to date
// in place, so typing never loses the focus.
class DocumentInspector : public QWidget {
    Q_OBJECT
public:
    using Write = std::function<void(Document)>;
    DocumentInspector(AppModel* model, OpenDocument open, Write write, QWidget* parent = nullptr);

    void setDocument(const Document& document);
    [[nodiscard]] const Document& document() const { return m_document; }

    enum class Block { none, payslip, form };
    [[nodiscard]] static Block kindBlock(const Document& document);
    [[nodiscard]] static QString dateLabel(DocumentKind kind);
    [[nodiscard]] static QString issuerLabel(DocumentKind kind);
    // "3 Seiten · 245 KB".
    [[nodiscard]] static QString fileLine(const Document& document);
    // The issuer as typed; empty text means none.
    [[nodiscard]] static Document withIssuer(Document document, const QString& text);
    // The picked day, keeping the time of day the document had.
    [[nodiscard]] static Document withDay(Document document, const QDate& day);

    [[nodiscard]] TitleField* titleField() const { return m_title; }
    [[nodiscard]] PayslipFieldsEditor* payslipEditor() const { return m_payslip; }
    [[nodiscard]] FormFieldsEditor* formEditor() const { return m_form; }

private:
    void edit(const std::function<void(Document&)>& change);
    void rebuildBlock();
    void refreshCards();

    AppModel* m_model;
    OpenDocument m_open;
    Write m_write;
    Document m_document;
    bool m_hasDocument = false;

    KindChip* m_chip;
    TitleField* m_title;
    QComboBox* m_kind;
    QLabel* m_dateLabel;
    QDateEdit* m_date;
    QLabel* m_issuerLabel;
    QLineEdit* m_issuer;
    QLabel* m_file;

    QVBoxLayout* m_blockLayout;
    QWidget* m_block = nullptr;
    std::pair<Block, int> m_blockKey {Block::none, -1};
    SignatureBadge* m_signature = nullptr;
    CorrectionNote* m_correction = nullptr;
    PayslipFieldsEditor* m_payslip = nullptr;
    ReconciliationCard* m_reconciliation = nullptr;
    ContractCard* m_contract = nullptr;
    PensionCard* m_pension = nullptr;
    FormFieldsEditor* m_form = nullptr;

    TagEditor* m_tags;
    QPlainTextEdit* m_notes;
    QWidget* m_textGroup;
    QToolButton* m_textToggle;
    QLabel* m_text;
};

} // namespace kestrovalen
