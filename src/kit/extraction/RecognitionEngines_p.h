#pragma once

#include "kit/extraction/TextLine.h"

#include <QImage>
#include <QList>

namespace kestrovalen {
class ReadingBudget;
}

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

// One recognised word and its box in pixels (origin top left).
struct EngineWord {
    QString reading;
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// Word gaps wider than this many times the line's median word height part
// table cells: the reading rules place each amount by its own box, so cells
// that the engine strung into one line become lines of their own.
inline constexpr double wideGap = 1.5;

// The words of one engine line, left to right, as one line per run of words
// without a wide gap between them.
[[nodiscard]] QList<EngineLine> splitAtWideGaps(const QList<EngineWord>& words, double baselineSlope);

// Runs one recognition on an engine taken from the shared pool (one engine
// per thread at a time) and gives the lines in the engine's reading order,
// each split at wide gaps between its words.
// `image` is 8-bit grey. With a budget the engine stops between words once
// it is exhausted. Throws RecognitionEngineError, RecognizerError when the
// budget ended the recognition, or std::bad_alloc when memory ran out.
// Makes an engine for the shared pool ahead of any recognition, so that the
// first page does not wait for one; false when none could be made.
bool prepareEngine();

[[nodiscard]] QList<EngineLine> recognizeLines(const QImage& grey, int dpi, const ReadingBudget* budget = nullptr);

} // namespace kestrovalen::detail
