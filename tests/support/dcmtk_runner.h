// Test helpers around the real files beside the project and the DCMTK command-line tools used as oracles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace talvo::test {

// True when the program is found on PATH.
bool toolAvailable(const char* program);

// Runs a shell command line and captures its standard output (standard error is discarded).
// Returns the exit status, or -1 when the command could not be run.
int runCapture(const std::string& commandLine, std::string& output);

// Single-quoted for the shell.
std::string shellQuote(const std::string& text);

// Every regular file under the corpus folder (README.md excluded), sorted; empty when the folder is absent.
std::vector<std::filesystem::path> corpusFiles();
std::filesystem::path corpusDir();

std::vector<uint8_t> readWholeFile(const std::filesystem::path& path);
bool writeWholeFile(const std::filesystem::path& path, const uint8_t* data, size_t size);

// dcmdump's listing of the data set only (the meta group left out), normalised for comparison: delimitation
// items and group lengths dropped, sequence and item lengths and their encoding (defined or undefined)
// removed, runs of spaces collapsed. Pixel Data and other values above 64 KiB are not loaded.
// Returns dcmdump's exit status, or -1 when it could not be run.
int dumpDataSet(const std::filesystem::path& file, std::string& listing);

}  // namespace talvo::test
