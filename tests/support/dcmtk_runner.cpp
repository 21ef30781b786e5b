// Test helpers around the real files beside the project and the DCMTK command-line tools used as oracles.
#include "support/dcmtk_runner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include <sys/wait.h>

namespace talvo::test {

std::string shellQuote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

bool toolAvailable(const char* program) {
    const std::string cmd = "command -v " + shellQuote(program) + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

int runCapture(const std::string& commandLine, std::string& output) {
    output.clear();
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

std::filesystem::path corpusDir() { return std::filesystem::path(TALVO_SHARED_DIR) / "corpus"; }

std::vector<std::filesystem::path> corpusFiles() {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    const auto dir = corpusDir();
    if (!std::filesystem::is_directory(dir, ec)) return files;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().filename() != "README.md") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeWholeFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    return bool(out);
}

int dumpDataSet(const std::filesystem::path& file, std::string& listing) {
    std::string raw;
    const int rc = runCapture("dcmdump -M +R 64 +L -Un " + shellQuote(file.string()), raw);
    listing.clear();
    if (rc < 0) return rc;
    static const std::regex kSequence(R"(\((Sequence|Item) with (explicit|undefined) length #=(\d+)\)\s+#\s*(u/l|\d+),)");
    static const std::regex kSpaces(R"( {2,})");
    std::istringstream in(raw);
    std::string line;
    bool inDataSet = false;
    while (std::getline(in, line)) {
        if (line.rfind("# Dicom-Data-Set", 0) == 0) {
            inDataSet = true;
            continue;
        }
        if (!inDataSet || line.rfind("# Used TransferSyntax", 0) == 0) continue;
        if (line.find("(fffe,e00d)") != std::string::npos || line.find("(fffe,e0dd)") != std::string::npos) continue;
        const size_t tag = line.find('(');
        if (tag != std::string::npos && line.compare(tag + 5, 6, ",0000)") == 0) continue;  // group length
        line = std::regex_replace(line, kSequence, "($1 #=$3) # ,");
        line = std::regex_replace(line, kSpaces, " ");
        listing += line;
        listing += '\n';
    }
    return rc;
}

}  // namespace talvo::test
