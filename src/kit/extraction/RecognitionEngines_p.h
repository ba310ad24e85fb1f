#pragma once

#include "kit/extraction/TextLine.h"

#include <QImage>
#include <QList>

namespace kestrovalen::detail {

// A line as the engine reports it: its reading, its box and its baseline in
// pixels of the recognised image (origin top left).
struct EngineLine {
    QString reading;
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    double baselineSlope = 0; // dy/dx, y downwards
};

// Runs one recognition on an engine taken from the shared pool (one engine
// per thread at a time) and gives the lines in the engine's reading order.
// `image` is 8-bit grey. Throws RecognitionEngineError.
[[nodiscard]] QList<EngineLine> recognizeLines(const QImage& grey, int dpi);

} // namespace kestrovalen::detail
