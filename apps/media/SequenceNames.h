#pragma once

// The files of a folder that an image sequence pattern ("shot_%04d.png") names, found by
// reading the folder once: what it costs follows the files there, whatever their numbers.

#include <cstdint>
#include <string>
#include <vector>

namespace Vek::App {

struct NumberedFile {
    std::int64_t number = 0;
    std::string path;     // as the pattern writes it: formatIndex(pattern, number)
    bool regular = false; // a regular file, or a link to one
    bool folder = false;  // a folder (not a link to one)
};

// Whether the pattern's conversion lies in its file name rather than in a folder's.
bool numberInFileName(const std::string &pattern);

// The entries of the pattern's folder whose names are exactly the pattern's for their number,
// in number order; a name the pattern writes differently for its number ("f_01.png" for
// "f_%d.png") is not one of them. Numbers run from 0 up to 15 digits. Empty when the folder
// cannot be read. The conversion must lie in the file name.
std::vector<NumberedFile> numberedFiles(const std::string &pattern);

} // namespace Vek::App
