// The package reader on packages built here byte by byte: what opens, what is ours, and which entries can be read
// when the directory or a local header lies (overlaps, sizes past the data, huge declared sizes, Zip64 fields).
#include "package/package_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "package/entry_inflate.h"
#include "package/output_zip.h"
#include "package/own_package.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

using Bytes = std::vector<uint8_t>;

// ZIP fields are little-endian, so the low byte goes first: 0x0102 is appended as 02 01. The wider
// versions build on this one, low half first.
void put16(Bytes& b, uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void put32(Bytes& b, uint32_t v) { put16(b, v & 0xFFFF), put16(b, v >> 16); }
void put64(Bytes& b, uint64_t v) { put32(b, uint32_t(v)), put32(b, uint32_t(v >> 32)); }
// Overwrites in place without changing the size, so recorded offsets stay valid. The caller must
// keep at and at + 1 inside the buffer.
void set16(Bytes& b, size_t at, uint32_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
void set32(Bytes& b, size_t at, uint32_t v) { set16(b, at, v & 0xFFFF), set16(b, at + 2, v >> 16); }
uint32_t get32(const Bytes& b, size_t at) {
    // The top byte is widened to unsigned before its shift. As a plain int, a byte of 0x80 or more
    // moved up by 24 would reach the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// Where the builder put things, for the cases to patch.
struct Layout {
    // Index i in local and central belongs to file i. The offsets describe the bytes as built, so
    // a patch that inserts or removes bytes makes those behind that point stale.
    std::vector<size_t> local;    // local headers
    std::vector<size_t> central;  // central headers
    size_t directory = 0;         // the directory's start
    size_t end = 0;               // the end record
};

// Three entries named as ours, the first two deflated by the package's own compressor, the third stored.
// zip64: the central headers keep their sizes and offsets in Zip64 extra fields, and Zip64 end records come first.
Bytes buildPackage(const std::vector<Bytes>& files, bool zip64, Layout& at) {
    Bytes out;
    std::vector<CompressedEntry> packed(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        // The compressor also supplies the CRC of the uncompressed bytes, which is why the stored
        // entry goes through it too. Only its data and stored flag are replaced afterwards.
        EXPECT_TRUE(compressEntry(files[i].data(), files[i].size(), packed[i]));
        if (i == 2) {  // stored
            packed[i].data = files[i];
            packed[i].stored = true;
        }
    }
    auto name = [](size_t i) {
        char n[32];
        // The length is fixed: 5 characters for the folder, 6 digits and 4 for the extension make
        // the 15 written into the headers. Index 0 gives case/000001.dcm, since numbering starts
        // at one.
        std::snprintf(n, sizeof n, "case/%06zu.dcm", i + 1);
        return std::string(n);
    };
    for (size_t i = 0; i < files.size(); ++i) {
        // Taken before the signature is written, so it is the header's first byte. The fixed part
        // is 30 bytes and the name 15, so data starts 45 bytes after this offset.
        at.local.push_back(out.size());
        put32(out, 0x04034b50);
        put16(out, 20), put16(out, 0), put16(out, packed[i].stored ? 0 : 8), put32(out, 0);  // version, flags, time
        // With the fields before it, this puts the flags at 6, the method at 8, the CRC at 14 and
        // the two sizes at 18 and 22. The cases patch by these positions. Local headers carry real
        // sizes in the Zip64 form as well.
        put32(out, packed[i].crc), put32(out, uint32_t(packed[i].data.size())), put32(out, uint32_t(files[i].size()));
        put16(out, 15), put16(out, 0);
        for (char c : name(i)) out.push_back(uint8_t(c));
        out.insert(out.end(), packed[i].data.begin(), packed[i].data.end());
    }
    at.directory = out.size();
    for (size_t i = 0; i < files.size(); ++i) {
        // Positions the cases use from here: method 10, CRC 16, compressed size 20, uncompressed
        // size 24, comment length 32, local header offset 42, name 46.
        at.central.push_back(out.size());
        put32(out, 0x02014b50);
        put16(out, 20), put16(out, 20), put16(out, 0), put16(out, packed[i].stored ? 0 : 8), put32(out, 0);
        put32(out, packed[i].crc);
        // All ones in a 32-bit field means that the value is in the Zip64 extra field. The reader
        // must take it from there, however small the real value is.
        put32(out, zip64 ? 0xFFFFFFFF : uint32_t(packed[i].data.size()));
        put32(out, zip64 ? 0xFFFFFFFF : uint32_t(files[i].size()));
        // The extra field takes 28 bytes: a two-byte id, a two-byte length and three eight-byte
        // values. The length written inside it counts only the 24 bytes of values.
        put16(out, 15), put16(out, zip64 ? 28 : 0), put16(out, 0);  // name, extra and comment lengths
        put16(out, 0), put16(out, 0), put32(out, 0);                // disk, attributes
        put32(out, zip64 ? 0xFFFFFFFF : uint32_t(at.local[i]));
        for (char c : name(i)) out.push_back(uint8_t(c));
        if (zip64) {  // id 1: uncompressed size, compressed size, local header offset
            put16(out, 1), put16(out, 24);
            // The format fixes this order, uncompressed size before compressed size, the same way
            // round as in no other header here.
            put64(out, files[i].size()), put64(out, packed[i].data.size()), put64(out, at.local[i]);
        }
    }
    // Measured before the Zip64 records are added, because the directory's size covers the central
    // headers alone.
    const size_t directorySize = out.size() - at.directory;
    if (zip64) {
        const size_t record = out.size();
        // The length of 44 leaves out the signature and the length field itself, 12 bytes of the
        // record's 56. The entry counts therefore begin at byte 24 of the record.
        put32(out, 0x06064b50), put64(out, 44), put16(out, 45), put16(out, 45), put32(out, 0), put32(out, 0);
        put64(out, files.size()), put64(out, files.size()), put64(out, directorySize), put64(out, at.directory);
        // The locator is 20 bytes long and holds the absolute offset of the record before it.
        // Counting back from the end record, the locator is at end - 20 and the Zip64 record at
        // end - 20 - 56.
        put32(out, 0x07064b50), put32(out, 0), put64(out, record), put32(out, 1);
    }
    at.end = out.size();
    put32(out, 0x06054b50), put16(out, 0), put16(out, 0);
    // The count is written twice, for this disk and for the whole archive. Both must agree, so a
    // case that changes the count patches bytes 8 and 10 of the end record together.
    put16(out, zip64 ? 0xFFFF : uint32_t(files.size())), put16(out, zip64 ? 0xFFFF : uint32_t(files.size()));
    put32(out, zip64 ? 0xFFFFFFFF : uint32_t(directorySize)), put32(out, zip64 ? 0xFFFFFFFF : uint32_t(at.directory));
    put16(out, 0);
    return out;
}

std::vector<Bytes> sampleFiles() {
    std::vector<Bytes> files;
    // The first size is far above 64 KiB, so streaming it needs refills. The last one is the entry
    // that buildPackage stores, so its data length is exactly 300.
    for (size_t size : {size_t{700000}, size_t{4099}, size_t{300}}) {
        Bytes f(size);
        uint32_t x = uint32_t(size);
        // A ramp rising by one every 64 bytes plus noise from 0 to 7, the generator's top three
        // bits. At i = 640 the value lies between 10 and 17. The data compresses, yet not to
        // almost nothing, and seeding with the size makes each run the same.
        for (size_t i = 0; i < size; ++i) f[i] = uint8_t(i / 64 + ((x = x * 1103515245u + 12345u) >> 29));
        files.push_back(f);
    }
    return files;
}

// The entry whole, and again as it streams in uneven steps.
bool readsWhole(PackageReader& r, size_t i, const Bytes& want) {
    Bytes got;
    return r.readEntry(i, got) && got == want;
}
bool readsStreamed(PackageReader& r, size_t i, const Bytes& want) {
    EntryStream in(r, i);
    // Ten spare bytes let a stream that gives too much show itself: the length then differs from
    // the wanted one instead of being cut to fit.
    Bytes got(want.size() + 10);
    size_t have = 0, n = 0, step = 1;
    // The steps grow as 1, 4, 13, 40, so reads end at odd places in the data. The smaller of step
    // and free room keeps each read inside the buffer, and a read of zero ends the loop.
    while (have < got.size() && (n = in.read(got.data() + have, std::min(step, got.size() - have))) > 0) {
        have += n;
        step = step * 3 + 1;
    }
    got.resize(have);
    // A zero read alone does not tell a proper end from damage, so finish() has to agree before
    // the bytes are compared.
    return in.finish() && got == want;
}

TEST(PackageReader, HostileDirectoriesAndLocalHeadersKeepEveryEntryInsideItsOwnBytes) {
    const std::vector<Bytes> files = sampleFiles();
    struct Case {
        const char* name;
        bool zip64;
        // Gets the finished bytes and the layout, and changes only what its case is about. Where
        // the directory's CRC or sizes change, most cases also set flag bit 3 (value 8) in the
        // local header. That leaves those values to a data descriptor, so the local header's own
        // copy is no disagreement.
        std::function<void(Bytes&, const Layout&)> patch;
        PackageOpen open;
        // Left empty where the package does not open, since the loop moves on before looking at
        // it.
        std::vector<bool> readable;  // per entry, whole and streamed alike
    };
    const auto none = [](Bytes&, const Layout&) {};
    const std::vector<Case> cases = {
        {"intact", false, none, PackageOpen::ok, {true, true, true}},
        {"Zip64 end records and extra fields", true, none, PackageOpen::ok, {true, true, true}},
        {"local name disagrees",
         false,
         [](Bytes& b, const Layout& a) { b[a.local[1] + 30 + 10] = '9'; },
         PackageOpen::ok,
         {true, false, true}},
        {"local method disagrees",
         false,
         [](Bytes& b, const Layout& a) { set16(b, a.local[2] + 8, 8); },
         PackageOpen::ok,
         {true, true, false}},
        {"local CRC disagrees",
         false,
         [](Bytes& b, const Layout& a) { b[a.local[0] + 14] ^= 1; },
         PackageOpen::ok,
         {false, true, true}},
        {"local CRC left to a data descriptor",
         false,
         [](Bytes& b, const Layout& a) { b[a.local[0] + 14] ^= 1, set16(b, a.local[0] + 6, 8); },
         PackageOpen::ok,
         {true, true, true}},
        {"directory CRC wrong",
         false,
         [](Bytes& b, const Layout& a) { b[a.central[1] + 16] ^= 1, set16(b, a.local[1] + 6, 8); },
         PackageOpen::ok,
         {true, false, true}},
        // The local header found there is the other entry's: only the entry it names is read.
        {"two entries at one offset",
         false,
         [](Bytes& b, const Layout& a) { set32(b, a.central[1] + 42, uint32_t(a.local[0])); },
         PackageOpen::ok,
         {true, false, true}},
        {"an offset into another entry's data",
         false,
         [](Bytes& b, const Layout& a) { set32(b, a.central[1] + 42, uint32_t(a.local[0] + 1000)); },
         PackageOpen::ok,
         {true, false, true}},
        // A real local header inside an entry's data: the two would share bytes, so the one around it is not read.
        {"a copy of the next local header inside the data before it",
         false,
         [](Bytes& b, const Layout& a) {
             // The 45 bytes are the whole local header, 30 fixed and 15 of name. They overwrite
             // compressed bytes 1955 to 1999 of the first entry, so the file keeps its length and
             // the other offsets hold.
             std::copy(b.begin() + ptrdiff_t(a.local[1]), b.begin() + ptrdiff_t(a.local[1] + 45),
                       b.begin() + ptrdiff_t(a.local[0] + 2000));
             // The second entry now meets a header that agrees with its directory record. What
             // follows the copy is still the first entry's data, so neither of the two can be
             // read.
             set32(b, a.central[1] + 42, uint32_t(a.local[0] + 2000));
         },
         PackageOpen::ok,
         {false, false, true}},
        {"data runs into the next entry",
         false,
         [](Bytes& b, const Layout& a) {
             // The first entry's data ends where the second local header starts, so 20 more bytes
             // would take in the first 20 of that header. The second entry keeps its own bytes and
             // stays readable.
             set32(b, a.central[0] + 20, get32(b, a.central[0] + 20) + 20), set16(b, a.local[0] + 6, 8);
         },
         PackageOpen::ok,
         {false, true, true}},
        {"stored data runs into the directory",
         false,
         [](Bytes& b, const Layout& a) {
             // The third entry is stored and last, so its 300 bytes end exactly at the directory
             // and byte 301 would be the directory's first. Both sizes are raised because a stored
             // entry has equal ones.
             set32(b, a.central[2] + 20, 301), set32(b, a.central[2] + 24, 301), set16(b, a.local[2] + 6, 8);
         },
         PackageOpen::ok,
         {true, true, false}},
        {"local header past the directory's start",
         false,
         [](Bytes& b, const Layout& a) { set32(b, a.central[2] + 42, uint32_t(a.directory + 4)); },
         PackageOpen::ok,
         {true, true, false}},
        {"declared size of 2 GiB",
         false,
         [](Bytes& b, const Layout& a) { set32(b, a.central[1] + 24, 0x80000000u), set16(b, a.local[1] + 6, 8); },
         PackageOpen::ok,
         {true, false, true}},
        {"declared size beyond what Deflate can give",
         false,
         [](Bytes& b, const Layout& a) { set32(b, a.central[1] + 24, 0x3FFFFFFFu), set16(b, a.local[1] + 6, 8); },
         PackageOpen::ok,
         {true, false, true}},
        {"Zip64 extra field cut short",
         true,
         [](Bytes& b, const Layout& a) { set16(b, a.central[0] + 46 + 15 + 2, 8); },
         PackageOpen::ok,
         {false, true, true}},
        {"an unknown method",
         false,
         [](Bytes& b, const Layout& a) { set16(b, a.central[1] + 10, 12), set16(b, a.local[1] + 8, 12); },
         PackageOpen::ok,
         {true, false, true}},
        {"end record cut", false, [](Bytes& b, const Layout&) { b.resize(b.size() - 1); }, PackageOpen::unreadable, {}},
        {"directory said to run past the end record",
         false,
         [](Bytes& b, const Layout& a) { set32(b, a.end + 12, get32(b, a.end + 12) + 1); },
         PackageOpen::unreadable,
         {}},
        {"another disk", false, [](Bytes& b, const Layout& a) { set16(b, a.end + 4, 1); }, PackageOpen::unreadable, {}},
        {"Zip64 counts disagree",
         true,
         [](Bytes& b, const Layout& a) { b[a.end - 20 - 56 + 24] = 2; },
         PackageOpen::unreadable,
         {}},
        {"archive comment",
         false,
         [](Bytes& b, const Layout& a) { set16(b, a.end + 20, 1), b.push_back('x'); },
         PackageOpen::foreign,
         {}},
        {"an entry comment",
         false,
         [](Bytes& b, const Layout& a) { set16(b, a.central[1] + 32, 1); },
         PackageOpen::foreign,
         {}},
        {"a foreign name",
         false,
         [](Bytes& b, const Layout& a) { b[a.central[2] + 46 + 10] = '4'; },
         PackageOpen::foreign,
         {}},
        {"count larger than the directory",
         false,
         [](Bytes& b, const Layout& a) { set16(b, a.end + 8, 4), set16(b, a.end + 10, 4); },
         PackageOpen::foreign,
         {}},
        {"directory not right before the end record",
         false,
         [](Bytes& b, const Layout& a) { set32(b, a.end + 12, get32(b, a.end + 12) - 1); },
         PackageOpen::foreign,
         {}},
        // A locator that finds no Zip64 end record leaves the end record's own values, which point nowhere.
        {"Zip64 locator pointing before its record",
         true,
         [](Bytes& b, const Layout& a) { set32(b, a.end - 20 + 8, get32(b, a.end - 20 + 8) - 1); },
         PackageOpen::unreadable,
         {}},
        {"bytes between the Zip64 end record and its locator",
         true,
         [](Bytes& b, const Layout& a) { b.insert(b.begin() + ptrdiff_t(a.end - 20), 4, 0); },
         PackageOpen::foreign,
         {}},
    };
    test::TempDir dir;
    const std::string path = dir.file("package.zip");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // buildPackage appends to the offset lists, so the layout must be new for each case. The
        // bytes are rebuilt as well, which keeps one case's patch out of the next.
        Layout at;
        Bytes bytes = buildPackage(files, c.zip64, at);
        c.patch(bytes, at);
        ASSERT_TRUE(test::writeBytes(path, bytes));
        PackageReader reader;
        ASSERT_EQ(reader.open(path.c_str()), c.open);
        // Both ways of judging a package must agree: unreadable and foreign alike are not ours.
        EXPECT_EQ(isOwnPackage(path.c_str()), c.open == PackageOpen::ok);
        // Nothing further can be checked without an open package, and indexing the empty readable
        // list would run out of bounds.
        if (c.open != PackageOpen::ok) continue;
        ASSERT_EQ(reader.count(), files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(i);
            // The same reader serves all three entries both ways, so refusing one entry must not
            // spoil the ones read after it.
            EXPECT_EQ(readsWhole(reader, i, files[i]), c.readable[i]);
            EXPECT_EQ(readsStreamed(reader, i, files[i]), c.readable[i]);
        }
        // A second reader shares the directory and reads the same.
        PackageReader again;
        ASSERT_TRUE(again.openAgain(reader));
        EXPECT_EQ(readsWhole(again, 0, files[0]), c.readable[0]);
    }
}

// A Deflate stream that goes on past the entry's declared size, even with the CRC of the part declared, is
// damaged; so is one cut before its end.
TEST(PackageReader, StreamMustEndWhereTheEntryDoes) {
    const std::vector<Bytes> files = sampleFiles();
    test::TempDir dir;
    const std::string path = dir.file("package.zip");
    struct Case {
        const char* name;
        size_t declared;
        bool readable;
    };
    const size_t n = files[1].size();
    // The file has 4099 bytes and the compressed stream is left alone in both cases. The second
    // case declares 4098, so the stream still holds one byte when the declared size is reached.
    for (const Case& c : {Case{"whole", n, true}, Case{"one byte more", n - 1, false}}) {
        SCOPED_TRACE(c.name);
        Layout at;
        Bytes bytes = buildPackage(files, false, at);
        const Bytes part(files[1].begin(), files[1].begin() + ptrdiff_t(c.declared));
        set32(bytes, at.central[1] + 24, uint32_t(c.declared));
        // The CRC is made to fit the shortened part. Otherwise a CRC mismatch would fail the entry
        // and the test would say nothing about where the stream ends.
        set32(bytes, at.central[1] + 16, entryCrc(part.data(), part.size()));
        // The local header still has the old CRC and size. Flag bit 3 leaves both to a data
        // descriptor, so the difference is not what decides the result.
        set16(bytes, at.local[1] + 6, 8);
        ASSERT_TRUE(test::writeBytes(path, bytes));
        PackageReader reader;
        ASSERT_EQ(reader.open(path.c_str()), PackageOpen::ok);
        // The wanted bytes are the declared part. A reader that simply stopped after 4098 bytes
        // would match them and their CRC, so it has to notice that the stream goes on.
        EXPECT_EQ(readsWhole(reader, 1, part), c.readable);
        EXPECT_EQ(readsStreamed(reader, 1, part), c.readable);
    }
}

// What the writer makes reads back through the reader: whole, streamed, and an entry past the first 64 KiB of
// raw input, which the stream reads in several refills.
TEST(PackageReader, ReadsWhatTheWriterWrites) {
    test::TempDir dir;
    const std::string path = dir.file("out.zip");
    const std::vector<Bytes> files = sampleFiles();
    OutputZip zip;
    ASSERT_TRUE(openOutputZip(zip, path.c_str()));
    char err[192];
    // Adding in list order makes entry i of the package files[i], which the comparison below
    // relies on. Zero means success, and err holds the text shown otherwise.
    for (const Bytes& f : files) ASSERT_EQ(addCase(zip, f.data(), f.size(), err, sizeof err), 0) << err;
    // Finalizing must come after the last entry, and the reader opens the path only once the
    // writer has ended.
    ASSERT_TRUE(finalizeOutputZip(zip));
    endOutputZip(zip);
    PackageReader reader;
    ASSERT_EQ(reader.open(path.c_str()), PackageOpen::ok);
    ASSERT_EQ(reader.count(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(readsWhole(reader, i, files[i])) << i;
        EXPECT_TRUE(readsStreamed(reader, i, files[i])) << i;
    }
    Bytes out;
    // The third argument is an upper limit on the entry's size: 699999 is one too few for 700000
    // bytes, so the read must be refused, not shortened.
    EXPECT_FALSE(reader.readEntry(0, out, files[0].size() - 1));  // larger than asked for
    // Indexes start at zero, so the count itself is the first one past the end.
    EXPECT_FALSE(reader.readEntry(files.size(), out));            // no such entry
    // A constructor returns nothing, so a stream for a bad index is still built and reports its
    // state through isOpen().
    EXPECT_FALSE(EntryStream(reader, files.size()).isOpen());
}

}  // namespace
}  // namespace talvo
