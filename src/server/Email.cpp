#include "server/Email.h"

#include <QString>

namespace kestrovalen::server {

std::string canonicalEmail(std::string_view email)
{
    return QString::fromUtf8(email.data(), qsizetype(email.size()))
        .normalized(QString::NormalizationForm_C)
        .toLower()
        .toStdString();
}

} // namespace kestrovalen::server
