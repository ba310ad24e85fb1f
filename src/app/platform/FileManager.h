#pragma once

#include <QString>

namespace kestrovalen {

// Shows a local file selected in the user's file manager (the freedesktop
// FileManager1 service); where none answers, opens the folder that holds it.
// Returns at once; the reveal happens when the bus answers.
void revealInFileManager(const QString& path);

} // namespace kestrovalen
