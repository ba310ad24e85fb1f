/*
 * Declares two widgets that receive their values through setters and are built with a callback for
 * handing values back. Neither names the model, so whoever creates them decides where an edit
 * goes.
 */
#pragma once

// Stand-ins for the detail view's payslip and tag editors until they land;
// same surface, least look.

#include "kit/model/Field.h"
#include "kit/model/PayslipField.h"

#include <QList>
#include <QMap>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QPushButton;
class QHBoxLayout;

namespace kestrovalen::standin {

class PayslipFieldsEditor : public QWidget {
    Q_OBJECT
public:
    using Write = std::function<void(QMap<QString, Field>)>;
    // The callback takes a whole map of fields, not one changed field, so a receiver can replace
    // what it holds.
    explicit PayslipFieldsEditor(Write write, QWidget* parent = nullptr);
    void setFields(const QMap<QString, Field>& fields);
    void setHighlighted(std::optional<PayslipField> field);
    void setOnSelect(std::function<void(PayslipField)> onSelect);

private:
    Write m_write;
    std::function<void(PayslipField)> m_onSelect;
    QMap<QString, Field> m_fields;
    QList<QPushButton*> m_titles;
    QList<QLineEdit*> m_entries;
};

class TagEditor : public QWidget {
    Q_OBJECT
public:
    using Write = std::function<void(QStringList)>;
    // As above, the whole list of tags goes through the callback.
    explicit TagEditor(Write write, QWidget* parent = nullptr);
    void setTags(const QStringList& tags);

private:
    Write m_write;
    QStringList m_tags;
    QHBoxLayout* m_chips;
    QLineEdit* m_entry;
};

} // namespace kestrovalen::standin
