/*
 * Turns a program text into a table of compressed pieces. Include lines are expanded first, since
 * splitting works on the finished text; renaming listed identifiers is a separate step from text
 * to text. packProgramText then splits the text, compresses each distinct piece and records the
 * order of pieces by index. The steps share no state, and failures to read, nest or compress leave
 * as std::runtime_error.
 */
#include "gpu/ProgramPacking.h"

#include <zlib.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "gpu/Digest.h"

namespace Vek::GPGPU {

namespace {
// The match is at column 0 and by prefix, so an indented directive or an "#ifndef" line stays
// inside the surrounding piece.
bool isDirectiveLine(const std::string &line) {
    return line.rfind("#ifdef", 0) == 0 || line.rfind("#else", 0) == 0 || line.rfind("#endif", 0) == 0;
}

// Surrounding white space, including the line end, is ignored, so "  //@piece\r\n" still counts;
// other text on the line makes it an ordinary line.
bool isMarkerLine(const std::string &line) {
    std::size_t b = 0, e = line.size();
    while (b < e && std::isspace(static_cast<unsigned char>(line[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1])))
        --e;
    return line.compare(b, e - b, kPieceMarker) == 0;
}

bool isWordChar(char c) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Hands every line of the text to `take`, each with its line end (the last may have none).
template <class Take> void forEachLine(const std::string &text, Take take) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // The end is one past the newline, so "a\nb" yields "a\n" and then "b", and joining the
        // lines restores the text.
        end = end == std::string::npos ? text.size() : end + 1;
        take(text.substr(at, end - at));
        at = end;
    }
}
} // namespace

namespace {
std::string readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string folderOf(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    // For "/a.cl" this gives an empty folder, which still works because expand puts a slash before
    // the name.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string expand(const std::string &text, const std::string &folder, int depth) {
    // The outermost text has depth 0, so eight nested levels expand and the ninth throws. This
    // also ends a file that includes itself.
    if (depth > 8)
        throw std::runtime_error("program text includes nest too deep");
    const std::string marker = kIncludeMarker;
    std::string out;
    forEachLine(text, [&](const std::string &line) {
        if (line.rfind(marker, 0) != 0) {
            out += line;
            return;
        }
        // Everything after the marker is the name; the loop below strips the line end and trailing
        // blanks, which would otherwise become part of the path.
        std::string name = line.substr(marker.size());
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
            name.pop_back();
        const std::string path = folder + "/" + name;
        // The included file's own folder is passed down, so its includes resolve relative to it
        // and not to the outermost file.
        out += expand(readWhole(path), folderOf(path), depth + 1);
        // A file whose last line has no line end would otherwise run into the line after
        // its include (into a comment or a #define, unseen).
        if (!out.empty() && out.back() != '\n')
            out += '\n';
    });
    return out;
}
} // namespace

std::string expandProgramIncludes(const std::string &text, const std::string &folder) {
    return expand(text, folder, 0);
}

std::string readProgramFile(const std::string &path) {
    return expand(readWhole(path), folderOf(path), 0);
}

// Joining the pieces in order gives back the input exactly: marker and directive lines are kept,
// and empty pieces are not stored.
std::vector<std::string> splitProgramText(const std::string &text) {
    std::vector<std::string> pieces;
    std::string current;
    forEachLine(text, [&](const std::string &line) {
        if (isDirectiveLine(line)) {
            if (!current.empty())
                pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before more lines are
            // added.
            current.clear();
            pieces.push_back(line);
        } else if (isMarkerLine(line)) {
            if (!current.empty())
                pieces.push_back(std::move(current));
            // The marker line becomes the start of the next piece, not the end of the previous
            // one.
            current = line;
        } else {
            current += line;
        }
    });
    if (!current.empty())
        pieces.push_back(std::move(current));
    return pieces;
}

std::string obfuscateProgramText(const std::string &text, const std::vector<std::string> &identifiers) {
    std::map<std::string, std::string> renamed;
    for (const auto &id : identifiers)
        renamed[id] = obfuscateIdentifier(id);
    std::string out = std::string(kObfuscatedMark) + "\n";
    std::size_t i = 0;
    while (i < text.size()) {
        // Words are consumed whole, so with "foo" listed, "foo_bar" and "xfoo" stay as they are.
        // Comments and string literals are not treated specially; a listed word is replaced there
        // too.
        if (isWordChar(text[i]) && (i == 0 || !isWordChar(text[i - 1]))) {
            std::size_t j = i;
            while (j < text.size() && isWordChar(text[j]))
                ++j;
            const std::string word = text.substr(i, j - i);
            const auto it = renamed.find(word);
            out += it == renamed.end() ? word : it->second;
            i = j;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::vector<std::uint8_t> compressPiece(const std::string &piece) {
    const std::string withZero = piece + std::string(1, '\0');
    // compressBound gives the worst-case size, so the buffer suffices; compress2 then overwrites
    // size with the length really used, to which the vector is cut.
    uLongf size = compressBound(uLong(withZero.size()));
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef *>(withZero.data()), uLong(withZero.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("zlib compression failed");
    out.resize(size);
    return out;
}

PackedTable packProgramText(const std::string &text) {
    PackedTable table;
    std::map<std::string, std::size_t> seen;
    // Pieces A, "#endif\n", B, "#endif\n" give three streams and the items 0, 1, 2, 1. Equality is
    // by exact bytes, so a last "#endif" without a line end is a separate piece.
    for (const auto &piece : splitProgramText(text)) {
        const auto it = seen.find(piece);
        if (it != seen.end()) {
            table.items.push_back(it->second);
            continue;
        }
        // The index is taken before the push below, when the stream count equals the new stream's
        // position.
        seen[piece] = table.streams.size();
        table.items.push_back(table.streams.size());
        table.streams.push_back(compressPiece(piece));
    }
    return table;
}

} // namespace Vek::GPGPU
