// Test archives written through libarchive's write side into a byte vector.
#include "support/archive_builder.h"

#include <fstream>
#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "platform/text_locale.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include "platform/wide.h"
#endif

namespace talvo::test {
namespace {

struct WriteFree {
    void operator()(archive* a) const noexcept { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};

la_ssize_t appendBytes(archive*, void* client, const void* buffer, size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(client);
    const auto* p = static_cast<const uint8_t*>(buffer);
    out->insert(out->end(), p, p + length);
    return static_cast<la_ssize_t>(length);
}

}  // namespace

std::vector<uint8_t> buildArchive(const std::string& format, const std::string& filter,
                                  const std::vector<ArchiveItem>& items, bool streamed, const std::string& options) {
    // Names are UTF-8 (or raw bytes the writer stores as they are) whatever the test process's locale.
    const platform::Utf8TextScope utf8;
    std::vector<uint8_t> out;
    std::unique_ptr<archive, WriteFree> a(archive_write_new());
    const auto failed = [&](const char* step) {
        ADD_FAILURE() << "building " << format << "/" << filter << ": " << step << ": "
                      << (archive_error_string(a.get()) ? archive_error_string(a.get()) : "");
        return std::vector<uint8_t>{};
    };
    if (archive_write_set_format_by_name(a.get(), format.c_str()) != ARCHIVE_OK) return failed("format");
    if (!filter.empty() && filter != "none" && archive_write_add_filter_by_name(a.get(), filter.c_str()) != ARCHIVE_OK)
        return failed("filter");
#ifdef _WIN32
    const bool unicodeNames = format == "zip" || format == "7zip";
    // Windows has no UTF-8 locale to tell the zip writer to flag UTF-8 names; the pax writer needs a narrow
    // name and would read it as Latin-1, so it records the bytes as they are.
    bool unicode = false;
    for (const ArchiveItem& item : items)
        for (const char c : item.name) unicode = unicode || static_cast<unsigned char>(c) >= 0x80;
    std::string setOptions = options;
    if (options.empty() && unicode && format == "zip") setOptions = "hdrcharset=UTF-8";
    if (options.empty() && unicode && format == "pax") setOptions = "hdrcharset=BINARY";
#else
    const std::string& setOptions = options;
#endif
    if (!setOptions.empty() && archive_write_set_options(a.get(), setOptions.c_str()) != ARCHIVE_OK)
        return failed("options");
    archive_write_set_bytes_in_last_block(a.get(), 1);
    if (archive_write_open(a.get(), &out, nullptr, appendBytes, nullptr) != ARCHIVE_OK) return failed("open");
    for (const ArchiveItem& item : items) {
        std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
#ifdef _WIN32
        // In the C locale libarchive on Windows reads narrow names as Latin-1: the formats that store
        // Unicode names take UTF-16; the others store the narrow bytes as they are, UTF-8 as on Linux.
        if (std::wstring wide; unicodeNames && platform::toWide(item.name.c_str(), wide))
            archive_entry_copy_pathname_w(e.get(), wide.c_str());
        else
            archive_entry_set_pathname(e.get(), item.name.c_str());
#else
        archive_entry_set_pathname(e.get(), item.name.c_str());
#endif
        archive_entry_set_mtime(e.get(), 1700000000, 0);
        const bool folder = !item.name.empty() && item.name.back() == '/';
        archive_entry_set_filetype(e.get(), folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e.get(), folder ? 0755 : 0644);
        if (folder || !streamed)
            archive_entry_set_size(e.get(), folder ? 0 : static_cast<la_int64_t>(item.bytes.size()));
        else
            archive_entry_unset_size(e.get());
        if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) return failed("header");
        if (!folder && !item.bytes.empty() && archive_write_data(a.get(), item.bytes.data(), item.bytes.size()) < 0)
            return failed("data");
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) return failed("close");
    return out;
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(pathOf(path), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

bool writeArchive(const std::string& path, const std::string& format, const std::string& filter,
                  const std::vector<ArchiveItem>& items, bool streamed) {
    std::vector<uint8_t> bytes = buildArchive(format, filter, items, streamed);
    return !bytes.empty() && writeBytes(path, bytes);
}

}  // namespace talvo::test
