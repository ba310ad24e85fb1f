#include "kit/extraction/PdfDocument_p.h"

#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognizerError.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>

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
// Forms, patterns and Type 3 fonts inside one another: no real page nests
// them this deep.
constexpr int kMaxDepth = 32;
// The reader keeps each saved graphics state (q) until it is restored, some
// six kilobytes of it while a page is drawn: this many nested, at most, keep
// a page within some 25 MB. Real pages nest a few dozen deep; writers that
// forget their Q reach some hundreds.
constexpr int kMaxNesting = 4096;
// How often one page's walk may look up what a stream runs; a real page
// needs some thousands.
constexpr qint64 kMaxVisits = 200000;
// Page trees nest: writers balance them a few levels deep, or chain some
// dozens. qpdf walks them by recursion, a stack frame per level.
constexpr int kMaxTreeDepth = 256;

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

// The names a content stream mentions: what it can draw, fill with or
// take as its font from the resources. Where they are too many to keep, or
// spelled in a way the reader may read otherwise, it is taken to mention
// every name.
struct Names {
    std::set<std::string> names;
    bool all = false;

    bool mentions(const std::string& name) const { return all || names.count(name); }
    void add(const Names& more)
    {
        all = all || more.all;
        if (!all)
            names.insert(more.names.begin(), more.names.end());
    }
};

// How deep a content stream nests saved graphics states (q … Q), and the
// names it mentions, read as its bytes pass on to `next`. Strings, comments
// and inline images are skipped, so that their bytes are never taken for
// operators; a Q without its q restores nothing, as in the reader.
class Nesting final : public Pipeline {
public:
    struct Depth {
        int peak = 0; // the deepest it reaches from none saved
        int end = 0; // how many it leaves saved
    };

    explicit Nesting(Pipeline& next)
        : Pipeline("nesting", nullptr)
        , m_next(next)
    {
    }
    void write(unsigned char const* data, size_t length) override
    {
        const Kind* kind = kinds().data();
        size_t i = 0;
        while (i < length) {
            // Runs of white space, of a token's characters and of a
            // comment, most of any stream, are passed in one go.
            const size_t from = i;
            if (m_state == State::code && !m_angle && kind[data[i]] == Kind::space) {
                endToken();
                while (i < length && kind[data[i]] == Kind::space)
                    ++i;
            } else if (m_state == State::code && !m_angle && kind[data[i]] == Kind::regular) {
                while (i < length && kind[data[i]] == Kind::regular)
                    ++i;
                // As code() takes them, one by one.
                const int count = int(i - from);
                int stored = 0;
                while (stored < count && m_length < int(sizeof m_token))
                    m_token[m_length++] = char(data[from + size_t(stored++)]);
                m_length += count - stored;
                if (!m_name.empty() && m_name.size() <= kMaxName)
                    m_name.append(reinterpret_cast<const char*>(data + from), std::min(i - from, kMaxName + 1));
            } else if (m_state == State::comment) {
                while (i < length && data[i] != '\r' && data[i] != '\n')
                    ++i;
                if (i < length)
                    step(data[i++]);
            } else {
                step(data[i++]);
            }
        }
        m_next.write(data, length);
    }
    void finish() override
    {
        endToken();
        m_next.finish();
    }
    Depth depth() const { return Depth{m_peak, m_depth}; }
    Names takeNames() { return std::move(m_names); }

private:
    // The longest name the format allows; readers differ on longer ones.
    static constexpr size_t kMaxName = 127;
    static constexpr size_t kMaxNames = 1024;

    enum class State { code, comment, string, hexString, inlineData };

    enum class Kind : unsigned char { regular, space, delimiter };

    static const std::array<Kind, 256>& kinds()
    {
        static const std::array<Kind, 256> table = [] {
            std::array<Kind, 256> table {};
            for (const unsigned char c : {0, 9, 10, 12, 13, 32})
                table[c] = Kind::space;
            for (const unsigned char c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'})
                table[c] = Kind::delimiter;
            return table;
        }();
        return table;
    }
    static bool isSpace(unsigned char c) { return kinds()[c] == Kind::space; }
    static bool isDelimiter(unsigned char c) { return kinds()[c] == Kind::delimiter; }

    void step(unsigned char c)
    {
        switch (m_state) {
        case State::comment:
            if (c == '\r' || c == '\n')
                m_state = State::code;
            return;
        case State::string:
            if (m_escaped)
                m_escaped = false;
            else if (c == '\\')
                m_escaped = true;
            else if (c == '(')
                ++m_parentheses;
            else if (c == ')' && --m_parentheses == 0)
                m_state = State::code;
            return;
        case State::hexString:
            if (c == '>')
                m_state = State::code;
            return;
        case State::inlineData:
            // The data ends at white space, "EI" and white space or a delimiter.
            if (m_match == 3 && (isSpace(c) || isDelimiter(c))) {
                m_state = State::code;
                m_match = 0;
                code(c);
            } else if (m_match == 1 && c == 'E') {
                m_match = 2;
            } else if (m_match == 2 && c == 'I') {
                m_match = 3;
            } else {
                m_match = isSpace(c) ? 1 : 0;
            }
            return;
        case State::code:
            code(c);
            return;
        }
    }

    void code(unsigned char c)
    {
        if (m_angle) {
            m_angle = false;
            if (c == '<') // a dictionary opens
                return;
            m_state = State::hexString;
            step(c);
            return;
        }
        if (isSpace(c) || isDelimiter(c))
            endToken();
        if (isSpace(c))
            return;
        switch (c) {
        case '%':
            m_state = State::comment;
            return;
        case '(':
            m_state = State::string;
            m_parentheses = 1;
            return;
        case '<':
            m_angle = true;
            return;
        case '/': // a name, never an operator
            m_token[0] = '/';
            m_length = 1;
            m_name.assign(1, '/');
            return;
        case ')':
        case '>':
        case '[':
        case ']':
        case '{':
        case '}':
            return;
        default:
            // Only tokens of up to two characters matter, and names.
            if (m_length < int(sizeof m_token))
                m_token[m_length] = char(c);
            ++m_length;
            if (!m_name.empty() && m_name.size() <= kMaxName)
                m_name += char(c);
            return;
        }
    }

    void endToken()
    {
        if (!m_name.empty()) {
            // The reader undoes #xx and cuts long names short: either may
            // make a name it looks up that this would not.
            if (m_name.size() > kMaxName || m_name.find('#') != std::string::npos)
                m_names.all = true;
            if (!m_names.all)
                m_names.names.insert(m_name);
            if (m_names.names.size() > kMaxNames)
                m_names.all = true;
            if (m_names.all)
                m_names.names.clear();
            m_name.clear();
        }
        if (m_length <= int(sizeof m_token)) {
            const std::string_view token(m_token, size_t(m_length));
            if (token == "q") {
                m_peak = std::max(m_peak, ++m_depth);
            } else if (token == "Q") {
                m_depth = std::max(0, m_depth - 1);
            } else if (token == "ID") {
                m_state = State::inlineData;
                m_match = 0;
            }
        }
        m_length = 0;
    }

    Pipeline& m_next;
    State m_state = State::code;
    char m_token[2] = {};
    int m_length = 0; // of the token so far, however long
    bool m_angle = false; // a '<' that may open a dictionary or a hex string
    bool m_escaped = false;
    int m_parentheses = 0;
    int m_match = 0; // how much of white space, "EI" has been seen in inline data
    int m_depth = 0;
    int m_peak = 0;
    std::string m_name; // the name being read, from its slash
    Names m_names;
};

// Decodes RunLength data as it comes: qpdf's own decoder holds the whole
// result before it hands any of it on.
class RunLengthDecoder final : public Pipeline {
public:
    explicit RunLengthDecoder(Pipeline& next)
        : Pipeline("runs", nullptr)
        , m_next(next)
    {
    }
    void write(unsigned char const* data, size_t length) override
    {
        for (size_t i = 0; i < length && !m_ended; ++i) {
            const int byte = data[i];
            if (m_literal > 0) {
                --m_literal;
                put(data[i], 1);
            } else if (m_repeat > 0) {
                put(data[i], m_repeat);
                m_repeat = 0;
            } else if (byte < 128) {
                m_literal = byte + 1;
            } else if (byte > 128) {
                m_repeat = 257 - byte;
            } else {
                m_ended = true;
            }
        }
    }
    void finish() override
    {
        flush();
        m_next.finish();
    }

private:
    void put(unsigned char byte, int count)
    {
        if (m_used + count > int(sizeof m_out))
            flush();
        std::fill_n(m_out + m_used, count, byte);
        m_used += count;
    }
    void flush()
    {
        if (m_used > 0)
            m_next.write(m_out, size_t(m_used));
        m_used = 0;
    }

    Pipeline& m_next;
    unsigned char m_out[4096];
    int m_used = 0;
    int m_literal = 0;
    int m_repeat = 0;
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
        m_visits = 0;
        QPDFPageObjectHelper helper(page);
        m_stack = {Level {page.getObjGen(), helper.getAttribute("/Resources", false)}};
        // What the page's content leaves saved, then what it runs from there.
        const Content content = this->content(page.getKey("/Contents"));
        int deepest = content.deepest + runs(content.names, 0);
        QPDFObjectHandle annotations = page.getKey("/Annots");
        if (annotations.isArray())
            for (QPDFObjectHandle annotation : annotations.aitems())
                if (annotation.isDictionary())
                    deepest = std::max(deepest, appearance(annotation.getKey("/AP"), 0));
        if (deepest > kMaxNesting)
            throw RecognizerError(RecognizerError::Case::tooComplex);
    }

private:
    using Depth = Nesting::Depth;

    struct Decoded {
        qint64 bytes = 0;
        Depth depth;
        Names names;
    };

    struct Content {
        int deepest = 0;
        Names names;
    };

    // Resources in force while a stream runs: the reader looks a name up in
    // the innermost that has it, out to the page's.
    struct Level {
        QPDFObjGen owner;
        QPDFObjectHandle resources;
    };

    // The deepest nesting the page's content reaches: its parts run one
    // after the other, each from where the one before left off, as often as
    // the page names it.
    Content content(QPDFObjectHandle contents)
    {
        int saved = 0;
        Content content;
        auto run = [&](QPDFObjectHandle part) {
            const Decoded& decoded = stream(part);
            content.deepest = std::max(content.deepest, saved + decoded.depth.peak);
            saved = std::min(saved + decoded.depth.end, kMaxNesting + 1);
            content.names.add(decoded.names);
        };
        if (contents.isArray()) {
            for (QPDFObjectHandle part : contents.aitems())
                run(part);
        } else {
            run(contents);
        }
        return content;
    }

    // Decoded once per document; its size counts towards every page that
    // uses it, once per page.
    const Decoded& stream(QPDFObjectHandle object)
    {
        static const Decoded none;
        if (!object.isStream())
            return none;
        const QPDFObjGen id = object.getObjGen();
        auto known = m_streams.find(id);
        if (known == m_streams.end()) {
            Counter counter(kMaxStreamBytes, m_budget);
            // Every stream's nesting is read, a font's too: a stream named
            // as a font and as content is decoded once.
            Nesting nesting(counter);
            try {
                // RunLength is decoded as it comes: it expands 128 times.
                if (std::optional<QPDFObjectHandle> before = withoutLast(object, "/RunLengthDecode")) {
                    RunLengthDecoder runs(nesting);
                    before->pipeStreamData(&runs, 0, qpdf_dl_generalized, true);
                } else {
                    object.pipeStreamData(&nesting, 0, qpdf_dl_generalized, true);
                }
            } catch (const TooMuch&) {
            }
            m_budget.check();
            if (counter.broken())
                throw RecognizerError(RecognizerError::Case::tooComplex);
            known = m_streams.emplace(id, Decoded {counter.count(), nesting.depth(), nesting.takeNames()}).first;
            m_documentBytes += counter.count();
        }
        if (m_seen.insert(id).second)
            m_pageBytes += known->second.bytes;
        if (m_pageBytes > kMaxPageBytes || m_documentBytes > kMaxDocumentBytes)
            throw RecognizerError(RecognizerError::Case::tooComplex);
        return known->second;
    }

    // The key under which what `id` reaches is kept: it depends on the
    // resources it runs within. None where an object in it is direct, and
    // so has no number of its own.
    std::optional<std::vector<QPDFObjGen>> key(QPDFObjGen id) const
    {
        std::vector<QPDFObjGen> key {id};
        for (const Level& level : m_stack)
            key.push_back(level.owner);
        if (std::any_of(key.begin(), key.end(), [](QPDFObjGen part) { return part.getObj() == 0; }))
            return std::nullopt;
        return key;
    }

    // Runs `body` with `resources` in force, when there are any, and `id`
    // marked as running. What it reaches is kept unless a loop was cut
    // short within it: from elsewhere the same stream may reach further.
    template<typename Body>
    int within(QPDFObjGen id, QPDFObjectHandle resources, int depth, Body body)
    {
        // The reader follows forms however deeply they nest, and so would
        // what they hold.
        if (depth > kMaxDepth)
            throw RecognizerError(RecognizerError::Case::tooComplex);
        // Only an object with a number of its own can be met again.
        const bool numbered = id.getObj() != 0;
        if (numbered && m_running.count(id)) {
            ++m_loops;
            return -1;
        }
        const size_t levels = m_stack.size();
        if (resources.isDictionary())
            m_stack.push_back(Level {id, resources});
        const std::optional<std::vector<QPDFObjGen>> at = key(id);
        int deepest = 0;
        if (const auto known = at ? m_deepest.find(*at) : m_deepest.end(); known != m_deepest.end()) {
            deepest = known->second;
        } else {
            const int loops = m_loops;
            if (numbered)
                m_running.insert(id);
            try {
                // Held below overflow: anything past the limit is refused anyway.
                deepest = std::min(body(), kMaxNesting + 1);
            } catch (...) {
                m_running.erase(id);
                m_stack.resize(levels);
                throw;
            }
            m_running.erase(id);
            if (at && m_loops == loops)
                m_deepest.emplace(*at, deepest);
        }
        m_stack.resize(levels);
        return deepest;
    }

    // The deepest nesting that running a stream of content reaches, with
    // what it runs in turn. A stream that would run within itself, which
    // the reader does not do, counts only its own.
    int run(QPDFObjectHandle object, QPDFObjectHandle resources, int depth)
    {
        if (!object.isStream())
            return 0;
        const Decoded& decoded = stream(object);
        const int deepest = within(object.getObjGen(), resources, depth,
            [&] { return decoded.depth.peak + runs(decoded.names, depth + 1); });
        return deepest < 0 ? decoded.depth.peak : deepest;
    }

    // A stream of the same raw data with its last filter left off, when
    // that filter is `filter` (RunLength: decoded here as it comes; JBIG2:
    // its segments are looked at, not decoded).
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

    // The deepest nesting that what `names` can run reaches: the forms,
    // patterns, soft masks and Type 3 fonts they name in any resources in
    // force. Each run saves a state of its own first.
    int runs(const Names& names, int depth)
    {
        // Resources may name one another in many ways: the walk is bounded
        // as the reader's run is, by the budget.
        if (++m_visits % 1024 == 0)
            m_budget.check();
        if (m_visits > kMaxVisits)
            throw RecognizerError(RecognizerError::Case::tooComplex);
        int deepest = 0;
        // Copied: running pushes onto the stack.
        const std::vector<Level> levels = m_stack;
        for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
            auto named = [&](const char* kind) {
                QPDFObjectHandle dictionary = entry(level->resources, kind);
                if (names.all)
                    return entries(dictionary);
                std::map<std::string, QPDFObjectHandle> found;
                if (dictionary.isDictionary())
                    for (const std::string& name : names.names)
                        if (dictionary.hasKey(name))
                            found.emplace(name, dictionary.getKey(name));
                return found;
            };
            for (auto& [name, xobject] : named("/XObject")) {
                if (!xobject.isStream())
                    continue;
                QPDFObjectHandle info = xobject.getDict();
                const std::string kind = info.getKey("/Subtype").isName() ? info.getKey("/Subtype").getName() : "";
                if (kind == "/Image")
                    image(xobject);
                else if (kind == "/Form")
                    deepest = std::max(deepest, 1 + run(xobject, info.getKey("/Resources"), depth));
            }
            for (auto& [name, font] : named("/Font"))
                deepest = std::max(deepest, this->font(font, depth));
            for (auto& [name, pattern] : named("/Pattern"))
                if (pattern.isStream())
                    deepest = std::max(deepest, 1 + run(pattern, pattern.getDict().getKey("/Resources"), depth));
            // A soft mask is a form drawn as well.
            for (auto& [name, state] : named("/ExtGState")) {
                QPDFObjectHandle group = entry(entry(state, "/SMask"), "/G");
                if (group.isStream())
                    deepest = std::max(deepest, 1 + run(group, group.getDict().getKey("/Resources"), depth));
            }
        }
        return deepest;
    }

    int font(QPDFObjectHandle font, int depth)
    {
        if (!font.isDictionary())
            return 0;
        for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"})
            stream(entry(font.getKey("/FontDescriptor"), key));
        QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
        if (descendants.isArray() && descendants.getArrayNItems() > 0 && depth <= kMaxDepth)
            this->font(descendants.getArrayItem(0), depth + 1);
        QPDFObjectHandle procedures = font.getKey("/CharProcs");
        if (!procedures.isDictionary())
            return 0;
        // Each glyph of a Type 3 font runs on its own, with the font's resources.
        const int deepest = within(font.getObjGen(), font.getKey("/Resources"), depth, [&] {
            int deepest = 0;
            for (auto& [name, procedure] : entries(procedures)) {
                const Decoded& decoded = stream(procedure);
                deepest = std::max(deepest, 1 + decoded.depth.peak + runs(decoded.names, depth + 1));
            }
            return deepest;
        });
        return std::max(deepest, 0);
    }

    // Appearances are drawn on the page, with its resources in force.
    int appearance(QPDFObjectHandle appearances, int depth)
    {
        if (!appearances.isDictionary() || depth > 2)
            return 0;
        int deepest = 0;
        for (auto& [name, entry] : entries(appearances)) {
            if (entry.isStream())
                deepest = std::max(deepest, 1 + run(entry, entry.getDict().getKey("/Resources"), 1));
            else
                deepest = std::max(deepest, appearance(entry, depth + 1));
        }
        return deepest;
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
    std::map<QPDFObjGen, Decoded> m_streams;
    // Of streams and fonts that run, with what they run, by the resources in force.
    std::map<std::vector<QPDFObjGen>, int> m_deepest;
    std::vector<Level> m_stack;
    std::set<QPDFObjGen> m_running;
    int m_loops = 0; // runs cut short because they would run within themselves
    std::set<QPDFObjGen> m_seen; // streams, on the current page
    qint64 m_visits = 0; // on the current page
    qint64 m_pageBytes = 0;
    qint64 m_documentBytes = 0;
};

// How deep the page tree nests, followed without recursion and each node
// once; as far as kMaxTreeDepth + 1.
int treeDepth(QPDF& pdf)
{
    QPDFObjectHandle root = pdf.getRoot().getKey("/Pages");
    std::set<QPDFObjGen> seen;
    std::vector<std::pair<QPDFObjectHandle, int>> open {{root, 1}};
    int deepest = 0;
    while (!open.empty()) {
        auto [node, depth] = open.back();
        open.pop_back();
        deepest = std::max(deepest, depth);
        if (deepest > kMaxTreeDepth)
            break;
        QPDFObjectHandle kids = entry(node, "/Kids");
        if (!kids.isArray() || (node.isIndirect() && !seen.insert(node.getObjGen()).second))
            continue;
        for (QPDFObjectHandle kid : kids.aitems())
            if (kid.isDictionary())
                open.emplace_back(kid, depth + 1);
    }
    return deepest;
}

} // namespace

bool pageTreeTooDeep(QPDF& pdf)
{
    try {
        return treeDepth(pdf) > kMaxTreeDepth;
    } catch (const std::exception&) {
        return false;
    }
}

bool pageTreeTooDeep(const QByteArray& bytes)
{
    QPDF pdf;
    try {
        pdf.setSuppressWarnings(true);
        pdf.processMemoryFile("document", bytes.constData(), size_t(bytes.size()));
    } catch (const std::exception&) {
        return false;
    }
    return pageTreeTooDeep(pdf);
}

void checkPageWork(const QByteArray& bytes, const ReadingBudget& budget)
{
    QPDF pdf;
    std::vector<QPDFObjectHandle> pages;
    try {
        pdf.setSuppressWarnings(true);
        pdf.processMemoryFile("document", bytes.constData(), size_t(bytes.size()));
    } catch (const std::exception&) {
        // A file that the reader opens is not refused for what qpdf cannot
        // walk (a page-tree loop, a broken trailer): it is read in a reader
        // process whose limits bound it all the same.
        return;
    }
    if (pageTreeTooDeep(pdf))
        throw RecognizerError(RecognizerError::Case::tooComplex);
    try {
        pages = pdf.getAllPages();
    } catch (const std::exception&) {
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
