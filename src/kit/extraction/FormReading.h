#pragma once

#include "kit/model/DocumentForm.h"
#include "kit/model/Field.h"

#include <QDateTime>
#include <QMap>
#include <QString>

#include <optional>

namespace kestrovalen {

// What the form reader found in a document: its form, the values read
// (always with the "form" field), and the date, issuer and title it
// proposes.
struct FormReading {
    DocumentForm form;
    QMap<QString, Field> fields;
    std::optional<QDateTime> date;
    std::optional<QString> issuer;
    // Starts as the form's title.
    QString title;

    explicit FormReading(DocumentForm form)
        : form(form)
        , fields { { QStringLiteral("form"), Field { FieldValue::text(form.rawValue()), FieldSource::extracted, std::nullopt } } }
        , title(form.title())
    {
    }

    friend bool operator==(const FormReading&, const FormReading&) = default;
};

} // namespace kestrovalen
