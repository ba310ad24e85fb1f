// The SANE adapter against option tables of the shapes real backends give,
// which SANE's test scanner cannot take: how a feeder offers both sides, a
// bed without millimetres, names of USB and network devices, and frames of
// unknown length.
#include "app/scan/SaneOptions_p.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <limits>

using namespace kestrovalen;
using Type = ScannerFunctionalUnit::Type;

namespace {

// A device made of a table of options and a frame that is read from a generator.
class OptionTable final : public sane::Handle {
public:
    // Adds a string option limited to a list of words. The entry owns the words and the pointer
    // array, and the descriptor only borrows them.
    OptionTable& list(const char* name, const QStringList& values, bool active = true)
    {
        Entry& entry = add(name, SANE_TYPE_STRING, active);
        for (const QString& value : values)
            entry.words.push_back(value.toUtf8());
        for (const QByteArray& word : entry.words)
            entry.list.push_back(word.constData());
        // SANE string lists end with a null pointer, and a reader walking the list finds its end
        // by nothing else.
        entry.list.push_back(nullptr);
        // For a string option this is the room a caller must provide, terminator included. The
        // longest word used here, "Automatic Document Feeder", needs 26 bytes.
        entry.descriptor.size = 64;
        entry.descriptor.constraint_type = SANE_CONSTRAINT_STRING_LIST;
        entry.descriptor.constraint.string_list = entry.list.data();
        // The first word is the starting value, so a source list begins at "Flatbed" and an
        // adf-mode list at "Simplex" until something is set.
        entry.text = entry.words.empty() ? QByteArray() : entry.words.front();
        return *this;
    }
    OptionTable& flag(const char* name, bool active = true)
    {
        // The word stays 0 until it is set, so a switch reads back as "0" even when nobody has
        // written to it.
        add(name, SANE_TYPE_BOOL, active).descriptor.size = sizeof(SANE_Word);
        return *this;
    }
    // A length option with its range, in millimetres or pixels.
    OptionTable& length(const char* name, double max, SANE_Unit unit = SANE_UNIT_MM)
    {
        Entry& entry = add(name, SANE_TYPE_FIXED, true);
        entry.descriptor.size = sizeof(SANE_Word);
        entry.descriptor.unit = unit;
        // SANE_FIX stores 16.16 fixed point, so 215.9 comes back off by a tiny fraction; the bed
        // test compares with a tolerance for that reason. The last 0 means the range has no step.
        entry.range = {SANE_FIX(0), SANE_FIX(max), 0};
        entry.descriptor.constraint_type = SANE_CONSTRAINT_RANGE;
        entry.descriptor.constraint.range = &entry.range;
        return *this;
    }

    // The value set last, as text.
    QString value(const char* name) const
    {
        // Searches by name and turns a number into decimal text, so a switch that is on gives "1".
        // An unknown name gives an empty string, which then fails against any expected
        // "option=value" pair.
        for (const Entry& entry : entries) {
            if (entry.name == name)
                return entry.descriptor.type == SANE_TYPE_STRING ? QString::fromUtf8(entry.text)
                                                                 : QString::number(entry.word);
        }
        return {};
    }

    const SANE_Option_Descriptor* descriptor(SANE_Int option) override
    {
        // Option 0 is SANE's option count, so entry i of the table has option number i + 1. A
        // number past the last entry gives null.
        if (option == 0)
            return &count;
        return option <= SANE_Int(entries.size()) ? &entries[size_t(option - 1)].descriptor : nullptr;
    }
    SANE_Status control(SANE_Int option, SANE_Action action, void* value, SANE_Int*) override
    {
        if (option == 0) {
            // The count can be read but not set. It includes option 0 itself: a table with two
            // entries reports 3.
            if (action != SANE_ACTION_GET_VALUE)
                return SANE_STATUS_INVAL;
            *static_cast<SANE_Int*>(value) = SANE_Int(entries.size()) + 1;
            return SANE_STATUS_GOOD;
        }
        Entry& entry = entries.at(size_t(option - 1));
        const bool text = entry.descriptor.type == SANE_TYPE_STRING;
        if (action == SANE_ACTION_GET_VALUE) {
            // A string is copied with its terminating zero, hence the one byte more than its size.
            // The caller's buffer has to hold that much.
            if (text)
                std::memcpy(value, entry.text.constData(), size_t(entry.text.size()) + 1);
            else
                *static_cast<SANE_Word*>(value) = entry.word;
            return SANE_STATUS_GOOD;
        }
        // Setting an inactive option is refused and leaves its value alone, while reading it still
        // works. The inactive adf-mode shape depends on this: its value remains "Simplex".
        // Automatic setting is refused as well.
        if (action != SANE_ACTION_SET_VALUE || !SANE_OPTION_IS_ACTIVE(entry.descriptor.cap))
            return SANE_STATUS_INVAL;
        // The text is copied up to its zero byte, so the caller's buffer may go away after the
        // call.
        if (text)
            entry.text = QByteArray(static_cast<const char*>(value));
        else
            entry.word = *static_cast<SANE_Word*>(value);
        return SANE_STATUS_GOOD;
    }
    SANE_Status parameters(SANE_Parameters& out) override
    {
        // The frame is whatever the test has put there; options that were set do not change it.
        out = frame;
        return SANE_STATUS_GOOD;
    }
    // Starting does not rewind the byte count, so one table delivers its frame once. Tests take a
    // new table for another scan.
    SANE_Status start() override { return SANE_STATUS_GOOD; }
    SANE_Status read(SANE_Byte* data, SANE_Int size, SANE_Int& length) override
    {
        // The length is cleared first so that the end of the frame is reported together with no
        // data.
        length = 0;
        if (sent >= frameBytes)
            return SANE_STATUS_EOF;
        // The smaller of the caller's buffer and the rest of the frame, compared in 64 bits
        // because the rest can exceed a SANE_Int. The result is at most the buffer size, so the
        // cast back fits.
        length = SANE_Int(std::min<qint64>(size, frameBytes - sent));
        std::memset(data, 0x80, size_t(length));
        sent += length;
        return SANE_STATUS_GOOD;
    }

    SANE_Parameters frame {};
    qint64 frameBytes = 0; // what the device sends before its end; huge for a feeder that never stops
    // Bytes handed out so far. The tests read it to see how far a reader went before giving up.
    qint64 sent = 0;

private:
    // The descriptor points into its own entry: at the name, the pointer list and the range. An
    // entry must therefore stay where it was created, since a copy would still point at the old
    // one.
    struct Entry {
        QByteArray name;
        SANE_Option_Descriptor descriptor {};
        std::vector<QByteArray> words;
        std::vector<SANE_String_Const> list;
        SANE_Range range {};
        QByteArray text;
        SANE_Word word = 0;
    };
    Entry& add(const char* name, SANE_Value_Type type, bool active)
    {
        Entry& entry = entries.emplace_back();
        entry.name = name;
        entry.descriptor.name = entry.name.constData();
        entry.descriptor.type = type;
        // Both capabilities make the option readable and settable by software; the inactive bit is
        // what SANE_OPTION_IS_ACTIVE tests for.
        entry.descriptor.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT | (active ? 0 : SANE_CAP_INACTIVE);
        return entry;
    }

    SANE_Option_Descriptor count {"", "", "", SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), SANE_CAP_SOFT_DETECT,
                                  SANE_CONSTRAINT_NONE, {nullptr}};
    std::deque<Entry> entries; // stable addresses: descriptors point into them
};

} // namespace

// Each shape runs through the adapter's whole path: capabilities are read from the table, a source
// is chosen into a job, the job is applied, and the values are read back from the table.
TEST(SaneOptions, TheFeedersSecondSideIsFoundInEveryShapeBackendsGiveIt)
{
    struct Shape {
        const char* backend;
        std::function<void(OptionTable&)> build;
        bool offered;
        // What a two-sided and a one-sided feeder scan set: "option=value" pairs.
        QStringList twoSided;
        QStringList oneSided;
    };
    // Returns a builder for tables with nothing but a source list. The inner lambda copies the
    // values because it runs long after the outer call has returned.
    const auto sources = [](QStringList values) { return [values](OptionTable& table) { table.list("source", values); }; };
    const QList<Shape> shapes {
        {"duplex source", sources({"Flatbed", "ADF Front", "ADF Duplex"}), true, {"source=ADF Duplex"},
         {"source=ADF Front"}},
        {"duplex alone", sources({"Flatbed", "ADF", "Duplex"}), true, {"source=Duplex"}, {"source=ADF"}},
        {"a yes/no switch",
         [](OptionTable& table) { table.list("source", {"Flatbed", "ADF"}).flag("duplex"); }, true,
         {"source=ADF", "duplex=1"}, {"source=ADF", "duplex=0"}},
        {"an adf-mode list",
         [](OptionTable& table) {
             table.list("source", {"Flatbed", "Automatic Document Feeder"}).list("adf-mode", {"Simplex", "Duplex"});
         },
         true, {"source=Automatic Document Feeder", "adf-mode=Duplex"},
         {"source=Automatic Document Feeder", "adf-mode=Simplex"}},
        {"an inactive adf-mode (no second side)",
         [](OptionTable& table) {
             table.list("source", {"Flatbed", "Automatic Document Feeder"}).list("adf-mode", {"Simplex", "Duplex"}, false);
         },
         false, {"source=Automatic Document Feeder", "adf-mode=Simplex"},
         {"source=Automatic Document Feeder", "adf-mode=Simplex"}},
        {"one side only", sources({"Flatbed", "ADF"}), false, {"source=ADF"}, {"source=ADF"}},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.backend);
        for (const bool both : {true, false}) {
            // A new table for each pass, so that values set by the two-sided pass cannot make the
            // one-sided pass succeed.
            OptionTable table;
            shape.build(table);
            const sane::Capabilities capabilities = sane::readCapabilities(table);
            EXPECT_EQ(sane::feederDuplex(capabilities), shape.offered);
            sane::ScanJob job;
            // Both sides are requested only where the shape offers them. That is why shapes
            // without a second side list the same pairs twice.
            sane::chooseSource(job, capabilities, Type::documentFeeder, both && shape.offered);
            sane::applyJob(table, job);
            QStringList set;
            for (const QString& pair : both ? shape.twoSided : shape.oneSided) {
                // Keeps the name before the "=" and pairs it with the value now in the table:
                // "duplex=1" becomes "duplex" plus what was really set. Options outside the
                // expected list are not compared.
                const QString name = pair.section(u'=', 0, 0);
                set << name + u'=' + table.value(name.toUtf8().constData());
            }
            EXPECT_EQ(set, both ? shape.twoSided : shape.oneSided);
            // The flatbed never gets a second side.
            sane::ScanJob flatbed;
            // Asks for both sides on the flatbed too, in the first pass, to show that the request
            // is ignored there.
            sane::chooseSource(flatbed, capabilities, Type::flatbed, both);
            EXPECT_EQ(flatbed.source, QStringLiteral("Flatbed"));
            EXPECT_FALSE(flatbed.duplexSwitch);
        }
    }
}

TEST(SaneOptions, TheBedIsKnownOnlyInMillimetres)
{
    OptionTable millimetres;
    millimetres.length("tl-x", 215.9).length("tl-y", 297).length("br-x", 215.9).length("br-y", 297);
    const QSizeF bed = sane::readCapabilities(millimetres).bedMillimetres;
    EXPECT_NEAR(bed.width(), 215.9, 0.001);
    EXPECT_NEAR(bed.height(), 297, 0.001);

    OptionTable pixels;
    pixels.length("tl-x", 2550, SANE_UNIT_PIXEL).length("tl-y", 3507, SANE_UNIT_PIXEL)
        .length("br-x", 2550, SANE_UNIT_PIXEL).length("br-y", 3507, SANE_UNIT_PIXEL);
    const QSizeF unknown = sane::readCapabilities(pixels).bedMillimetres;
    // A QSizeF of 0 by 0 counts as valid, so this demands a negative side, as in a
    // default-constructed size, and not merely an empty bed.
    EXPECT_FALSE(unknown.isValid());
}

TEST(SaneOptions, DeviceNamesSayHowTheScannerIsReached)
{
    using Transport = ScannerDevice::Transport;
    // The backend name alone does not decide: hpaio appears with both transports. Nor does a
    // "libusb" anywhere in the name, since the "net:" row contains one but is reached through
    // another host.
    const struct {
        const char* name;
        std::optional<Transport> transport;
    } names[] = {
        {"hpaio:/usb/Muster_3520_series?serial=CN1234", Transport::usb},
        {"epson2:libusb:001:004", Transport::usb},
        {"genesys:libusb:002:003", Transport::usb},
        {"brother4:bus2;dev1", Transport::usb},
        {"utsushi:esci:usb:/sys/devices/pci0000:00/usb1/1-1", Transport::usb},
        {"hpaio:/net/Muster_Pro?ip=192.168.1.20", Transport::network},
        {"epson2:net:192.168.1.21", Transport::network},
        {"escl:https://192.168.1.22:443", Transport::network},
        {"airscan:e0:Musterscan MF74", Transport::network},
        {"net:scanserver:genesys:libusb:001:002", Transport::network},
        {"test:0", std::nullopt},
    };
    for (const auto& row : names)
        EXPECT_EQ(sane::transportOf(QString::fromLatin1(row.name)), row.transport) << row.name;
}

TEST(SaneOptions, FramesOfUnknownLengthAreReadOnlyUpToAPage)
{
    const struct {
        const char* frame;
        SANE_Frame format;
        int depth;
        bool lastFrame;
    } frames[] = {
        {"16-bit grey", SANE_FRAME_GRAY, 16, true},
        {"one pass of three", SANE_FRAME_RED, 8, false},
        {"8-bit colour", SANE_FRAME_RGB, 8, true},
    };
    for (const auto& row : frames) {
        SCOPED_TRACE(row.frame);
        OptionTable device;
        const int samples = row.format == SANE_FRAME_RGB ? 3 : 1;
        // Bytes per line follow from samples and depth: 2000 for 16-bit grey, 1000 for the single
        // pass, 3000 for colour. A line count of -1 is SANE's way to say that the height is
        // unknown.
        device.frame = {row.format, row.lastFrame, samples * 1000 * row.depth / 8, 1000, -1, row.depth};
        // A feeder that never says the sheet has ended.
        device.frameBytes = std::numeric_limits<qint64>::max();
        SANE_Status status = SANE_STATUS_GOOD;
        EXPECT_TRUE(sane::readImage(device, status).isNull());
        EXPECT_EQ(status, SANE_STATUS_NO_MEM);
        // The limit is a number of lines, the pixel maximum divided by the width of 1000, times
        // the bytes per line. On top come 262144 bytes of slack for reading in blocks.
        EXPECT_LE(device.sent, sane::maxFramePixels / 1000 * device.frame.bytes_per_line + (1 << 18));

        // A sheet that ends is read whole.
        OptionTable sheet;
        // The table has a single frame to give, so the three-pass row is read as grey here, with
        // the last-frame mark set.
        sheet.frame = {row.format == SANE_FRAME_RED ? SANE_FRAME_GRAY : row.format, true,
                       samples * 1000 * row.depth / 8, 1000, -1, row.depth};
        // With the height still announced as -1, the reader has to find the 1400 lines from the
        // bytes: 2,800,000 at 2000 per line for 16-bit grey.
        sheet.frameBytes = qint64(sheet.frame.bytes_per_line) * 1400;
        const QImage image = sane::readImage(sheet, status);
        // The status still held SANE_STATUS_NO_MEM from the endless frame, so this also shows that
        // a good read overwrites it.
        EXPECT_EQ(status, SANE_STATUS_GOOD);
        EXPECT_EQ(image.size(), QSize(1000, 1400));
    }

    // A frame announced larger than a page is refused before it is read.
    OptionTable huge;
    // This time the height is known: 20000 by 20000 is 400 million pixels, so the refusal can come
    // from the parameters alone.
    huge.frame = {SANE_FRAME_GRAY, true, 20000, 20000, 20000, 8};
    huge.frameBytes = std::numeric_limits<qint64>::max();
    SANE_Status status = SANE_STATUS_GOOD;
    EXPECT_TRUE(sane::readImage(huge, status).isNull());
    EXPECT_EQ(status, SANE_STATUS_NO_MEM);
    EXPECT_EQ(huge.sent, 0);
}
