#pragma once

#include "kit/extraction/TextLine.h"

#include <QByteArray>
#include <QList>

namespace kestrovalen::detail {

// A PDF's lines as TextRecognizer::lines() reads them, all on the calling
// thread: for a process that can start no thread of its own, as a reader
// template that made a process namespace for its readers cannot.
QList<TextLine> linesOnThisThread(const QByteArray& pdf);

// The pool's workers that recognise a document's pages at once.
[[nodiscard]] int recognitionWorkers();

} // namespace kestrovalen::detail
