#pragma once

#include <QString>

namespace kestrovalen {

// The application's name, maker and version as the desktop, the settings
// and the updater see them. The version is the build's own.
namespace AppIdentity {

void apply();
[[nodiscard]] QString version();

} // namespace AppIdentity

} // namespace kestrovalen
