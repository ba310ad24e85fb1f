#include "app/look/ButtonText.h"

namespace kestrovalen {

QString buttonText(const QString& text)
{
    return QString(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

} // namespace kestrovalen
