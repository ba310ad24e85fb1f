// The vault's learned payslip labels: per employer and field, the labels the
// user pointed at during import review, most recent first.
#include "kit/core/TextFolding.h"
#include "kit/storage/Vault.h"

namespace kestrovalen {

std::map<PayslipField, QStringList> Vault::learned(const std::optional<QString>& employer) const
{
    std::map<PayslipField, QStringList> result;
    if (!employer)
        return result;
    Lock lock(m_mutex);
    const auto found = m_state.learned.find(normalizedLabel(*employer));
    if (found == m_state.learned.end())
        return result;
    for (const auto& [name, labels] : found->second) {
        // Names of fields this version does not know stay stored.
        if (const auto field = PayslipField::fromRawValue(name))
            result.insert_or_assign(*field, labels);
    }
    return result;
}

void Vault::learn(const std::optional<QString>& employer, PayslipField field, const QString& label)
{
    if (!employer)
        return;
    const QString key = normalizedLabel(*employer);
    if (key.isEmpty())
        return;
    Lock lock(m_mutex);
    // A label is a hint, not a record: when the save fails it stays learned
    // and the next save of any operation writes it.
    QStringList& labels = m_state.learned[key][field.rawValue()];
    labels.removeAll(label);
    labels.prepend(label);
    if (labels.size() > maximumLabels)
        labels.resize(maximumLabels);
    save();
}

} // namespace kestrovalen
