/*
 * Reads a JSON request body holding a text and a base revision, and writes text back out as a JSON
 * string. One pass of recursive descent moves a single position forward through the caller's
 * buffer, checking the syntax of every value, including those whose names are not wanted. Strings
 * that are wanted are decoded over their own bytes, so the result is a view into that buffer
 * instead of a copy. The buffer is therefore changed by reading, even when the reading fails, and
 * must outlive the result unmodified. Syntax errors and exceeded limits give one fault, a missing
 * or mistyped member another.
 */
#include "server/DescriptionBody.h"
#include "server/Http.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

namespace kestrovalen::server {

namespace {

// Bounds the recursion through value(), and with it the stack a body can take. The outermost
// object counts, so 31 further levels fit inside it.
constexpr int depthLimit = 32;
// Counts over the whole document, not per container: one for each object or array opened and one
// for each comma. An object whose one member is a flat array spends two on the brackets, leaving
// 254 commas, so 255 elements.
constexpr size_t widthLimit = 256;

// Each parsing method starts with m_at on the first character of its construct and, on success,
// leaves it just past the last. After a false return the position and the depth mean nothing, so
// the reader must not be used again.
class Reader {
public:
    explicit Reader(std::string& text)
        : m_text(text)
    {
    }

    bool document(DescriptionBody& body)
    {
        // A byte order mark before the text is read over, as JSON readers do.
        if (std::string_view(m_text).substr(0, 3) == "\xEF\xBB\xBF")
            m_at = 3;
        space();
        if (!peek('{'))
            return false;
        if (!object(&body))
            return false;
        space();
        // Anything but whitespace after the closing brace refuses the body, so two documents in a
        // row do not pass.
        return m_at == m_text.size();
    }

private:
    bool peek(char c) const { return m_at < m_text.size() && m_text[m_at] == c; }
    void space()
    {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }
    bool counted()
    {
        return ++m_width <= widthLimit;
    }

    // An object; at the top (`body` given) its two members are taken.
    bool object(DescriptionBody* body)
    {
        // The depth falls again in closes(), but the width never does, so many small siblings use
        // it up just as one long array would.
        if (++m_depth > depthLimit || !counted())
            return false;
        ++m_at;
        space();
        if (closes('}'))
            return true;
        for (;;) {
            space();
            // At the top the names are decoded, as their members are taken
            // by what they say, however written.
            std::string_view name;
            // A name is required after every comma, which is what refuses a trailing one as in
            // {"a":1,}.
            if (!peek('"') || !string(body != nullptr, &name))
                return false;
            space();
            if (!peek(':'))
                return false;
            ++m_at;
            space();
            // When a name is repeated the last one counts: a later "meta" that is no string clears
            // the flag, though body->meta still holds the earlier view.
            if (body && name == "meta") {
                if (peek('"')) {
                    if (!string(true, &body->meta))
                        return false;
                    m_meta = true;
                } else if (!value()) {
                    return false;
                } else {
                    m_meta = false;
                }
            } else if (body && name == "baseRevision") {
                // The value is first read as any JSON and then judged from its raw text. A string
                // or a fraction here is thus valid JSON with an unusable field, not a syntax
                // error.
                const size_t start = m_at;
                if (!value())
                    return false;
                m_base = integer(std::string_view(m_text).substr(start, m_at - start), &body->baseRevision);
            } else if (!value()) {
                return false;
            }
            space();
            if (closes('}'))
                return true;
            if (!peek(',') || !counted())
                return false;
            ++m_at;
        }
    }

    // Takes the bracket that ends the object or array at hand, if it is next.
    bool closes(char bracket)
    {
        if (!peek(bracket))
            return false;
        ++m_at;
        --m_depth;
        return true;
    }

    bool array()
    {
        if (++m_depth > depthLimit || !counted())
            return false;
        ++m_at;
        space();
        if (closes(']'))
            return true;
        for (;;) {
            space();
            if (!value())
                return false;
            space();
            if (closes(']'))
                return true;
            if (!peek(',') || !counted())
                return false;
            ++m_at;
        }
    }

    bool value()
    {
        if (m_at >= m_text.size())
            return false;
        switch (m_text[m_at]) {
        case '{': return object(nullptr);
        case '[': return array();
        case '"': return string(false, nullptr);
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        default: return number();
        }
    }

    bool word(std::string_view expected)
    {
        // At the end of the text substr gives an empty view, which simply fails to match; m_at
        // never passes the size, where substr would throw.
        if (std::string_view(m_text).substr(m_at, expected.size()) != expected)
            return false;
        m_at += expected.size();
        return true;
    }

    bool digits()
    {
        const size_t start = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            ++m_at;
        return m_at > start;
    }

    bool number()
    {
        const size_t start = m_at;
        if (peek('-'))
            ++m_at;
        // A leading zero stands alone: of 012 only the 0 is taken, and the caller then refuses the
        // 1, being neither a comma nor a closing bracket.
        if (peek('0'))
            ++m_at;
        else if (!digits())
            return false;
        // Up to 18 characters without fraction or exponent are far within a double's range, so the
        // conversion is skipped for common integers. 1e400 is wide and converts to infinity, which
        // refuses it; 1e-400 only underflows and passes.
        bool wide = m_at - start > 18;
        if (peek('.')) {
            ++m_at;
            if (!digits())
                return false;
            wide = true;
        }
        if (peek('e') || peek('E')) {
            ++m_at;
            if (peek('+') || peek('-'))
                ++m_at;
            if (!digits())
                return false;
            wide = true;
        }
        // A number past what a double holds is no JSON a reader takes; the
        // text's own end stops the conversion where the number ends.
        return !wide || finite(start);
    }

    bool finite(size_t start) const
    {
        // The conversion must see a point as the decimal separator whatever locale the process
        // runs in. The locale object is made once, on first use, and kept.
        static const locale_t plain = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        return std::isfinite(strtod_l(m_text.c_str() + start, nullptr, plain));
    }

    // An integer as JSON writes one, within 64 bits.
    static bool integer(std::string_view text, int64_t* value)
    {
        // from_chars alone would stop at the point of 3.0 or the e of 1e3; these are refused even
        // when their value is whole.
        if (text.empty() || text.find_first_of(".eE") != std::string_view::npos || (text[0] != '-' && (text[0] < '0' || text[0] > '9')))
            return false;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
        // 9223372036854775808 is one past the range: from_chars reports an error, and the member
        // counts as unusable.
        return error == std::errc() && end == text.data() + text.size();
    }

    bool codeUnit(unsigned* unit)
    {
        if (m_at + 4 > m_text.size())
            return false;
        *unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexDigit(m_text[m_at++]);
            if (digit < 0)
                return false;
            *unit = *unit * 16 + unsigned(digit);
        }
        return true;
    }

    // One character of UTF-8 as it stands, checked: no overlong forms, no
    // surrogates, nothing past U+10FFFF.
    bool utf8(size_t* length)
    {
        const auto byte = [this](size_t i) { return static_cast<unsigned char>(m_text[i]); };
        // Only measures and checks; the caller advances. C0, C1 and F5 upward cannot begin a valid
        // character and fall to the last branch.
        const unsigned lead = byte(m_at);
        size_t more = 0;
        unsigned least = 0;
        unsigned point = 0;
        if (lead < 0x80) {
            *length = 1;
            return true;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            least = 0x80;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            least = 0x800;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            least = 0x10000;
            point = lead & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at m_at + more, so that index itself must be inside the
        // text.
        if (m_at + more >= m_text.size())
            return false;
        for (size_t i = 1; i <= more; ++i) {
            if ((byte(m_at + i) & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            point = (point << 6) | (byte(m_at + i) & 0x3F);
        }
        // Catches what the lead byte alone does not show: E0 80 80 is overlong, ED A0 80 a
        // surrogate, and F4 90 80 80 gives 0x110000.
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        *length = more + 1;
        return true;
    }

    // Writes the character at `to` and moves it on. An escape is always longer than its result
    // (two characters for one byte, six for at most three, a pair's twelve for four), so the
    // writing never overtakes the reading.
    void put(unsigned point, size_t& to)
    {
        if (point < 0x80) {
            m_text[to++] = char(point);
        } else if (point < 0x800) {
            m_text[to++] = char(0xC0 | (point >> 6));
            m_text[to++] = char(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            m_text[to++] = char(0xE0 | (point >> 12));
            m_text[to++] = char(0x80 | ((point >> 6) & 0x3F));
            m_text[to++] = char(0x80 | (point & 0x3F));
        } else {
            m_text[to++] = char(0xF0 | (point >> 18));
            m_text[to++] = char(0x80 | ((point >> 12) & 0x3F));
            m_text[to++] = char(0x80 | ((point >> 6) & 0x3F));
            m_text[to++] = char(0x80 | (point & 0x3F));
        }
    }

    // A string; with `decode`, its escapes are decoded over its own bytes,
    // which are never fewer. `content` is its text: as written, or decoded.
    bool string(bool decode, std::string_view* content)
    {
        ++m_at;
        const size_t start = m_at;
        size_t to = m_at;
        bool escaped = false;
        for (;;) {
            if (m_at >= m_text.size())
                return false;
            const char c = m_text[m_at];
            if (c == '"')
                break;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                size_t length = 0;
                if (!utf8(&length))
                    return false;
                // Once an escape has shrunk the text, later characters shift left. Copying forward
                // is right for the overlap because `to` lies before m_at.
                if (decode && to != m_at) {
                    for (size_t i = 0; i < length; ++i)
                        m_text[to + i] = m_text[m_at + i];
                }
                m_at += length;
                to += length;
                continue;
            }
            escaped = true;
            if (++m_at >= m_text.size())
                return false;
            const char kind = m_text[m_at++];
            unsigned point = 0;
            switch (kind) {
            case '"': point = '"'; break;
            case '\\': point = '\\'; break;
            case '/': point = '/'; break;
            case 'b': point = '\b'; break;
            case 'f': point = '\f'; break;
            case 'n': point = '\n'; break;
            case 'r': point = '\r'; break;
            case 't': point = '\t'; break;
            case 'u': {
                if (!codeUnit(&point))
                    return false;
                // A low half is valid only directly after a high one, which the next test consumes
                // together with it; one met here stands alone.
                if (point >= 0xDC00 && point <= 0xDFFF)
                    return false;
                if (point >= 0xD800 && point <= 0xDBFF) {
                    unsigned low = 0;
                    if (!word("\\u") || !codeUnit(&low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
                }
                break;
            }
            default: return false;
            }
            if (decode)
                put(point, to);
        }
        // Without decoding, `to` does not move for escapes, so the raw text must end at m_at.
        // Decoded, the four characters a\nb become three bytes, and the stale byte left before the
        // quote lies outside the view.
        if (content)
            *content = std::string_view(m_text).substr(start, (decode && escaped ? to : m_at) - start);
        ++m_at;
        return true;
    }

public:
    // These two tell whether the latest member of each name was usable; they are checked only
    // after the whole document has been read.
    bool m_meta = false;
    bool m_base = false;

private:
    std::string& m_text;
    size_t m_at = 0;
    int m_depth = 0;
    size_t m_width = 0;
};

} // namespace

DescriptionBody readDescription(std::string& body)
{
    DescriptionBody read;
    Reader reader(body);
    if (!reader.document(read))
        return {DescriptionBody::Fault::NotJson};
    if (!reader.m_meta || !reader.m_base)
        return {DescriptionBody::Fault::Fields};
    return read;
}

// Bytes from 0x20 up pass through unchecked, so the output is valid UTF-8 only if `text` is.
// `text` must not view `out` itself, as growing `out` may move its bytes.
void appendJsonString(std::string& out, std::string_view text)
{
    static const char hexDigits[] = "0123456789abcdef";
    // Starts with the two quotes; the sum must match the cases below, so that the reserve covers
    // the whole append at once.
    size_t length = 2;
    for (const char c : text) {
        // Where char is signed, bytes of 0x80 and up are negative and would pass for control
        // characters without the cast.
        const auto byte = static_cast<unsigned char>(c);
        length += c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t' ? 2 : byte < 0x20 ? 6 : 1;
    }
    out.reserve(out.size() + length);
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hexDigits[byte >> 4];
                out += hexDigits[byte & 0x0F];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

} // namespace kestrovalen::server
