/*
 * Defines the scanner log category; debug messages are off by default.
 */
#include "app/scan/ScannerLog.h"

namespace kestrovalen {

Q_LOGGING_CATEGORY(scannerLog, "kestrovalen.scanner", QtInfoMsg)

} // namespace kestrovalen
