#pragma once

#include <QLoggingCategory>

namespace kestrovalen {

// Scanner sessions, devices and the probe; English messages, no secrets.
Q_DECLARE_LOGGING_CATEGORY(scannerLog)

} // namespace kestrovalen
