/*
 * Doubles ampersands so that Qt shows them literally, and resolves that notation back into visible
 * text.
 */
#include "app/look/ButtonText.h"

namespace kestrovalen {

QString buttonText(const QString& text)
{
    return QString(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString shownButtonText(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            // Skips the second ampersand of a pair, so "&&&" yields one "&".
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&'))
                shown.append(text[++i]);
            continue;
        }
        shown.append(text[i]);
    }
    return shown;
}

} // namespace kestrovalen
