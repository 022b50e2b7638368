#pragma once

// What a filter offers for GPU execution: the description of its program and its named
// scalar kernel arguments. Records only; building and running programs is the GPU layer's.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Vek::IP {

// One compressed program text of a table, {data, size}; a table ends with a null entry.
struct CompressedTextEntry {
    const void *data = nullptr;
    std::size_t size = 0;
};

// A single compressed text and, once inflated, its text. Copies carry the compressed data
// only: each copy inflates for itself.
struct CompressedText {
    const void *data = nullptr;
    std::size_t size = 0;
    std::unique_ptr<char[]> inflated;
    std::size_t length = 0;

    CompressedText() = default;
    CompressedText(const CompressedText &other) : data(other.data), size(other.size) {}
    CompressedText &operator=(const CompressedText &other) {
        if (this != &other) {
            data = other.data;
            size = other.size;
            inflated.reset();
            length = 0;
        }
        return *this;
    }
};

struct ProgramSource {
    const CompressedTextEntry *table = nullptr;
    std::unique_ptr<char[]> textBuffer;
    std::map<std::string, int> defines;
    CompressedText compressed;
    std::string name;
    std::string text;
    std::string options;
    std::string kernel;
    std::uint64_t buildWord = 0;

    ProgramSource() = default;
    ProgramSource(std::string programName, std::string programText)
        : name(std::move(programName)), text(std::move(programText)) {}
    // A copy assembles its own text with its own defines: buffer and defines stay behind.
    ProgramSource(const ProgramSource &other)
        : table(other.table), compressed(other.compressed), name(other.name), text(other.text), options(other.options),
          kernel(other.kernel), buildWord(other.buildWord) {}
    ProgramSource &operator=(const ProgramSource &other) {
        if (this != &other) {
            table = other.table;
            textBuffer.reset();
            defines.clear();
            compressed = other.compressed;
            name = other.name;
            text = other.text;
            options = other.options;
            kernel = other.kernel;
            buildWord = other.buildWord;
        }
        return *this;
    }
    ProgramSource(ProgramSource &&) = default;
    ProgramSource &operator=(ProgramSource &&) = default;
};

// One named scalar argument of a GPU kernel. type: 0 end of list, 1-4 one to four floats,
// 5-8 one to four integers. The name is not owned.
struct KernelArgument {
    const char *name = nullptr;
    std::int32_t type = 0;
    union Value {
        float f;
        std::int32_t i;
    } values[4] = {{0.0f}, {0.0f}, {0.0f}, {0.0f}};
};

} // namespace Vek::IP
