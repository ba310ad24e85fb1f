/*
 * Checks readDescription and appendJsonString with nlohmann::json as the reference. Reading is
 * driven by a table: each row's body is copied and read and the fault compared, and only accepted
 * rows go on to have their values, the place of their text and the reference's own result checked.
 * Writing is checked by a round trip, in which the reference must read back the text that was
 * appended. Bodies over the reader's limits on depth, number of values or size of a number count
 * as not JSON, even where their grammar is correct.
 */
#include "server/DescriptionBody.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

using kestrovalen::server::DescriptionBody;
using kestrovalen::server::readDescription;

// A description's body is read in one pass, its text decoded where it
// stands: what a JSON reader takes as an object with a text "meta" and an
// integer "baseRevision" is taken with the same values, whatever else the
// object holds; everything else is refused, as not JSON or for its fields.
TEST(DescriptionBody, ReadsWhatAJsonReaderReadsInPlace)
{
    using Fault = DescriptionBody::Fault;
    // For a refused body only the fault counts: the empty meta and zero base in those rows are
    // fillers that are not compared.
    struct Case {
        const char* name;
        std::string body;
        Fault fault;
        std::string meta;
        int64_t base;
    };
    // The outer object is the first level, so 31 arrays inside it make 32, the deepest nesting
    // still accepted. The row with 32 arrays makes 33 and is refused.
    std::string deep = R"({"meta":"m","baseRevision":1,"x":)";
    for (int i = 0; i < 31; ++i)
        deep += '[';
    deep += std::string(31, ']') + '}';
    // 300 zeros with commas and a last one without make 301 values in the array alone, past the
    // limit of 256 whether or not the other members count.
    std::string wide = R"({"meta":"m","baseRevision":1,"x":[)";
    for (int i = 0; i < 300; ++i)
        wide += "0,";
    wide += "0]}";
    // Fields means the body is JSON but a member is absent or of the wrong kind. Of two members
    // with one name the last decides, so a text followed by null is refused too.
    // 9223372036854775807 is the largest int64_t; one more is still a well-formed number and so
    // fails for its field, while 01 breaks the grammar and is not JSON.
    const Case cases[] = {
        {"plain", R"({"meta":"c2VhbGVk","baseRevision":7})", Fault::None, "c2VhbGVk", 7},
        {"spaced, other members", " \r\n{ \"x\" : [1, {\"y\": null}], \"baseRevision\" : -2 ,\"meta\":\"a/b\" }\t", Fault::None,
         "a/b", -2},
        {"escapes", R"({"meta":"a\/b\"\\\n\u00fc\ud83d\ude00","baseRevision":0})", Fault::None,
         "a/b\"\\\n\xc3\xbc\xf0\x9f\x98\x80", 0},
        {"an escaped name", R"({"\u006deta":"m","baseRevision":0})", Fault::None, "m", 0},
        {"the last of two", R"({"meta":"first","meta":"second","baseRevision":1,"baseRevision":2})", Fault::None, "second", 2},
        {"UTF-8 as it stands", "{\"meta\":\"m\xc3\xbc\",\"baseRevision\":0}", Fault::None, "m\xc3\xbc", 0},
        {"after a byte order mark", "\xEF\xBB\xBF{\"meta\":\"m\",\"baseRevision\":3}", Fault::None, "m", 3},
        {"nested 32 deep", deep, Fault::None, "m", 1},
        {"largest revision", R"({"meta":"","baseRevision":9223372036854775807})", Fault::None, "", 9223372036854775807},
        {"no meta", R"({"baseRevision":0})", Fault::Fields, "", 0},
        {"meta not a text", R"({"meta":5,"baseRevision":0})", Fault::Fields, "", 0},
        {"text, then not", R"({"meta":"m","meta":null,"baseRevision":0})", Fault::Fields, "", 0},
        {"revision a text", R"({"meta":"m","baseRevision":"0"})", Fault::Fields, "", 0},
        {"revision a fraction", R"({"meta":"m","baseRevision":1.0})", Fault::Fields, "", 0},
        {"revision an exponent", R"({"meta":"m","baseRevision":1e3})", Fault::Fields, "", 0},
        {"revision past 64 bits", R"({"meta":"m","baseRevision":9223372036854775808})", Fault::Fields, "", 0},
        {"an array", R"([{"meta":"m","baseRevision":0}])", Fault::NotJson, "", 0},
        {"trailing bytes", R"({"meta":"m","baseRevision":0} x)", Fault::NotJson, "", 0},
        {"two objects", R"({"meta":"m","baseRevision":0}{})", Fault::NotJson, "", 0},
        {"trailing comma", R"({"meta":"m","baseRevision":0,})", Fault::NotJson, "", 0},
        {"cut short", R"({"meta":"m","baseRevision":)", Fault::NotJson, "", 0},
        {"unclosed text", R"({"meta":"m,"baseRevision":0})", Fault::NotJson, "", 0},
        {"raw line break", "{\"meta\":\"a\nb\",\"baseRevision\":0}", Fault::NotJson, "", 0},
        {"bad escape", R"({"meta":"\x41","baseRevision":0})", Fault::NotJson, "", 0},
        {"lone surrogate", R"({"meta":"\ud83d","baseRevision":0})", Fault::NotJson, "", 0},
        {"invalid UTF-8", "{\"meta\":\"\xc0\xaf\",\"baseRevision\":0}", Fault::NotJson, "", 0},
        {"leading zero", R"({"meta":"m","baseRevision":01})", Fault::NotJson, "", 0},
        {"bare word", R"({"meta":"m","baseRevision":0,"x":tru})", Fault::NotJson, "", 0},
        {"nested 33 deep", "{\"x\":" + std::string(32, '[') + std::string(32, ']') + "}", Fault::NotJson, "", 0},
        {"over 256 values", wide, Fault::NotJson, "", 0},
        {"a number past a double", R"({"meta":"m","baseRevision":0,"x":1e400})", Fault::NotJson, "", 0},
        {"an integer past a double", "{\"meta\":\"m\",\"baseRevision\":0,\"x\":" + std::string(400, '9') + "}", Fault::NotJson, "", 0},
        {"a number near nothing", R"({"meta":"m","baseRevision":0,"x":-1.5e-400})", Fault::None, "m", 0},
    };
    for (const Case& c : cases) {
        // Reading decodes inside the buffer it is given, so it gets a copy and the reference
        // parser below still sees the original bytes. The copy must outlive the result, whose text
        // lies in it.
        std::string body = c.body;
        const DescriptionBody read = readDescription(body);
        EXPECT_EQ(read.fault, c.fault) << c.name;
        if (c.fault != Fault::None)
            continue;
        EXPECT_EQ(read.meta, c.meta) << c.name;
        EXPECT_EQ(read.baseRevision, c.base) << c.name;
        EXPECT_TRUE(read.meta.empty() || (read.meta.data() >= body.data() && read.meta.data() < body.data() + body.size()))
            << c.name << ": read where it stands";
        // A JSON reader agrees.
        const auto parsed = nlohmann::json::parse(c.body, nullptr, false);
        // With exceptions switched off a failed parse gives a discarded value, which is no object.
        // Stopping here matters because the lookups below, on a const value, need their keys to
        // exist.
        ASSERT_TRUE(parsed.is_object()) << c.name;
        EXPECT_EQ(parsed["meta"].get<std::string>(), c.meta) << c.name;
        EXPECT_EQ(parsed["baseRevision"].get<int64_t>(), c.base) << c.name;
    }
}

// Texts are written back as JSON reads them.
TEST(DescriptionBody, TextsAreWrittenAsJsonReadsThem)
{
    // The second text mixes characters that have a short escape with \x01 and \x1f, which have
    // none, and adds a slash and a two-byte UTF-8 character. The empty text must still give a pair
    // of quotes.
    for (const std::string& text : {std::string("c2VhbGVk+/="), std::string("\"\\\b\f\n\r\t\x01\x1f/\xc3\xbc"), std::string()}) {
        // The leading x shows that the text is appended: had it replaced the string, substr(1)
        // would cut off the opening quote and the parse would throw.
        std::string out = "x";
        kestrovalen::server::appendJsonString(out, text);
        EXPECT_EQ(nlohmann::json::parse(out.substr(1)).get<std::string>(), text);
    }
}
