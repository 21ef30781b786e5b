// Test helpers around the real files beside the project and the DCMTK command-line tools used as oracles.
#include "support/dcmtk_runner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "support/temp_dir.h"

namespace talvo::test {

// Runs command-line tools through the shell and turns their output into values a test can compare.
// The tool helpers build on runCapture, with file paths passed through shellQuote because the
// shell parses the whole line. dumpDataSets takes the per-file sections from dcmdumpEach and
// normalises each, so that files differing only in how lengths are encoded give the same listing.
// On Windows the tool functions are stubs: toolAvailable says no and runCapture reports failure.
std::string shellQuote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

#ifdef _WIN32

bool toolAvailable(const char*) { return false; }

std::string toolMissing(const char* program) {
    return std::string(program) + " is a Linux program: not run in the Windows build";
}

// Returns the same -1 as a command that could not be started, so callers need no Windows case of
// their own.
int runCapture(const std::string&, std::string& output) {
    output.clear();
    return -1;
}

#else

bool toolAvailable(const char* program) {
    const std::string cmd = "command -v " + shellQuote(program) + " >/dev/null 2>&1";
    // The shell's own lookup decides, so a program counts as available exactly when runCapture's
    // shell would find it.
    return std::system(cmd.c_str()) == 0;
}

std::string toolMissing(const char* program) {
    return toolAvailable(program) ? std::string() : std::string(program) + " not on PATH";
}

// Returns the exit status, or -1 when the shell could not be started or ended by a signal. A
// program that isn't found is no -1 case: the shell itself exits with 127.
int runCapture(const std::string& commandLine, std::string& output) {
    output.clear();
    // The redirection binds to the last command of the line only. A caller that wants the error
    // text has to merge it inside parentheses, as dciodvfyErrors does.
    const std::string cmd = commandLine + " 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return -1;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    const int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

#endif

std::filesystem::path corpusDir() { return std::filesystem::path(TALVO_SHARED_DIR) / "corpus"; }

// Gives an empty list when the folder doesn't exist. An error while moving through the tree ends
// the walk and keeps the files found so far.
std::vector<std::filesystem::path> corpusFiles() {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    const auto dir = corpusDir();
    if (!std::filesystem::is_directory(dir, ec)) return files;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().filename() != "README.md") files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes test runs repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// Reduces the report to a set of distinct messages, so that two files can be compared by the kinds
// of errors they have. The exit status is not used; the text alone decides.
std::set<std::string> dciodvfyErrors(const std::filesystem::path& file) {
    std::string out;
    runCapture("(dciodvfy " + shellQuote(file.string()) + " 2>&1)", out);
    std::set<std::string> errors;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Error - ", 0) != 0) continue;
        if (line.find("Inappropriate example root for UID") != std::string::npos) continue;
        // Cutting the module name off merges the same error reported for several modules into one
        // entry.
        if (const size_t m = line.find(" Module=<"); m != std::string::npos) line.erase(m);
        if (const size_t u = line.find("root for UID - \""); u != std::string::npos) {
            // 16 is the length of the searched text including its opening quote. Only the UID
            // between the quotes is removed, so messages that differ just in the UID become equal.
            const size_t value = u + 16, close = line.find('"', value);
            if (close != std::string::npos) line.erase(value, close - value);
        }
        errors.insert(line);
    }
    return errors;
}

std::vector<uint8_t> convertWithDcmconv(const std::vector<uint8_t>& source, const char* option) {
    TempDir dir;
    const std::filesystem::path in = dir.path() / "in.dcm", out = dir.path() / "out.dcm";
    std::string ignored;
    // The order matters: dcmconv runs only once its input has been written. `option` is inserted
    // unquoted, so the shell splits it at spaces.
    if (!writeWholeFile(in, source.data(), source.size()) ||
        runCapture(std::string("dcmconv ") + option + " " + shellQuote(in.string()) + " " + shellQuote(out.string()),
                   ignored) != 0)
        return {};
    return readWholeFile(out);
}

std::vector<uint8_t> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes;
    if (!in) return bytes;
    // Opening at the end makes tellg give the file size. The second resize trims the buffer to
    // what was really read.
    bytes.resize(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    bytes.resize(size_t(in.gcount()));
    return bytes;
}

bool writeWholeFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    // Also false when the file could not be opened, since the write then does nothing and the
    // stream stays failed.
    return bool(out);
}

namespace {

// "(Sequence with undefined length #=2)   # u/l, 1 Name" becomes "(Sequence #=2) # , 1 Name"; the same for
// items and for explicit lengths.
void dropLengthEncoding(std::string& line) {
    size_t open = line.find("(Sequence with ");
    if (open == std::string::npos) open = line.find("(Item with ");
    if (open == std::string::npos) return;
    // Each search starts where the previous one ended, and a search from npos gives npos again, so
    // a missing piece is caught by the single check below.
    const size_t with = line.find(" with ", open);
    const size_t count = line.find(" #=", with);
    const size_t close = line.find(')', with);
    const size_t hash = line.find('#', close);
    const size_t comma = line.find(',', hash);
    if (count == std::string::npos || close == std::string::npos || count > close || hash == std::string::npos ||
        comma == std::string::npos)
        return;
    // Joins "(Sequence", " #=2)", " # " and ", 1 Name", which leaves out both the wording about
    // the length and the length column.
    line = line.substr(0, with) + line.substr(count, close + 1 - count) + " # " + line.substr(comma);
}

// The data set part of one file's listing, normalised.
std::string normalise(const std::string& section) {
    std::istringstream in(section);
    std::string line, listing;
    // Lines before the data set heading, such as the meta header, are skipped.
    bool inDataSet = false;
    while (std::getline(in, line)) {
        if (line.rfind("# Dicom-Data-Set", 0) == 0) {
            inDataSet = true;
            continue;
        }
        if (!inDataSet || line.rfind("# Used TransferSyntax", 0) == 0) continue;
        // Item and sequence delimiters exist only with undefined lengths, so keeping them would
        // make equal content look different.
        if (line.find("(fffe,e00d)") != std::string::npos || line.find("(fffe,e0dd)") != std::string::npos) continue;
        const size_t tag = line.find('(');
        // In "(gggg,eeee)" the comma is 5 characters after the bracket, so this matches element
        // 0000 of every group.
        if (tag != std::string::npos && line.compare(tag + 5, 6, ",0000)") == 0) continue;  // group length
        if (tag != std::string::npos && line.compare(tag, 6, "(0002,") == 0) continue;      // stray meta elements
        dropLengthEncoding(line);
        // Must follow the length removal. Column padding depends on the width of the printed
        // values, so runs of spaces shrink to one, including those inside values.
        line.erase(std::unique(line.begin(), line.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
                   line.end());
        listing.append(line).push_back('\n');
    }
    return listing;
}

}  // namespace

std::vector<std::string> dcmdumpEach(const std::string& options, const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> sections;
    if (files.empty()) return sections;
    std::string cmd = "dcmdump +F " + options;
    for (const auto& f : files) cmd += " " + shellQuote(f.string());
    std::string raw;
    // Only a failed start is rejected here. A nonzero exit status may still come with usable
    // output, and the section count below decides.
    if (runCapture(cmd, raw) < 0) return sections;
    std::istringstream in(raw);
    std::string line;
    while (std::getline(in, line)) {
        // The +F option prints this heading before each file's dump, and text ahead of the first
        // heading is dropped.
        if (line.rfind("# dcmdump (", 0) == 0) {
            sections.emplace_back();
            continue;
        }
        if (!sections.empty()) sections.back() += line + "\n";
    }
    // Callers match sections to files by index, so a partial result is thrown away as a whole.
    if (sections.size() != files.size()) sections.clear();
    return sections;
}

std::vector<DataSetDump> dumpDataSets(const std::vector<std::filesystem::path>& files) {
    std::vector<DataSetDump> dumps;
    for (const std::string& section : dcmdumpEach("-M +L -Un +uc", files)) {
        DataSetDump d;
        // A section without this heading had no readable data set; its entry stays in the list
        // with an empty listing, which keeps the indexes aligned with `files`.
        d.ok = section.find("# Dicom-Data-Set") != std::string::npos;
        if (d.ok) d.listing = normalise(section);
        dumps.push_back(std::move(d));
    }
    return dumps;
}

}  // namespace talvo::test
