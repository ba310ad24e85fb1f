#include "kit/extraction/PdfDocument_p.h"

#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognizerError.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <map>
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
                object.pipeStreamData(&counter, 0, qpdf_dl_generalized, true);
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
                image(info);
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

    void image(QPDFObjectHandle info)
    {
        QPDFObjectHandle width = info.getKey("/Width");
        QPDFObjectHandle height = info.getKey("/Height");
        if (width.isNumber() && height.isNumber() && width.getNumericValue() * height.getNumericValue() > kMaxImagePixels)
            throw RecognizerError(RecognizerError::Case::tooComplex);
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
        // What cannot be checked is not read.
        throw RecognizerError(RecognizerError::Case::unreadable);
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
