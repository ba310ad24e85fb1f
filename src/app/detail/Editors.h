#pragma once

#include "app/detail/Badges.h"
#include "kit/model/DocumentForm.h"
#include "kit/model/Document.h"
#include "kit/model/PayslipField.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QTextEdit>
#include <QMap>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace kestrovalen {

class Card;

// A line edit that asks for a commit on Return and whenever it loses the
// focus, also when nothing was typed.
class CommitLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CommitLineEdit(QWidget* parent = nullptr);
    // What a screen reader says after the field's name: where its value came
    // from (`source`), or while it is empty "leer" and a placeholder that
    // says more than the "–" shown, which a reader does not speak.
    void setSourceDescription(const QString& source);
    [[nodiscard]] static QString description(const QString& text, const QString& placeholder, const QString& source);

Q_SIGNALS:
    void commitRequested();

protected:
    void focusOutEvent(QFocusEvent* event) override;

private:
    void describe();
    std::optional<QString> m_source;
};

// A document's title as a field without a frame that wraps and grows to as
// many lines as the title needs, and shows smaller where a word of it would
// not fit the column. A title is one line of text: Return adds no line break
// and pasted breaks become spaces.
class TitleField : public QTextEdit {
    Q_OBJECT
public:
    explicit TitleField(QWidget* parent = nullptr);

    [[nodiscard]] QString text() const { return toPlainText(); }
    // Shows `text` without reporting an edit.
    void setText(const QString& text);

Q_SIGNALS:
    void textEdited(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fitFont();
    void fitHeight();
    bool m_quiet = false;
};

// The callout size of the inspector's grids and amount rows: a little
// smaller than body text (12 to 13), so a narrow column fits its values.
[[nodiscard]] QFont calloutFont(QFont font);

// The source mark in front of a value: sparkle, brain or pencil.
struct SourceMark {
    QString symbol;
    QColor color;
    QString tooltip;
};
[[nodiscard]] std::optional<SourceMark> sourceMark(const std::optional<FieldSource>& source);

// The title of an amount row with its source mark in front: one line that
// ends in "…" when the row is narrow (the whole title is then its tooltip
// beside the mark's). Clickable only where a row can be picked.
class RowTitle : public QAbstractButton {
    Q_OBJECT
public:
    explicit RowTitle(const QString& text, QWidget* parent = nullptr);
    void setMark(const QIcon& icon, const QString& tooltip);
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;
    [[nodiscard]] QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refreshTooltip();
    QString m_markTooltip;
};

// One payslip amount: its source mark and title, and an entry in euros.
class MoneyRow : public QWidget {
    Q_OBJECT
public:
    using Read = std::function<std::optional<qint64>()>;
    using Write = std::function<void(std::optional<qint64>)>;

    MoneyRow(PayslipField field, Read read, Write write, QWidget* parent = nullptr);

    // Follows the stored amount unless the entry is being edited.
    void refresh(const std::optional<FieldSource>& source);
    void setHighlighted(bool highlighted);
    void setOnSelect(std::function<void()> onSelect);
    void commit();

    [[nodiscard]] QLineEdit* entry() const { return m_entry; }
    [[nodiscard]] PayslipField field() const { return m_field; }
    [[nodiscard]] bool hasMark() const { return m_hasMark; }

    // "1.234,56" without the sign; empty for none.
    [[nodiscard]] static QString displayText(std::optional<qint64> cents);
    // Blanks and tabs trimmed; empty or unreadable text gives none.
    [[nodiscard]] static std::optional<qint64> parseEntry(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    PayslipField m_field;
    Read m_read;
    Write m_write;
    std::function<void()> m_onSelect;
    RowTitle* m_title;
    CommitLineEdit* m_entry;
    bool m_highlighted = false;
    bool m_hasMark = false;
};

// The eleven payslip amounts in their four groups under "Zahlen" with the
// consistency badge. Writes whole field tables through `write`.
class PayslipFieldsEditor : public QWidget {
    Q_OBJECT
public:
    using Write = std::function<void(QMap<QString, Field>)>;

    explicit PayslipFieldsEditor(Write write, QWidget* parent = nullptr);

    void setFields(const QMap<QString, Field>& fields);
    void setHighlighted(std::optional<PayslipField> field);
    void setOnSelect(std::function<void(PayslipField)> onSelect);
    [[nodiscard]] MoneyRow* row(PayslipField field) const;

    // The amount stored as money under the field's key.
    [[nodiscard]] static std::optional<qint64> read(const QMap<QString, Field>& fields, PayslipField field);
    // Stores the amount as the user's (every time), or removes the key.
    [[nodiscard]] static QMap<QString, Field> written(QMap<QString, Field> fields, PayslipField field,
                                                      std::optional<qint64> cents);

private:
    Write m_write;
    QMap<QString, Field> m_fields;
    ConsistencyBadge* m_badge;
    QList<MoneyRow*> m_rows;
};

// The entry of one form value, in a fixed German text form.
class FormValueField : public CommitLineEdit {
    Q_OBJECT
public:
    using Read = std::function<std::optional<FieldValue>()>;
    using Write = std::function<void(std::optional<FieldValue>)>;

    FormValueField(FormField field, Read read, Write write, QWidget* parent = nullptr);
    void refresh();
    void commit();

    [[nodiscard]] static QString format(const std::optional<FieldValue>& value);
    [[nodiscard]] static std::optional<FieldValue> parse(FormField::ValueType type, const QString& trimmed);
    // What a commit writes for `text` given the current value: none when it
    // writes nothing, else the value to write (none inside removes it).
    [[nodiscard]] static std::optional<std::optional<FieldValue>> decide(FormField::ValueType type, const QString& text,
                                                                         const std::optional<FieldValue>& current);

private:
    FormField m_field;
    Read m_read;
    Write m_write;
};

// The values read from a recognised form, each with its source mark.
class FormFieldsEditor : public QWidget {
    Q_OBJECT
public:
    using Write = std::function<void(Document)>;

    FormFieldsEditor(DocumentForm form, Write write, QWidget* parent = nullptr);
    void setDocument(const Document& document);
    [[nodiscard]] DocumentForm form() const { return m_form; }
    [[nodiscard]] FormValueField* entry(const QString& key) const;

    // The form's rows: every field but "amendment".
    [[nodiscard]] static QList<FormField> rows(DocumentForm form);
    // The document with the user's value under `key`, or without the key.
    [[nodiscard]] static Document written(Document document, const QString& key, const std::optional<FieldValue>& value);

private:
    DocumentForm m_form;
    Write m_write;
    Document m_document;
    struct Row {
        FormField field;
        QLabel* mark;
        FormValueField* entry;
    };
    QList<Row> m_rows;
};

} // namespace kestrovalen
