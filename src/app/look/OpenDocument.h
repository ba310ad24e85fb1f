#pragma once

#include <QUuid>

#include <functional>

namespace kestrovalen {

// How a view inside the main window opens a document: the window pushes its
// detail view. Views never navigate themselves.
using OpenDocument = std::function<void(const QUuid& id)>;

} // namespace kestrovalen
