#pragma once

// What a filter offers for GPU execution: the description of its program and its named
// scalar kernel arguments, and the compressed program texts the plug-in carries.
//
// A program text is stored as a table of pieces, each a zlib stream whose inflated bytes end
// with one zero byte; a piece is a block of text or one "#ifdef NAME", "#else" or "#endif"
// line. A table ends with an item whose data is null; an item of size 0 contributes nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Vek::IP {

class GPGPUContext;

// One compressed piece of a table, {data, size}.
struct CompressedTextEntry {
    const void *data = nullptr;
    std::uint64_t size = 0;
};

// One zlib stream, inflated once on demand. Copies carry the stream only: each copy
// inflates for itself.
class CompressedText {
public:
    CompressedText() = default;
    static CompressedText fromItem(const CompressedTextEntry &item);
    CompressedText(const CompressedText &other) : stream(other.stream), size(other.size) {}
    CompressedText &operator=(const CompressedText &other);
    CompressedText(CompressedText &&) noexcept = default;
    CompressedText &operator=(CompressedText &&) noexcept = default;

    // Inflates once; later calls do nothing. A corrupt stream or a lack of memory leaves
    // the text empty (length 0).
    void inflate();
    const char *data() const { return inflated_.get(); }
    std::uint64_t length() const { return length_; }

    const void *stream = nullptr; // not owned: constant data
    std::uint64_t size = 0;

private:
    struct Free {
        void operator()(char *p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> inflated_;
    std::uint64_t length_ = 0;
};

struct ProgramSource {
    const CompressedTextEntry *table = nullptr;
    std::unique_ptr<char[]> textBuffer; // the joined table text, allocated once
    std::size_t textBufferSize = 0;
    std::map<std::string, bool> defines;
    CompressedText compressed; // a single text, inflated whole without filtering
    std::string name;
    std::string text;
    std::string secondText; // handed to Driver::buildVariant
    std::string kernel;     // empty when the text holds one kernel
    std::uint64_t buildWord = 0;

    ProgramSource() = default;
    ProgramSource(std::string programName, std::string programText)
        : name(std::move(programName)), text(std::move(programText)) {}
    // A copy assembles its own text with its own defines: buffer and defines stay behind.
    ProgramSource(const ProgramSource &other)
        : table(other.table), compressed(other.compressed), name(other.name), text(other.text),
          secondText(other.secondText), kernel(other.kernel), buildWord(other.buildWord) {}
    ProgramSource &operator=(const ProgramSource &other) {
        if (this != &other) {
            table = other.table;
            textBuffer.reset();
            textBufferSize = 0;
            defines.clear();
            compressed = other.compressed;
            name = other.name;
            text = other.text;
            secondText = other.secondText;
            kernel = other.kernel;
            buildWord = other.buildWord;
        }
        return *this;
    }
    ProgramSource(ProgramSource &&) = default;
    ProgramSource &operator=(ProgramSource &&) = default;

    // Sets FAKE_IMAGE_SUPPORT (plain and as the context's programs name it) when the text is
    // still to be joined from a table: true exactly when the driver reports no images.
    static void defineImageSupport(ProgramSource &source, GPGPUContext &context);
    // The program text, assembled once: the joined table (filtered by the defines), else the
    // single compressed text inflated whole.
    static const std::string &assembledText(ProgramSource &source);
};

// The text of one item up to its first zero byte; empty for a missing table, an item of
// size 0 or a stream that does not inflate.
std::string compressedItemText(const CompressedTextEntry *table, std::size_t index);

// Joins the source's table into its text buffer, dropping the pieces of branches its
// define map rules out (directive pieces always stay). Null when the source has no table.
const char *joinCompressedTable(ProgramSource &source);

// Walks a table one piece per item under the same filter: a piece in a false branch reads
// as an empty text.
class SourceLineReader {
public:
    SourceLineReader(const ProgramSource &source, const CompressedTextEntry *item);
    static SourceLineReader begin(const ProgramSource &source) { return SourceLineReader(source, source.table); }
    static SourceLineReader end(const ProgramSource &source) { return SourceLineReader(source, nullptr); }

    const std::string &line();
    void advance();
    bool operator!=(const SourceLineReader &other) const;

private:
    void load();

    const ProgramSource *source_;
    const CompressedTextEntry *item_;
    std::string text_;
    std::vector<int> stack_;
    bool loaded_ = false;
};

// One named scalar argument of a GPU kernel. type: 0 end of list, 1-4 one to four floats,
// 5-8 one to four integers, 9 a text (the address in the first eight bytes), 10 a one-byte
// flag. The name is not owned.
struct KernelArgument {
    const char *name = nullptr;
    std::int32_t type = 0;
    union Value {
        float f;
        std::int32_t i;
    } values[4] = {{0.0f}, {0.0f}, {0.0f}, {0.0f}};
};

} // namespace Vek::IP
