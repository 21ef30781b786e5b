// The package reader: the end records and the central directory read by hand, bounded by the file's size, the
// entries' data read raw and inflated by libdeflate (whole) or zlib (streamed).
#include "package/package_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <libdeflate.h>
#include <zlib.h>

#include "base/little_endian.h"
#include "package/entry_inflate.h"
#include "package/package_identity.h"

namespace talvo {
namespace {

constexpr uint32_t kLocalSignature = 0x04034b50, kCentralSignature = 0x02014b50, kEndSignature = 0x06054b50,
                   kZip64EndSignature = 0x06064b50, kZip64LocatorSignature = 0x07064b50;
constexpr size_t kEndSize = 22, kZip64EndSize = 56, kLocatorSize = 20, kCentralSize = 46, kLocalSize = 30;
// The end record is looked for where an archive comment of the largest size would put it.
constexpr size_t kEndSearch = kEndSize + 0xFFFF;
constexpr uint32_t kWide = 0xFFFFFFFF;  // a 32-bit field whose value is in the Zip64 extra field
constexpr uint16_t kSizesFollow = 8;    // flag bit 3: the local header's CRC and sizes come after the data
constexpr uint64_t kDeflateMaxRatio = 1032;

bool readAtFile(FILE* f, uint64_t at, uint8_t* out, size_t n) {
    return at <= uint64_t(INT64_MAX) && fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0 &&
           std::fread(out, 1, n, f) == n;
}

// The Zip64 extra field (id 1) holds, in this order, each of the sizes and the offset whose 32-bit field is
// 0xFFFFFFFF. A value it lacks stays 0xFFFFFFFF, which no read accepts.
void readZip64Extra(const uint8_t* extra, size_t length, PackageEntry& e) {
    size_t at = 0;
    while (length - at >= 4) {
        const uint16_t id = loadU16(extra + at), size = loadU16(extra + at + 2);
        at += 4;
        if (size > length - at) return;
        if (id == 1) {
            const uint8_t* p = extra + at;
            size_t left = size;
            for (uint64_t* field : {&e.size, &e.compressed, &e.localOffset}) {
                if (*field != kWide) continue;
                if (left < 8) return;
                *field = loadU64(p);
                p += 8;
                left -= 8;
            }
            return;
        }
        at += size;
    }
}

// Where the end records put the central directory.
struct EndRecords {
    uint64_t count = 0;
    uint64_t directorySize = 0;
    uint64_t directoryAt = 0;
    uint64_t directoryEnd = 0;  // the first end record
    bool countKnown = true;
};

// Reads the end records of a file of `size` bytes: unreadable when none hold together (as any ZIP reader would
// refuse the file), foreign when they are not where and as ours are.
PackageOpen readEndRecords(FILE* f, uint64_t size, EndRecords& out) {
    // The last end record signature, as any ZIP reader finds it.
    const size_t tailSize = size_t(std::min<uint64_t>(size, kEndSearch));
    std::vector<uint8_t> tail(tailSize);
    if (!readAtFile(f, size - tailSize, tail.data(), tailSize)) return PackageOpen::unreadable;
    size_t found = tailSize - kEndSize + 1;
    while (found > 0 && loadU32(&tail[found - 1]) != kEndSignature) --found;
    if (found == 0) return PackageOpen::unreadable;
    const uint8_t* record = &tail[found - 1];
    const uint64_t endAt = size - tailSize + (found - 1);
    out.directoryEnd = endAt;

    // A Zip64 locator right before it, when it points at a Zip64 end record, holds the real values.
    bool zip64 = false, locatorOk = true;
    uint8_t locator[kLocatorSize], zip64End[kZip64EndSize];
    if (endAt >= kLocatorSize && readAtFile(f, endAt - kLocatorSize, locator, kLocatorSize) &&
        loadU32(locator) == kZip64LocatorSignature) {
        const uint64_t zip64At = loadU64(locator + 8);
        zip64 = zip64At <= endAt - kLocatorSize && endAt - kLocatorSize - zip64At >= kZip64EndSize &&
                readAtFile(f, zip64At, zip64End, kZip64EndSize) && loadU32(zip64End) == kZip64EndSignature;
        // Ours puts it right before its locator.
        locatorOk = zip64 && endAt - kLocatorSize - zip64At == kZip64EndSize;
        if (zip64) {
            if (loadU32(zip64End + 16) != 0 || loadU32(zip64End + 20) != 0 ||
                loadU64(zip64End + 24) != loadU64(zip64End + 32))
                return PackageOpen::unreadable;
            out.count = loadU64(zip64End + 32);
            out.directorySize = loadU64(zip64End + 40);
            out.directoryAt = loadU64(zip64End + 48);
            out.directoryEnd = zip64At;
        }
    }
    if (!zip64) {
        if (loadU16(record + 4) != 0 || loadU16(record + 6) != 0 || loadU16(record + 8) != loadU16(record + 10))
            return PackageOpen::unreadable;
        out.count = loadU16(record + 10);
        out.directorySize = loadU32(record + 12);
        out.directoryAt = loadU32(record + 16);
    }
    if (out.directoryAt > out.directoryEnd || out.directorySize > out.directoryEnd - out.directoryAt)
        return PackageOpen::unreadable;

    // Ours: nothing after the end record (so no comment), the directory right before the end records.
    if (size - endAt != kEndSize || loadU16(record + 20) != 0 || !locatorOk ||
        out.directoryEnd - out.directoryAt != out.directorySize)
        return PackageOpen::foreign;
    // Older packages of more than 65,534 entries carry 0xFFFF as their count: read to the directory's end.
    out.countKnown = zip64 || out.count != 0xFFFF;
    return PackageOpen::ok;
}

// Reads the directory's entries: foreign at the first that is not the next of ours, or when it holds another
// number of them than the end records say.
PackageOpen readDirectory(FILE* f, const EndRecords& end, std::vector<PackageEntry>& entries) {
    std::vector<uint8_t> extra;
    uint64_t at = end.directoryAt;
    if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) return PackageOpen::unreadable;
    while (end.countKnown ? entries.size() < end.count : at < end.directoryEnd) {
        uint8_t h[kCentralSize];
        if (end.directoryEnd - at < kCentralSize || std::fread(h, 1, kCentralSize, f) != kCentralSize ||
            loadU32(h) != kCentralSignature)
            return PackageOpen::foreign;
        const uint32_t nameLength = loadU16(h + 28), extraLength = loadU16(h + 30), commentLength = loadU16(h + 32);
        const uint64_t length = uint64_t(kCentralSize) + nameLength + extraLength;
        char expected[32], name[32];
        const size_t want = caseEntryName(entries.size() + 1, expected, sizeof expected);
        if (commentLength != 0 || want == 0 || nameLength != want || end.directoryEnd - at < length)
            return PackageOpen::foreign;
        extra.resize(extraLength);
        if (std::fread(name, 1, nameLength, f) != nameLength || std::memcmp(name, expected, nameLength) != 0 ||
            std::fread(extra.data(), 1, extraLength, f) != extraLength)
            return PackageOpen::foreign;
        PackageEntry e;
        e.flags = loadU16(h + 8);
        e.method = loadU16(h + 10);
        e.crc = loadU32(h + 16);
        e.compressed = loadU32(h + 20);
        e.size = loadU32(h + 24);
        e.localOffset = loadU32(h + 42);
        readZip64Extra(extra.data(), extra.size(), e);
        entries.push_back(e);
        at += length;
    }
    if (at != end.directoryEnd || (!end.countKnown && entries.size() < 0xFFFF)) return PackageOpen::foreign;
    return PackageOpen::ok;
}

// True when a local header with the entry's own name starts at its offset.
bool hasLocalHeader(FILE* f, const PackageEntry& e, size_t index) {
    char name[32];
    const size_t nameLength = caseEntryName(index + 1, name, sizeof name);
    uint8_t h[kLocalSize + sizeof name];
    return nameLength != 0 && readAtFile(f, e.localOffset, h, kLocalSize + nameLength) &&
           loadU32(h) == kLocalSignature && loadU16(h + 26) == nameLength &&
           std::memcmp(h + kLocalSize, name, nameLength) == 0;
}

// Each entry's data must end before the next local header (in file order) or the directory begins, so that no
// two entries read the same bytes. Only real local headers count: an offset the directory got wrong makes its own
// entry unreadable, not its neighbour. An entry without its local header, or with it past the directory's start,
// gets no room at all.
void setSpans(FILE* f, std::vector<PackageEntry>& entries, uint64_t directoryAt) {
    std::vector<size_t> order;
    for (size_t i = 0; i < entries.size(); ++i) {
        PackageEntry& e = entries[i];
        e.spanEnd = e.localOffset;
        if (e.localOffset < directoryAt && hasLocalHeader(f, e, i)) order.push_back(i);
    }
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return entries[a].localOffset < entries[b].localOffset; });
    for (size_t k = 0; k < order.size(); ++k)
        entries[order[k]].spanEnd = k + 1 < order.size() ? entries[order[k + 1]].localOffset : directoryAt;
}

}  // namespace

PackageOpen PackageReader::open(const char* path) noexcept {
    directory_.reset();
    file_.reset();
    try {
        const int64_t fileSize = platform::fileSize(path);  // -1 for folders, devices and pipes: never opened
        if (fileSize < int64_t(kEndSize)) return PackageOpen::unreadable;
        platform::FilePtr file(platform::openFile(path, "rb"));
        if (!file) return PackageOpen::unreadable;
        EndRecords end;
        auto directory = std::make_shared<Directory>();
        directory->path = path;
        PackageOpen rc = readEndRecords(file.get(), uint64_t(fileSize), end);
        if (rc == PackageOpen::ok) rc = readDirectory(file.get(), end, directory->entries);
        if (rc != PackageOpen::ok) return rc;
        setSpans(file.get(), directory->entries, end.directoryAt);
        directory_ = std::move(directory);
        file_ = std::move(file);
        return PackageOpen::ok;
    } catch (const std::bad_alloc&) {
        return PackageOpen::unreadable;
    }
}

bool PackageReader::openAgain(const PackageReader& other) noexcept {
    file_.reset();
    directory_ = other.directory_;
    if (directory_) file_.reset(platform::openFile(directory_->path.c_str(), "rb"));
    if (!file_) directory_.reset();
    return file_ != nullptr;
}

bool PackageReader::readAt(uint64_t at, uint8_t* out, size_t n) noexcept {
    return file_ && readAtFile(file_.get(), at, out, n);
}

bool PackageReader::locateData(size_t index, uint64_t& dataAt) noexcept {
    if (index >= count()) return false;
    const PackageEntry& e = entry(index);
    if (e.spanEnd < e.localOffset || e.spanEnd - e.localOffset < kLocalSize) return false;
    char expected[32];
    const size_t nameLength = caseEntryName(index + 1, expected, sizeof expected);
    uint8_t h[kLocalSize + sizeof expected];
    if (nameLength == 0 || !readAt(e.localOffset, h, kLocalSize + nameLength)) return false;
    // The local header must tell the directory's story: the same name and method, and, unless they follow the
    // data, the same CRC and sizes (a Zip64 header leaves its sizes to its extra field).
    const bool sizesHere = (loadU16(h + 6) & kSizesFollow) == 0;
    const uint32_t localCompressed = loadU32(h + 18), localSize = loadU32(h + 22);
    if (loadU32(h) != kLocalSignature || loadU16(h + 8) != e.method || loadU16(h + 26) != nameLength ||
        std::memcmp(h + kLocalSize, expected, nameLength) != 0)
        return false;
    if (sizesHere && (loadU32(h + 14) != e.crc || (localCompressed != kWide && localCompressed != e.compressed) ||
                      (localSize != kWide && localSize != e.size)))
        return false;
    const uint64_t room = e.spanEnd - e.localOffset;
    const uint64_t header = uint64_t(kLocalSize) + nameLength + loadU16(h + 28);
    if (header > room || e.compressed > room - header) return false;
    dataAt = e.localOffset + header;
    return true;
}

bool PackageReader::readEntry(size_t index, std::vector<uint8_t>& out, uint64_t maxSize) noexcept {
    out.clear();
    uint64_t dataAt = 0;
    if (index >= count()) return false;
    const PackageEntry& e = entry(index);
    if (e.size > maxSize || e.size > kReadBackLimit || e.compressed > kReadBackLimit) return false;
    if ((e.method != 0 && e.method != Z_DEFLATED) || !locateData(index, dataAt)) return false;
    // Deflate gives at most 1032 bytes for one (a 258-byte match in two bits): a larger declared size is false,
    // and no room is taken for it.
    if (e.method == Z_DEFLATED && e.size > kDeflateMaxRatio * e.compressed) return false;
    try {
        if (e.method == 0) {
            if (e.compressed != e.size) return false;
            out.resize(size_t(e.size));
            if (!readAt(dataAt, out.data(), out.size()) || entryCrc(out.data(), out.size()) != e.crc) {
                out.clear();
                return false;
            }
            return true;
        }
        // The raw bytes go through one buffer per reader, kept between entries unless it grew large.
        raw_.resize(size_t(e.compressed));
        const bool ok =
            readAt(dataAt, raw_.data(), raw_.size()) && inflateEntry(raw_.data(), raw_.size(), e.size, e.crc, out);
        if (raw_.capacity() > kKeptRawBytes) raw_ = {};
        return ok;
    } catch (const std::bad_alloc&) {
        out = {};
        return false;
    }
}

// ---- streamed

struct EntryStream::Inflater {
    z_stream z{};
    bool started = false;
    uint8_t in[1u << 18];
    ~Inflater() {
        if (started) inflateEnd(&z);
    }
};

EntryStream::EntryStream(PackageReader& reader, size_t index) noexcept : reader_(reader) {
    if (index >= reader.count()) return;
    const PackageEntry& e = reader.entry(index);
    declared_ = e.size;
    expectedCrc_ = e.crc;
    if (e.size > kReadBackLimit || (e.method != 0 && e.method != Z_DEFLATED) || !reader.locateData(index, at_)) return;
    left_ = e.compressed;
    if (e.method == Z_DEFLATED) {
        inflater_.reset(new (std::nothrow) Inflater);
        if (!inflater_ || inflateInit2(&inflater_->z, -MAX_WBITS) != Z_OK) return;
        inflater_->started = true;
    } else if (e.compressed != e.size) {
        return;
    }
    open_ = true;
}

EntryStream::~EntryStream() = default;

// Moves the next raw bytes into the inflater's input; how many.
size_t EntryStream::fill() noexcept {
    Inflater& in = *inflater_;
    const size_t n = size_t(std::min<uint64_t>(left_, sizeof in.in));
    if (n == 0) return 0;
    if (!reader_.readAt(at_, in.in, n)) {
        failed_ = true;
        return 0;
    }
    at_ += n;
    left_ -= n;
    in.z.next_in = in.in;
    in.z.avail_in = unsigned(n);
    return n;
}

size_t EntryStream::read(uint8_t* buf, size_t n) noexcept {
    if (!open_ || failed_) return 0;
    n = size_t(std::min<uint64_t>(n, declared_ - done_));
    if (n == 0) return 0;
    size_t got = 0;
    if (!inflater_) {
        got = size_t(std::min<uint64_t>(n, left_));
        if (got == 0) return 0;
        if (!reader_.readAt(at_, buf, got)) {
            failed_ = true;
            return 0;
        }
        at_ += got;
        left_ -= got;
    } else {
        z_stream& z = inflater_->z;
        n = std::min<size_t>(n, size_t{1} << 30);
        z.next_out = buf;
        z.avail_out = unsigned(n);
        while (z.avail_out > 0 && !ended_) {
            if (z.avail_in == 0) fill();
            if (failed_) break;
            // With no input left, inflate may still owe bytes it holds; Z_BUF_ERROR says it owes none.
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended_ = true;
            } else if (rc == Z_BUF_ERROR) {
                break;  // the data ran out before the stream's end
            } else if (rc != Z_OK) {
                failed_ = true;
                break;
            }
        }
        got = n - z.avail_out;
    }
    crc_ = uint32_t(libdeflate_crc32(crc_, buf, got));
    done_ += got;
    return got;
}

bool EntryStream::finish() noexcept {
    uint8_t rest[1u << 16];
    while (read(rest, sizeof rest) > 0) {}
    if (!open_ || failed_ || done_ != declared_ || crc_ != expectedCrc_) return false;
    if (!inflater_) return true;
    // The stream must end where the declared size does: its last block may still be waiting for its end code,
    // and any byte more is a stream longer than its entry.
    z_stream& z = inflater_->z;
    while (!ended_) {
        uint8_t one;
        z.next_out = &one;
        z.avail_out = 1;
        if (z.avail_in == 0) fill();
        if (failed_) return false;
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (z.avail_out == 0 || (rc != Z_OK && rc != Z_STREAM_END)) return false;
        ended_ = rc == Z_STREAM_END;
    }
    return true;
}

}  // namespace talvo
