// Test helpers around the real files beside the project and the DCMTK command-line tools used as oracles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace talvo::test {

// True when the program is found on PATH. Always false in the Windows build: the tools are Linux programs.
bool toolAvailable(const char* program);
// Why a test that needs the program is skipped here; empty when the program is available.
std::string toolMissing(const char* program);

// Runs a shell command line and captures its standard output (standard error is discarded).
// Returns the exit status, or -1 when the command could not be run.
int runCapture(const std::string& commandLine, std::string& output);

// dciodvfy's error lines for a file, for comparing a written file with its source. The module an error names is
// left out (a classic frame states in the CT Image module what an enhanced source states in a functional group
// macro), and so are errors about the example UID root (a deployment setting every written file carries) and the
// UID an illegal-root error quotes (a frame's UID extends its source's).
std::set<std::string> dciodvfyErrors(const std::filesystem::path& file);

// Single-quoted for the shell.
std::string shellQuote(const std::string& text);

// Every regular file under the corpus folder (README.md excluded), sorted; empty when the folder is absent.
std::vector<std::filesystem::path> corpusFiles();
std::filesystem::path corpusDir();

std::vector<uint8_t> readWholeFile(const std::filesystem::path& path);
bool writeWholeFile(const std::filesystem::path& path, const uint8_t* data, size_t size);

// The file as dcmconv writes it in another transfer syntax (option "+tb" Big Endian, "+ti" Implicit VR, ...);
// empty when dcmconv fails.
std::vector<uint8_t> convertWithDcmconv(const std::vector<uint8_t>& source, const char* option);

// One dcmdump run with the given options over all the files (starting it once per file costs far more than
// reading them): each file's part of the output, without its "# dcmdump (i/n)" line. A file dcmdump cannot
// read has an empty part. Empty when dcmdump could not be run.
std::vector<std::string> dcmdumpEach(const std::string& options, const std::vector<std::filesystem::path>& files);

// dcmdump's listing of a file's data set only (the meta group left out), normalised for comparison:
// delimitation items, group lengths and stray group 0002 elements dropped, sequence and item lengths and
// their encoding (defined or undefined) removed, runs of spaces collapsed. Pixel Data and other values above
// 4 KiB are not loaded. ok is false when dcmdump could not read the file.
struct DataSetDump {
    bool ok = false;
    std::string listing;
};

// Empty when dcmdump could not be run.
std::vector<DataSetDump> dumpDataSets(const std::vector<std::filesystem::path>& files);

}  // namespace talvo::test
