/*
 * Folds text for comparison by three routes, chosen per code unit in appendFolded(): ASCII by
 * arithmetic, the units below latinEnd from a table, and longer runs of everything else through
 * ICU. Both public folding functions go through it; normalizedLabel() also folds width and then
 * rejoins the words with single blanks. The word splitter returns views into its argument, which
 * must outlive them.
 */
#include "kit/core/TextFolding.h"

#include <QList>
#include <QtGlobal>

#include <array>
#include <string>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kestrovalen {

namespace {

// Full-width and half-width forms to their ordinary forms. The block's
// compatibility decompositions are exactly its width variants.
bool isWidthVariant(char16_t c)
{
    return c == 0x3000 || (c >= 0xFF00 && c <= 0xFFEF);
}

// Folds one run of non-ASCII text through ICU; ASCII never needs it.
void appendFoldedRun(QStringView run, bool foldWidth, std::u16string& out)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    // If ICU cannot supply its normalizers, the run is passed on unfolded rather than lost.
    if (U_FAILURE(status)) {
        out.append(run.utf16(), size_t(run.size()));
        return;
    }

    icu::UnicodeString text(reinterpret_cast<const char16_t*>(run.utf16()), int32_t(run.size()));
    if (foldWidth) {
        icu::UnicodeString widened;
        for (int32_t i = 0; i < text.length(); ++i) {
            const char16_t c = text.charAt(i);
            // Only width variants go through NFKC. Applied to the whole text it would also change
            // other characters, such as a superscript ⁵ into 5.
            if (isWidthVariant(c)) {
                UErrorCode s = U_ZERO_ERROR;
                widened += nfkc->normalize(icu::UnicodeString(c), s);
            } else {
                widened += c;
            }
        }
        text = widened;
    }
    // Case is folded before marks are stripped because folding can produce marks: İ becomes i plus
    // a combining dot, which the loop below removes.
    text.foldCase(U_FOLD_CASE_DEFAULT);
    icu::UnicodeString decomposed = nfd->normalize(text, status);
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        // Reads whole code points and steps by one or two units, so a surrogate pair is never
        // split.
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK)
            stripped.append(c);
        i += U16_LENGTH(c);
    }
    // Decomposing also takes Hangul syllables apart, though they carry no marks to strip;
    // composing joins them again.
    const icu::UnicodeString composed = nfc->normalize(stripped, status);
    if (U_FAILURE(status)) {
        out.append(run.utf16(), size_t(run.size()));
        return;
    }
    out.append(composed.getBuffer(), size_t(composed.length()));
}

// The Latin letters and the combining diacritics of European text fold one
// code unit at a time; their folds are taken from ICU once.
constexpr char16_t latinEnd = 0x0370;

// Filled on first use, which C++ makes safe across threads. The entries below 0x80 stay empty, as
// appendFolded() handles ASCII before it looks here.
const std::array<std::u16string, latinEnd>& latinFolds()
{
    static const std::array<std::u16string, latinEnd> table = [] {
        std::array<std::u16string, latinEnd> folds;
        for (char16_t c = 0x80; c < latinEnd; ++c) {
            const char16_t unit[1] = { c };
            appendFoldedRun(QStringView(unit, 1), false, folds[c]);
        }
        return folds;
    }();
    return table;
}

void appendFolded(QStringView text, bool foldWidth, std::u16string& out)
{
    const std::array<std::u16string, latinEnd>& latin = latinFolds();
    const qsizetype n = text.size();
    const char16_t* data = text.utf16();
    for (qsizetype i = 0; i < n;) {
        const char16_t c = data[i];
        if (c < 0x80) {
            out.push_back(c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c);
            ++i;
            continue;
        }
        if (c < latinEnd) {
            out += latin[c];
            ++i;
            continue;
        }
        // Surrogates lie above latinEnd, so a run never ends in the middle of a pair.
        qsizetype j = i + 1;
        while (j < n && data[j] >= latinEnd)
            ++j;
        appendFoldedRun(text.mid(i, j - i), foldWidth, out);
        i = j;
    }
}

QString fold(QStringView text, bool foldWidth)
{
    std::u16string out;
    out.reserve(size_t(text.size()));
    appendFolded(text, foldWidth, out);
    return QString::fromUtf16(out.data(), qsizetype(out.size()));
}

} // namespace

QString foldCaseAndDiacritics(QStringView text)
{
    return fold(text, false);
}

QList<QStringView> whitespaceSeparatedWords(QStringView text)
{
    QList<QStringView> words;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        while (i < n && text[i].isSpace())
            ++i;
        qsizetype j = i;
        while (j < n && !text[j].isSpace())
            ++j;
        // White space at the end of the text leaves j equal to i, which must not add an empty
        // word.
        if (j > i)
            words.append(text.mid(i, j - i));
        i = j;
    }
    return words;
}

QString normalizedLabel(QStringView text)
{
    QString folded = fold(text, true);
    folded.replace(QChar(0x00DF), QLatin1String("ss"));
    QString out;
    out.reserve(folded.size());
    // The words point into `folded`, which must stay unchanged until the loop is done.
    for (const QStringView word : whitespaceSeparatedWords(folded)) {
        if (!out.isEmpty())
            out += QLatin1Char(' ');
        out += word;
    }
    return out;
}

} // namespace kestrovalen
