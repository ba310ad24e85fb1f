#include "kit/extraction/RecognitionEngines_p.h"

#include "kit/extraction/AllocationWatch_p.h"
#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognitionEngineError.h"

#include <QThread>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <vector>

namespace kestrovalen::detail {

namespace {

using Engine = tesseract::TessBaseAPI;

// The pixels of the engine's images. The engine fails a recognition, or
// skips part of a page, where its image library could not allocate them;
// here such a failure is one of memory, handled as for any `new`.
void* pixels(size_t bytes)
{
    for (;;) {
        if (void* memory = std::malloc(bytes))
            return memory;
        const std::new_handler handler = std::get_new_handler();
        if (!handler)
            return nullptr;
        handler();
    }
}

std::unique_ptr<Engine> makeEngine()
{
    static std::once_flag allocator;
    std::call_once(allocator, [] { setPixMemoryManager(pixels, std::free); });
    auto engine = std::make_unique<Engine>();
    // Dictionaries off: readings are taken as seen, not corrected towards
    // words; the engine's diagnostics go nowhere.
    const std::vector<std::string> names{"load_system_dawg", "load_freq_dawg", "debug_file"};
    const std::vector<std::string> values{"0", "0", "/dev/null"};
    const AllocationWatch memory;
    if (engine->Init(nullptr, "deu+eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
        // Its data are there; the memory to load them was not.
        if (memory.failed())
            throw std::bad_alloc();
        throw RecognitionEngineError(RecognitionEngineError::Case::unavailable);
    }
    engine->SetPageSegMode(tesseract::PSM_AUTO);
    return engine;
}

class EnginePool {
public:
    static EnginePool& shared()
    {
        static EnginePool pool;
        return pool;
    }

    std::unique_ptr<Engine> acquire()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                auto engine = std::move(m_idle.back());
                m_idle.pop_back();
                return engine;
            }
        }
        return makeEngine();
    }

    void release(std::unique_ptr<Engine> engine)
    {
        engine->Clear();
        std::lock_guard lock(m_mutex);
        if (m_idle.size() < static_cast<size_t>(std::max(1, QThread::idealThreadCount())))
            m_idle.push_back(std::move(engine));
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Engine>> m_idle;
};

struct Lease {
    Lease()
        : engine(EnginePool::shared().acquire())
    {
    }
    ~Lease() { EnginePool::shared().release(std::move(engine)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    std::unique_ptr<Engine> engine;
};

QString takeText(char* text)
{
    const QString result = QString::fromUtf8(text).trimmed();
    delete[] text;
    return result;
}

} // namespace

bool prepareEngine()
{
    try {
        EnginePool::shared().release(makeEngine());
        return true;
    } catch (const RecognitionEngineError&) {
        return false;
    }
}

QList<EngineLine> recognizeLines(const QImage& grey, int dpi, const ReadingBudget* budget)
{
    if (grey.isNull() || grey.format() != QImage::Format_Grayscale8)
        throw RecognitionEngineError(RecognitionEngineError::Case::failed);
    Lease lease;
    Engine& engine = *lease.engine;
    // The engine tells of an allocation that failed only as a failed
    // recognition, and leaves errno as it likes: the memory ran out, as for
    // any other allocation.
    const AllocationWatch memory;
    errno = 0;
    engine.SetImage(grey.constBits(), grey.width(), grey.height(), 1, static_cast<int>(grey.bytesPerLine()));
    engine.SetSourceResolution(dpi);
    // The engine asks this between words.
    tesseract::ETEXT_DESC monitor;
    monitor.cancel_this = const_cast<ReadingBudget*>(budget);
    monitor.cancel = [](void* budget, int) { return budget && static_cast<const ReadingBudget*>(budget)->exhausted(); };
    const int status = engine.Recognize(budget ? &monitor : nullptr);
    const bool outOfMemory = errno == ENOMEM;
    if (budget)
        budget->check();
    if (status != 0 && (outOfMemory || memory.failed()))
        throw std::bad_alloc();
    if (status != 0)
        throw RecognitionEngineError(RecognitionEngineError::Case::failed);

    QList<EngineLine> lines;
    std::unique_ptr<tesseract::ResultIterator> it(engine.GetIterator());
    if (!it)
        return lines;
    QList<EngineWord> words;
    double slope = 0;
    do {
        if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
            lines += splitAtWideGaps(words, slope);
            words.clear();
            slope = 0;
            int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
            if (it->Baseline(tesseract::RIL_TEXTLINE, &x1, &y1, &x2, &y2) && x2 != x1)
                slope = double(y2 - y1) / double(x2 - x1);
        }
        if (it->Empty(tesseract::RIL_WORD))
            continue;
        EngineWord word;
        word.reading = takeText(it->GetUTF8Text(tesseract::RIL_WORD));
        if (!word.reading.isEmpty()
            && it->BoundingBox(tesseract::RIL_WORD, &word.left, &word.top, &word.right, &word.bottom))
            words.append(word);
    } while (it->Next(tesseract::RIL_WORD));
    lines += splitAtWideGaps(words, slope);
    return lines;
}

QList<EngineLine> splitAtWideGaps(const QList<EngineWord>& words, double baselineSlope)
{
    QList<EngineLine> pieces;
    if (words.isEmpty())
        return pieces;
    std::vector<int> heights;
    for (const EngineWord& word : words)
        heights.push_back(word.bottom - word.top);
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    const double wide = wideGap * heights[heights.size() / 2];

    EngineLine piece;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const EngineWord& word = words[i];
        if (i > 0 && word.left - words[i - 1].right > wide) {
            pieces.append(piece);
            piece = EngineLine();
        }
        if (piece.reading.isEmpty()) {
            piece = EngineLine{word.reading, word.left, word.top, word.right, word.bottom, baselineSlope};
            continue;
        }
        piece.reading += QLatin1Char(' ') + word.reading;
        piece.left = std::min(piece.left, word.left);
        piece.top = std::min(piece.top, word.top);
        piece.right = std::max(piece.right, word.right);
        piece.bottom = std::max(piece.bottom, word.bottom);
    }
    pieces.append(piece);
    return pieces;
}

} // namespace kestrovalen::detail

// The engine splits the work of every text line over an OpenMP team of its
// own. Pages already run one per core here, and the team's barriers, passed
// thousands of times per line, stall for minutes once the cores are busy.
// These two entry points are the only ones the engine's library calls; taking
// them here runs every such team with one thread. (The runtime reads its
// thread limit only from the environment at load time, too early to set.)
extern "C" {

void GOMP_parallel(void (*fn)(void*), void* data, unsigned /*threads*/, unsigned flags)
{
    using Entry = void (*)(void (*)(void*), void*, unsigned, unsigned);
    static const auto real = reinterpret_cast<Entry>(dlvsym(RTLD_NEXT, "GOMP_parallel", "GOMP_4.0"));
    real(fn, data, 1, flags);
}

void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned /*threads*/, unsigned count, unsigned flags)
{
    using Entry = void (*)(void (*)(void*), void*, unsigned, unsigned, unsigned);
    static const auto real = reinterpret_cast<Entry>(dlvsym(RTLD_NEXT, "GOMP_parallel_sections", "GOMP_4.0"));
    real(fn, data, 1, count, flags);
}

} // extern "C"
