#pragma once

// How program texts become compressed tables: the build's program packer and the tests use
// the same steps. A text is split into pieces at explicit marker lines and at every line
// that starts with "#ifdef", "#else" or "#endif" (each such line is a piece of its own, so
// the table filter can see it); every piece gets a final zero byte and is zlib-compressed.
// Joining the pieces of a table with an empty define map gives the text back.

#include <cstdint>
#include <string>
#include <vector>

namespace Vek::GPGPU {

// A line holding only this text starts a new piece (and stays in the text).
inline constexpr const char *kPieceMarker = "//@piece";
inline constexpr const char *kObfuscatedMark = "//OBFUSCATE";
// A line holding this text and a file name is replaced by that file's text (named relative
// to the including file's folder), so that several tables begin with the same pieces and
// several kernels with the same lines.
inline constexpr const char *kIncludeMarker = "//@include ";

// The text with every include line replaced, nested includes too. Throws
// std::runtime_error for a file that cannot be read or an include nested too deep.
std::string expandProgramIncludes(const std::string &text, const std::string &folder);
// The file's text with its includes expanded.
std::string readProgramFile(const std::string &path);

std::vector<std::string> splitProgramText(const std::string &text);

// The text marked as obfuscated, with every listed identifier (as a whole word) replaced
// by obfuscateIdentifier of it.
std::string obfuscateProgramText(const std::string &text, const std::vector<std::string> &identifiers);

// The zlib stream of the piece followed by one zero byte.
std::vector<std::uint8_t> compressPiece(const std::string &piece);

// A packed table: distinct compressed pieces, and for each item the index of its piece
// (identical pieces are stored once).
struct PackedTable {
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<std::size_t> items;
};
PackedTable packProgramText(const std::string &text);

} // namespace Vek::GPGPU
