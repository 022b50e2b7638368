/*
 * Keeps pieces of generated kernel text in a map and writes each out behind the pieces it needs,
 * and hands out the identifiers that text uses. Names a program already defines are read in first,
 * so that uniqueKernelIdentifier reuses them and steers clear of the ones taken. Its new "#define"
 * lines go either straight into the define text or into the block map, where they wait until
 * emitKernelBlock is called for them.
 */
#include "gpu/codegen/KernelBlocks.h"

#include <cstring>

namespace Vek::IP {

void setKernelBlock(KernelBlockMap &map, const std::string &name, const std::string &text) {
    KernelBlock &b = map[name];
    b.text = text;
    b.dependencies.clear();
    b.emitted = false;
}

void addKernelBlockDependency(KernelBlockMap &map, const std::string &name, const std::string &dependency) {
    const auto it = map.find(name);
    if (it != map.end())
        it->second.dependencies.push_back(dependency);
}

std::string emitKernelBlock(KernelBlockMap &map, const std::string &name) {
    const auto it = map.find(name);
    if (it == map.end() || it->second.writing)
        return std::string();
    KernelBlock &block = it->second; // map nodes stay put while dependencies are written
    // Clears the flag on every way out, an exception included; a flag left set would make later
    // calls take the block for a cycle.
    struct Writing {
        KernelBlock &b;
        explicit Writing(KernelBlock &block) : b(block) { b.writing = true; }
        ~Writing() { b.writing = false; }
    } writing(block);
    std::string out;
    // The dependencies are visited even when the block itself is already written, so one added or
    // reset since then still comes out.
    for (std::size_t i = 0; i < block.dependencies.size(); ++i)
        out += emitKernelBlock(map, block.dependencies[i]);
    if (!block.emitted) {
        out += block.text;
        block.emitted = true;
    }
    return out;
}

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

void parseKernelDefines(KernelIdentifierMap &ids, const char *text) {
    if (text == nullptr || *text == '\0')
        return;
    const char *p = text;
    const auto skipLine = [&p] {
        while (*p != '\0' && *p != '\n')
            ++p;
        if (*p == '\n')
            ++p;
    };
    // Blanks (line ends among them) skipped, then the word up to the next blank.
    const auto word = [&p] {
        while (isSpace(*p))
            ++p;
        const char *start = p;
        while (*p != '\0' && !isSpace(*p))
            ++p;
        return std::string(start, p);
    };
    while (*p != '\0') {
        if (std::strncmp(p, "#define ", 8) != 0) {
            skipLine();
            continue;
        }
        p += 8;
        const std::string name = word();
        if (name.empty())
            continue; // the text ended
        if (name.find('(') != std::string::npos) {
            skipLine();
            continue;
        }
        // Without this test word() would step over the line end and take the next line's first
        // word as the value.
        if (*p == '\n') {
            ++p;
            continue;
        }
        const std::string value = word();
        if (!value.empty()) {
            // "#define ka longName" stores longName -> ka and marks ka as used; sides of equal
            // length store nothing.
            if (value.size() > name.size()) {
                ids.aliases[value] = name;
                ids.used.insert(name);
            } else if (name.size() > value.size()) {
                ids.aliases[name] = value;
                ids.used.insert(value);
            }
        }
        skipLine();
    }
}

std::string shortKernelIdentifier(std::int32_t n) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    std::string id = "k";
    id += letters[n % 52];
    // Examples: 0 gives "ka", 51 gives "kZ", 52 gives "kab" (52 % 52 = 0, then 52 / 52 = 1). n
    // must not be negative, since it indexes the letters.
    if (n >= 52) {
        std::int32_t m = n / 52;
        do {
            id += letters[m % 63];
            m /= 63;
        } while (m != 0);
    }
    return id;
}

std::string uniqueKernelIdentifier(KernelIdentifierMap &ids, const std::string &name, bool asBlock) {
    const auto alias = ids.aliases.find(name);
    if (alias != ids.aliases.end())
        return alias->second;
    if (!ids.shorten)
        return name;
    std::string id;
    // The counter moves on past taken identifiers and past "kernel", a keyword this scheme can
    // spell. A name equal to its own candidate gets a leading underscore, as defining it to itself
    // would shorten nothing.
    do {
        id = shortKernelIdentifier(ids.counter++);
        if (id == name)
            id = "_" + id;
    } while (ids.used.count(id) != 0 || id == "kernel");
    ids.aliases[name] = id;
    ids.used.insert(id);
    const std::string line = "#define " + id + " " + name + "\n";
    if (asBlock)
        setKernelBlock(ids.blocks, id, line);
    else
        ids.defineText += line;
    return id;
}

std::string kernelNameWithIndex(const std::string &text, std::int32_t n) {
    return text + "_" + std::to_string(n);
}

} // namespace Vek::IP
