// A repaired file that declared no character set declares the one its text is written in, with its bytes as they
// were; pydicom then reads the Chinese name right. Text in neither set stays as it is, and each file has one line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dicom/element_reader.h"
#include "repair_fixtures.h"
#include "split_fixtures.h"
#include "support/dcmtk_runner.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// A top-level text value of a file, as stored (trailing padding cut); "<absent>" when missing.
std::string topLevelValue(const Bytes& file, uint16_t group, uint16_t element) {
    ElementReader reader;
    startWalk(reader, file.data(), file.size());
    ElementRecord e;
    while (nextElement(reader, e) == 1) {
        if (e.group != group || e.element != element) continue;
        std::string v(reinterpret_cast<const char*>(&file[e.valueOffset]), e.valueLength);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
        return v;
    }
    return "<absent>";
}

Bytes ctNamed(const std::string& name, bool multiFrame) {
    test::Elements d = test::studyElements("CT", test::kCtClass, "1.2.826.0.1.3680043.2.1125.7.70");
    d.erase(0x0008, 0x0005).text(0x0010, 0x0010, "PN", name);
    d.text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\AXIAL");
    if (multiFrame) {
        test::grey16(d, 3, 2, 2);
        d.text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0").text(0x0018, 0x0088, "DS", "0.5");
        d.text(0x0020, 0x0032, "DS", "0\\0\\0");
    } else {
        test::grey16(d, 1, 2, 2);
        d.erase(0x0028, 0x0008);
    }
    return d.file(test::kCtClass, "1.2.826.0.1.3680043.2.1125.7.70", Bytes(multiFrame ? 24 : 8, 1), "OW");
}

// PatientName as pydicom reads it, in UTF-8; empty when pydicom cannot be run.
std::string pydicomName(const Bytes& file) {
    test::TempDir dir;
    const fs::path path = dir.path() / "f.dcm";
    test::writeWholeFile(path, file.data(), file.size());
    std::string out;
    if (test::runCapture("/usr/bin/python3 -c 'import sys, pydicom; "
                         "sys.stdout.buffer.write(str(pydicom.dcmread(sys.argv[1]).PatientName).encode())' " +
                             test::shellQuote(path.string()),
                         out) != 0)
        return "";
    return out;
}

TEST(DeclaredCharacterSet, RepairDeclaresWhatTheTextIsWrittenIn) {
    struct Case {
        const char* name;
        std::string stored;
        const char* declared;  // null: none added
        const char* line;
        std::string read;  // what pydicom must read
    };
    const std::string zhang = "\xE5\xBC\xA0\xE4\xB8\x89^\xE6\x9D\x8E";  // 张三^李 in UTF-8
    const Case cases[] = {
        {"GBK", "\xD5\xC5\xC8\xFD^\xC0\xEE", "GB18030", "a.dcm：未声明字符集，文字是 GB18030 中文，已声明 GB18030\n",
         zhang},
        {"UTF-8", zhang, "ISO_IR 192", "a.dcm：未声明字符集，文字是 UTF-8，已声明 ISO_IR 192\n", zhang},
        {"Latin-1", "M\xFCller^Zo\xEB", nullptr, "a.dcm：未声明字符集，文字既非 UTF-8 也非 GB18030 中文，原样保留\n",
         ""},
        {"ASCII", "Doe^Jane", nullptr, "", "Doe^Jane"},
    };
    const bool pydicom = !pydicomName(ctNamed("Doe", false)).empty();
    for (const Case& c : cases) {
        for (bool multiFrame : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (multiFrame ? ", multi-frame" : ", single-frame"));
            test::RepairRun run;
            run.context().fileName = "a.dcm";
            ASSERT_EQ(run.run(ctNamed(c.stored, multiFrame)), 1) << run.message;
            const std::vector<test::ZipEntry> entries = run.finish();
            ASSERT_EQ(entries.size(), multiFrame ? 3u : 1u);
            // One line for the file, whatever the frames.
            std::string notes = run.notes();
            if (multiFrame) notes = notes.substr(0, notes.find("a.dcm：多帧文件已拆成"));
            EXPECT_EQ(notes, c.line);
            for (const test::ZipEntry& e : entries) {
                EXPECT_EQ(topLevelValue(e.data, 0x0008, 0x0005), c.declared ? c.declared : "<absent>");
                EXPECT_EQ(topLevelValue(e.data, 0x0010, 0x0010), c.stored);  // the bytes stay
                if (pydicom && !c.read.empty()) {
                    EXPECT_EQ(pydicomName(e.data), c.read);
                }
            }
        }
    }
    if (!pydicom) GTEST_SKIP() << "python3 with pydicom (Debian's python3-pydicom) is missing: names not read back";
}

}  // namespace
}  // namespace talvo
