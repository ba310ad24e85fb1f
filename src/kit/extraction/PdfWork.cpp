#include "kit/extraction/PdfDocument_p.h"

#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognizerError.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <map>
#include <optional>
#include <set>

namespace kestrovalen::detail {

namespace {

// What the reader may decode for pages. The reader runs content without
// ever asking whether to stop while it only skips white space or reads one
// long token, and it loads fonts whole; these caps bound that work. Real
// documents stay far below them: a dense page's content is some hundred
// kilobytes, a large embedded font some ten megabytes.
constexpr qint64 kMaxStreamBytes = qint64(64) << 20;
constexpr qint64 kMaxPageBytes = qint64(256) << 20;
constexpr qint64 kMaxDocumentBytes = qint64(1) << 30;
// Pictures are decoded only as far as their declared size; a 600 dpi scan
// of an A3 page has 70 million pixels.
constexpr double kMaxImagePixels = 400e6;
constexpr int kMaxDepth = 32;

struct TooMuch {};

// The entries of a dictionary; none for anything else.
std::map<std::string, QPDFObjectHandle> entries(QPDFObjectHandle object)
{
    return object.isDictionary() ? object.getDictAsMap() : std::map<std::string, QPDFObjectHandle> {};
}

QPDFObjectHandle entry(QPDFObjectHandle object, const std::string& key)
{
    return object.isDictionary() ? object.getKey(key) : QPDFObjectHandle::newNull();
}

// Counts decoded bytes and gives up beyond a cap.
class Counter final : public Pipeline {
public:
    Counter(qint64 cap, const ReadingBudget& budget)
        : Pipeline("count", nullptr)
        , m_cap(cap)
        , m_budget(budget)
    {
    }
    void write(unsigned char const*, size_t length) override
    {
        m_count += qint64(length);
        // The budget is asked about once per megabyte.
        if ((m_count >> 20) != m_lastMegabyte) {
            m_lastMegabyte = m_count >> 20;
            m_stopped = m_stopped || m_budget.exhausted();
        }
        if (m_count > m_cap || m_stopped)
            throw TooMuch {};
    }
    void finish() override {}
    qint64 count() const { return m_count; }
    // Over the cap, or out of budget: the decoding was broken off.
    bool broken() const { return m_count > m_cap || m_stopped; }

private:
    qint64 m_cap;
    const ReadingBudget& m_budget;
    qint64 m_count = 0;
    qint64 m_lastMegabyte = 0;
    bool m_stopped = false;
};

// Counts what RunLength data decodes to without decoding it: qpdf's own
// decoder holds the whole result before it hands any of it on.
class RunLengthCount final : public Pipeline {
public:
    explicit RunLengthCount(Counter& counter)
        : Pipeline("runs", nullptr)
        , m_counter(counter)
    {
    }
    void write(unsigned char const* data, size_t length) override
    {
        static const unsigned char nothing[1] = {0};
        for (size_t i = 0; i < length && !m_ended; ++i) {
            const int byte = data[i];
            qint64 decoded = 0;
            if (m_literal > 0) {
                --m_literal;
                decoded = 1;
            } else if (m_repeat > 0) {
                decoded = m_repeat;
                m_repeat = 0;
            } else if (byte < 128) {
                m_literal = byte + 1;
            } else if (byte > 128) {
                m_repeat = 257 - byte;
            } else {
                m_ended = true;
            }
            // Counted in one step per run: the counter only adds lengths.
            if (decoded > 0)
                m_counter.write(nothing, size_t(decoded));
        }
    }
    void finish() override {}

private:
    Counter& m_counter;
    int m_literal = 0;
    qint64 m_repeat = 0;
    bool m_ended = false;
};

class Walk {
public:
    explicit Walk(const ReadingBudget& budget)
        : m_budget(budget)
    {
    }

    void page(QPDFObjectHandle page)
    {
        m_seen.clear();
        m_pageBytes = 0;
        QPDFPageObjectHelper helper(page);
        content(page.getKey("/Contents"));
        resources(helper.getAttribute("/Resources", false), 0);
        QPDFObjectHandle annotations = page.getKey("/Annots");
        if (annotations.isArray())
            for (QPDFObjectHandle annotation : annotations.aitems())
                if (annotation.isDictionary())
                    appearance(annotation.getKey("/AP"), 0);
    }

private:
    void content(QPDFObjectHandle contents)
    {
        if (contents.isArray()) {
            for (QPDFObjectHandle part : contents.aitems())
                stream(part);
        } else {
            stream(contents);
        }
    }

    // Decoded once per document; its size counts towards every page that uses it.
    void stream(QPDFObjectHandle object)
    {
        if (!object.isStream() || !m_seen.insert(object.getObjGen()).second)
            return;
        const QPDFObjGen id = object.getObjGen();
        auto known = m_sizes.find(id);
        if (known == m_sizes.end()) {
            Counter counter(kMaxStreamBytes, m_budget);
            try {
                // RunLength counts as well: it expands 128 times.
                if (std::optional<QPDFObjectHandle> before = withoutLast(object, "/RunLengthDecode")) {
                    RunLengthCount runs(counter);
                    before->pipeStreamData(&runs, 0, qpdf_dl_generalized, true);
                } else {
                    object.pipeStreamData(&counter, 0, qpdf_dl_generalized, true);
                }
            } catch (const TooMuch&) {
            }
            m_budget.check();
            if (counter.broken())
                throw RecognizerError(RecognizerError::Case::tooComplex);
            known = m_sizes.emplace(id, counter.count()).first;
            m_documentBytes += counter.count();
        }
        m_pageBytes += known->second;
        if (m_pageBytes > kMaxPageBytes || m_documentBytes > kMaxDocumentBytes)
            throw RecognizerError(RecognizerError::Case::tooComplex);
    }

    // A stream of the same raw data with its last filter left off, when
    // that filter is `filter` (RunLength: its runs are counted, not decoded;
    // JBIG2: its segments are looked at, not decoded).
    static std::optional<QPDFObjectHandle> withoutLast(QPDFObjectHandle object, const std::string& filter)
    {
        QPDFObjectHandle dictionary = object.getDict();
        QPDFObjectHandle filters = dictionary.getKey("/Filter");
        if (lastFilter(filters) != filter)
            return std::nullopt;
        QPDFObjectHandle copy = QPDFObjectHandle::newStream(object.getOwningQPDF(), object.getRawStreamData());
        QPDFObjectHandle rest = QPDFObjectHandle::newArray();
        QPDFObjectHandle parameters = QPDFObjectHandle::newArray();
        QPDFObjectHandle given = dictionary.getKey("/DecodeParms");
        if (filters.isArray()) {
            for (int i = 0; i + 1 < filters.getArrayNItems(); ++i) {
                rest.appendItem(filters.getArrayItem(i));
                parameters.appendItem(given.isArray() && i < given.getArrayNItems() ? given.getArrayItem(i)
                                                                                      : QPDFObjectHandle::newNull());
            }
        }
        copy.replaceDict(QPDFObjectHandle::newDictionary());
        copy.getDict().replaceKey("/Filter", rest);
        copy.getDict().replaceKey("/DecodeParms", parameters);
        return copy;
    }

    void resources(QPDFObjectHandle dictionary, int depth)
    {
        if (!dictionary.isDictionary() || depth > kMaxDepth)
            return;
        for (auto& [name, xobject] : entries(dictionary.getKey("/XObject"))) {
            if (!xobject.isStream())
                continue;
            QPDFObjectHandle info = xobject.getDict();
            const std::string kind = info.getKey("/Subtype").isName() ? info.getKey("/Subtype").getName() : "";
            if (kind == "/Image") {
                image(xobject);
            } else if (kind == "/Form") {
                const bool fresh = !m_seen.count(xobject.getObjGen());
                stream(xobject);
                if (fresh)
                    resources(info.getKey("/Resources"), depth + 1);
            }
        }
        for (auto& [name, font] : entries(dictionary.getKey("/Font")))
            this->font(font, depth);
        for (auto& [name, pattern] : entries(dictionary.getKey("/Pattern"))) {
            if (pattern.isStream() && !m_seen.count(pattern.getObjGen())) {
                stream(pattern);
                resources(pattern.getDict().getKey("/Resources"), depth + 1);
            }
        }
    }

    void font(QPDFObjectHandle font, int depth)
    {
        if (!font.isDictionary())
            return;
        for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"})
            stream(entry(font.getKey("/FontDescriptor"), key));
        QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
        if (descendants.isArray() && descendants.getArrayNItems() > 0 && depth <= kMaxDepth)
            this->font(descendants.getArrayItem(0), depth + 1);
        for (auto& [name, procedure] : entries(font.getKey("/CharProcs")))
            stream(procedure);
        resources(font.getKey("/Resources"), depth + 1);
    }

    void appearance(QPDFObjectHandle appearances, int depth)
    {
        if (!appearances.isDictionary() || depth > 2)
            return;
        for (auto& [name, entry] : entries(appearances)) {
            if (entry.isStream()) {
                const bool fresh = !m_seen.count(entry.getObjGen());
                stream(entry);
                if (fresh)
                    resources(entry.getDict().getKey("/Resources"), 1);
            } else {
                appearance(entry, depth + 1);
            }
        }
    }

    void image(QPDFObjectHandle xobject)
    {
        QPDFObjectHandle info = xobject.getDict();
        QPDFObjectHandle width = info.getKey("/Width");
        QPDFObjectHandle height = info.getKey("/Height");
        if (width.isNumber() && height.isNumber() && width.getNumericValue() * height.getNumericValue() > kMaxImagePixels)
            throw RecognizerError(RecognizerError::Case::tooComplex);
        // A JBIG2 picture says its own size inside, whatever the dictionary
        // says, and the reader makes a bitmap of it.
        if (std::optional<QPDFObjectHandle> segments = withoutLast(xobject, "/JBIG2Decode")) {
            jbig2(*segments);
            QPDFObjectHandle parameters = info.getKey("/DecodeParms");
            if (parameters.isArray() && parameters.getArrayNItems() > 0)
                parameters = parameters.getArrayItem(parameters.getArrayNItems() - 1);
            jbig2(entry(parameters, "/JBIG2Globals"));
        }
    }

    static std::string lastFilter(QPDFObjectHandle filter)
    {
        if (filter.isArray() && filter.getArrayNItems() > 0)
            filter = filter.getArrayItem(filter.getArrayNItems() - 1);
        return filter.isName() ? filter.getName() : std::string();
    }

    // The page and region sizes of a JBIG2 stream's segments; a structure
    // that this cannot follow is left to the reader process's limits.
    void jbig2(QPDFObjectHandle stream)
    {
        if (!stream.isStream())
            return;
        std::shared_ptr<Buffer> raw;
        try {
            // Only what comes before the JBIG2 filter is undone.
            raw = stream.getStreamData(qpdf_dl_generalized);
        } catch (const std::exception&) {
            return;
        }
        const unsigned char* data = raw->getBuffer();
        const size_t size = raw->getSize();
        auto u32 = [&](size_t at) {
            return (quint32(data[at]) << 24) | (quint32(data[at + 1]) << 16) | (quint32(data[at + 2]) << 8) | data[at + 3];
        };
        size_t at = 0;
        while (at + 6 <= size) {
            const quint32 number = u32(at);
            const int type = data[at + 4] & 0x3F;
            const bool widePage = data[at + 4] & 0x40;
            const int referred = data[at + 5] >> 5;
            if (referred > 4)
                return;
            at += 6;
            at += size_t(referred) * (number <= 256 ? 1 : number <= 65536 ? 2 : 4);
            at += widePage ? 4 : 1;
            if (at + 4 > size)
                return;
            const quint32 length = u32(at);
            at += 4;
            if (length == 0xFFFFFFFF || length > size - at)
                return;
            // Page information, and the region segments: text, halftone, generic, refinement.
            const bool sized = type == 48 || type == 6 || type == 7 || type == 22 || type == 23
                || (type >= 36 && type <= 43);
            if (sized && length >= 8) {
                const quint32 w = u32(at);
                const quint32 h = u32(at + 4);
                // A striped page states no height (all ones).
                if (!(type == 48 && h == 0xFFFFFFFF) && double(w) * double(h) > kMaxImagePixels)
                    throw RecognizerError(RecognizerError::Case::tooComplex);
            }
            at += length;
        }
    }

    const ReadingBudget& m_budget;
    std::map<QPDFObjGen, qint64> m_sizes;
    std::set<QPDFObjGen> m_seen; // on the current page
    qint64 m_pageBytes = 0;
    qint64 m_documentBytes = 0;
};

} // namespace

void checkPageWork(const QByteArray& bytes, const ReadingBudget& budget)
{
    QPDF pdf;
    std::vector<QPDFObjectHandle> pages;
    try {
        pdf.setSuppressWarnings(true);
        pdf.processMemoryFile("document", bytes.constData(), size_t(bytes.size()));
        pages = pdf.getAllPages();
    } catch (const std::exception&) {
        // A file that the reader opens is not refused for what qpdf cannot
        // walk (a page-tree loop, a broken trailer): it is read in a reader
        // process whose limits bound it all the same.
        return;
    }
    Walk walk(budget);
    for (QPDFObjectHandle& page : pages) {
        budget.check();
        try {
            walk.page(page);
        } catch (const RecognizerError&) {
            throw;
        } catch (const std::exception&) {
            // A broken object is the reader's to skip, as it does.
        }
    }
}

} // namespace kestrovalen::detail
