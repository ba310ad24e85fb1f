#include "kit/extraction/ReaderService.h"

#include "kit/extraction/ImageDecoding_p.h"
#include "kit/extraction/ReaderConfinement_p.h"
#include "kit/extraction/PdfDocument_p.h"
#include "kit/extraction/ReaderProtocol_p.h"
#include "kit/extraction/ReaderWork_p.h"
#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognitionEngineError.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/ScanProcessor.h"
#include "kit/extraction/TextRecognizer.h"

#include <QCoreApplication>

#include <poppler-qt6.h>

#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kestrovalen::ReaderService {

namespace {

using namespace detail::reader;

// Previews are drawn no larger than this.
constexpr qint64 kPreviewPixels = 8'000'000;

std::mutex writing;

void send(FrameType type, const QByteArray& body)
{
    std::lock_guard lock(writing);
    if (!writeFrame(STDOUT_FILENO, type, body))
        _exit(1);
}

// The answer, then its image's pixels.
void sendAnswer(Answer answer)
{
    answer.image = pixelsOf(answer.image);
    const QByteArray body = encode(answer);
    const QByteArray pixels = packPixels(answer.image);
    std::lock_guard lock(writing);
    if (!writeFrame(STDOUT_FILENO, FrameType::answer, body))
        _exit(1);
    if (!answer.image.isNull() && !writeFrame(STDOUT_FILENO, FrameType::pixels, pixels))
        _exit(1);
}

bool looksLikePdf(const QByteArray& bytes)
{
    // Readers accept the header anywhere in the first kilobyte.
    return bytes.left(1024).contains("%PDF-");
}

// The signatures of the image files people have, whatever their names.
bool looksLikeImage(const QByteArray& bytes)
{
    static const QByteArrayView signatures[] {"\xFF\xD8\xFF", "\x89PNG\r\n\x1A\n", {"II*\0", 4}, {"MM\0*", 4}, "GIF8", "BM"};
    for (const QByteArrayView signature : signatures)
        if (bytes.startsWith(signature))
            return true;
    return (bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP") || bytes.mid(4, 4) == "ftyp";
}

ReadingBudget budgetOf(const Request& request)
{
    using std::chrono::milliseconds;
    ReadingBudget budget = request.perFileMs > 0
        ? ReadingBudget(milliseconds(request.perFileMs),
              request.perPageMs > 0 ? std::optional(milliseconds(request.perPageMs)) : std::nullopt)
        : ReadingBudget();
    // The application watches each page's time as well.
    budget.onPage([] { send(FrameType::pageStarted, {}); });
    return budget;
}

// The processor time this request may take on top of what the process used.
void limitProcessorTime(int seconds)
{
    rusage used {};
    getrusage(RUSAGE_SELF, &used);
    rlimit limit {};
    getrlimit(RLIMIT_CPU, &limit);
    limit.rlim_cur = seconds > 0 ? rlim_t(used.ru_utime.tv_sec + used.ru_stime.tv_sec + 1 + seconds) : limit.rlim_max;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max)
        limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_CPU, &limit);
}

// A file to import: an image, by its name or its content, becomes a PDF;
// an image that does not decode is refused as one, unless it is a PDF under
// another name.
Answer readFile(const Request& request)
{
    const ReadingBudget budget = budgetOf(request);
    Answer answer;
    QByteArray pdf = request.bytes;
    if (request.image || (!looksLikePdf(request.bytes) && looksLikeImage(request.bytes))) {
        if (std::optional<QByteArray> made = detail::imageFilePdf(request.bytes, budget)) {
            pdf = *made;
            answer.pdf = std::move(*made);
        } else if (!looksLikePdf(request.bytes)) {
            throw RecognizerError(RecognizerError::Case::unreadableImage);
        }
    }
    // The review sheet shows the first page at once: drawn beside the
    // reading once the file has passed the checks, never before.
    QImage preview;
    std::thread drawing;
    const auto draw = [&] {
        try {
            if (const std::unique_ptr<Poppler::Document> document = detail::openPdf(pdf))
                preview = detail::previewPage(*document, 0, request.width, kPreviewPixels, budget.page());
        } catch (const std::exception&) {
            // No preview; the reading says what is wrong with the file.
        }
    };
    const auto admitted = [&](qsizetype pageCount) {
        if (request.width <= 0 || pageCount <= 0)
            return;
        try {
            drawing = std::thread(draw);
        } catch (const std::system_error&) {
            draw();
        }
    };
    TextRecognizer::Reading reading;
    try {
        reading = TextRecognizer::read(pdf, request.maxPages, budget, admitted);
    } catch (...) {
        if (drawing.joinable())
            drawing.join();
        throw;
    }
    if (drawing.joinable())
        drawing.join();
    answer.pageCount = reading.pageCount;
    answer.pagesRead = reading.pagesRead;
    answer.lines = std::move(reading.lines);
    answer.image = std::move(preview);
    return answer;
}

Answer renderPage(const Request& request, Held& held)
{
    Answer answer;
    if (!hold(request, held)) {
        answer.status = Status::unknownDocument;
        return answer;
    }
    if (held.document) {
        answer.pageCount = held.document->numPages();
        const ReadingBudget page = budgetOf(request).page();
        answer.image = request.kind == Kind::thumbnail
            ? detail::thumbnailPage(*held.document, request.page, request.width, kPreviewPixels, page)
            : detail::previewPage(*held.document, request.page, request.width, kPreviewPixels, page);
    }
    return answer;
}

Answer scanPage(const Request& request)
{
    const ScanPage page = ScanProcessor::process(request.bytes, request.dpi);
    Answer answer;
    answer.jpeg = page.jpeg;
    answer.thumbnail = page.thumbnail;
    answer.width = page.pixelWidth;
    answer.height = page.pixelHeight;
    answer.dpi = page.dpi;
    answer.lines = page.lines;
    answer.blank = page.isBlank;
    return answer;
}

void outOfMemory()
{
    _exit(kOutOfMemoryExit);
}

// Reads an A4 page of five lines in a standard font and draws it at the
// size of a preview, once, before any file: what every file needs (fonts and
// their configuration, the PDF libraries' tables, the renderer at that size)
// is then loaded while the reader waits as a spare, not while a file waits
// for it. Skipped when a request is waiting already.
void warmUp()
{
    pollfd input {STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 0) != 0)
        return;
    static const char page[] = "%PDF-1.4\n"
                               "1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                               "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                               "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]"
                               "/Resources<</Font<</F1 4 0 R>>>>/Contents 5 0 R>>endobj\n"
                               "4 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
                               "5 0 obj<<>>stream\n"
                               "BT /F1 12 Tf 72 770 Td (Eins) Tj 0 -20 Td (Zwei) Tj 0 -20 Td (Drei) Tj 0 -20 Td (Vier) Tj "
                               "0 -20 Td (Fuenf) Tj ET\n"
                               "endstream endobj\n"
                               "trailer<</Root 1 0 R>>\n%%EOF\n";
    constexpr int previewWidth = 1400;
    try {
        const QByteArray pdf(page);
        (void)TextRecognizer::read(pdf, 0, ReadingBudget());
        if (const std::unique_ptr<Poppler::Document> document = detail::openPdf(pdf))
            (void)packPixels(pixelsOf(detail::previewPage(*document, 0, previewWidth, kPreviewPixels, ReadingBudget())));
    } catch (const std::exception&) {
        // Loaded when a file needs it, then.
    }
}

// The application holds the other end of the reader's input: once that end
// is closed, however the application ended, nobody waits for an answer.
void endWithTheApplication()
{
    std::thread([] {
        pollfd input {STDIN_FILENO, 0, 0};
        while (::poll(&input, 1, -1) < 0 || !(input.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        }
        _exit(0);
    }).detach();
}

// The next request, once it is whole; none when the input ended.
std::optional<Request> nextRequest(bool& malformed)
{
    try {
        // The frame goes once decoded: a large file is held once.
        const std::optional<Frame> frame = readFrame(STDIN_FILENO);
        if (!frame)
            return std::nullopt;
        std::optional<Request> request = frame->type == FrameType::request ? decodeRequest(frame->body) : std::nullopt;
        malformed = !request;
        return request;
    } catch (const std::bad_alloc&) {
        outOfMemory();
    }
    return std::nullopt;
}

} // namespace

int run(int argc, char** argv, const Hook& beforeWork)
{
    if (const QString refused = confine(); !refused.isEmpty()) {
        const QByteArray why = "kestrovalen-reader reads nothing: " + refused.toLocal8Bit() + '\n';
        (void)::write(STDERR_FILENO, why.constData(), size_t(why.size()));
        return kUnconfinedExit;
    }
    std::set_new_handler(outOfMemory);
    QCoreApplication application(argc, argv);
    Poppler::setDebugErrorFunction([](const QString&, const QVariant&) {}, QVariant());
    endWithTheApplication();
    warmUp();
    Held held;
    for (;;) {
        bool malformed = false;
        const std::optional<Request> request = nextRequest(malformed);
        if (!request)
            return malformed ? 2 : 0;
        send(FrameType::accepted, {});
        limitProcessorTime(request->cpuSeconds);
        if (beforeWork) {
            if (std::optional<Answer> answer = beforeWork(*request)) {
                sendAnswer(std::move(*answer));
                continue;
            }
        }
        Answer answer;
        try {
            switch (request->kind) {
            case Kind::read:
                answer = readFile(*request);
                break;
            case Kind::render:
            case Kind::thumbnail:
                answer = renderPage(*request, held);
                break;
            case Kind::scan:
                answer = scanPage(*request);
                break;
            case Kind::layout:
                answer = layoutPages(*request, held);
                break;
            case Kind::compact:
                answer = compactScan(*request, budgetOf(*request));
                break;
            case Kind::stamp:
                answer = stampPages(*request);
                break;
            case Kind::picture:
                answer = drawPicture(*request);
                break;
            case Kind::scanPdf:
                answer = scanPdf(*request);
                break;
            }
        } catch (const RecognizerError& error) {
            answer = Answer {};
            answer.status = Status::refused;
            answer.errorCase = qint32(error.errorCase());
        } catch (const RecognitionEngineError& error) {
            answer = Answer {};
            answer.status = Status::engineFailed;
            answer.errorCase = qint32(error.errorCase());
        } catch (const std::bad_alloc&) {
            outOfMemory();
        }
        sendAnswer(std::move(answer));
    }
}

} // namespace kestrovalen::ReaderService
