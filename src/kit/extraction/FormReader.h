#pragma once

#include "kit/extraction/DocumentForm.h"

#include <QStringView>

#include <optional>

namespace kestrovalen {

// Recognises the standard German forms in recognised text and reads their
// values.
namespace FormReader {

// Which form the text is, if any. Wage-tax certificates and pension
// statements are told before the payslip check, so their payslip-like
// wording does not hide them; a payslip that mentions a contract, an
// identity card or a policy gets no form.
[[nodiscard]] std::optional<DocumentForm> detect(QStringView text);

} // namespace FormReader

} // namespace kestrovalen
