#include "kit/model/TextOrder_p.h"

#include <QList>

#include <algorithm>

namespace kestrovalen {

int compareCodePoints(QStringView a, QStringView b)
{
    const QList<uint> left = a.toString().normalized(QString::NormalizationForm_C).toUcs4();
    const QList<uint> right = b.toString().normalized(QString::NormalizationForm_C).toUcs4();
    if (left == right)
        return 0;
    return std::lexicographical_compare(left.cbegin(), left.cend(), right.cbegin(), right.cend()) ? -1 : 1;
}

} // namespace kestrovalen
