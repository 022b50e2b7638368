/*
 * Inflates zlib-compressed program text and turns a table of such pieces into source, either
 * joined in one buffer or read piece by piece. Both ways pass the pieces in table order through
 * the same filter, whose stack carries the state of open conditionals from one piece to the next.
 * A table ends at the entry whose data is null, while an entry of size zero is only skipped.
 */
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "gpu/ProgramSource.h"

namespace Vek::IP {

namespace {
// Both the most compressed input fed at a time and the amount the output block grows by.
constexpr std::uint64_t kStep = 16384;

bool startsWith(const char *text, std::size_t length, const char *word) {
    const std::size_t n = std::strlen(word);
    return length >= n && std::memcmp(text, word, n) == 0;
}

// The name after "#ifdef", without the white space around it.
std::string directiveName(const char *text, std::size_t length) {
    // Starts past the six characters of "#ifdef", so the caller must have matched that word first.
    // The piece "#ifdef FOO" with a line end gives "FOO".
    std::size_t b = 6, e = length;
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    return std::string(text + b, e - b);
}

// Applies one piece to the filter stack; answers whether the piece stays.
bool filterPiece(const std::map<std::string, bool> &defines, std::vector<int> &stack, const char *text,
                 std::size_t length) {
    if (startsWith(text, length, "#ifdef")) {
        const auto it = defines.find(directiveName(text, length));
        // -1 marks a name that the defines do not mention: neither branch is dropped and "#else"
        // leaves the mark alone. 1 keeps the first branch and drops the other, 0 the reverse. The
        // directive pieces themselves stay in the text.
        stack.push_back(it == defines.end() ? -1 : (it->second ? 1 : 0));
        return true;
    }
    if (startsWith(text, length, "#else")) {
        if (!stack.empty() && (stack.back() == 0 || stack.back() == 1))
            stack.back() = 1 - stack.back();
        return true;
    }
    if (startsWith(text, length, "#endif")) {
        if (!stack.empty())
            stack.pop_back();
        return true;
    }
    return stack.empty() || stack.back() != 0;
}
} // namespace

CompressedText CompressedText::fromItem(const CompressedTextEntry &item) {
    CompressedText t;
    // Only the address is taken, so the entry's compressed bytes must outlive this object.
    t.stream = item.data;
    t.size = item.size;
    return t;
}

CompressedText &CompressedText::operator=(const CompressedText &other) {
    if (this != &other) {
        stream = other.stream;
        size = other.size;
        // The inflated text is not copied, so this object must call inflate() again. The length
        // has to be cleared too, because a nonzero length makes inflate() return at once.
        inflated_.reset();
        length_ = 0;
    }
    return *this;
}

void CompressedText::inflate() {
    if (inflated_ || length_ != 0 || !stream)
        return;
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return;
    const auto *in = static_cast<const unsigned char *>(stream);
    std::uint64_t fed = 0, length = 0;
    char *block = nullptr;
    bool ok = false, failed = false;
    // Succeeds only on reaching the end of the stream; input that runs out earlier leaves ok false
    // and the partial text is freed.
    while (!ok && !failed && fed < size) {
        const std::uint64_t chunk = std::min(kStep, size - fed);
        z.next_in = const_cast<unsigned char *>(in + fed);
        z.avail_in = uInt(chunk);
        fed += chunk;
        for (;;) {
            // Each pass adds room for 16384 more bytes behind what is already written. A
            // 40000-byte text from one input chunk takes three passes, ending with a 49152-byte
            // block of which 9152 are unused.
            char *grown = static_cast<char *>(std::realloc(block, std::size_t(length + kStep)));
            if (!grown) {
                failed = true;
                break;
            }
            block = grown;
            z.next_out = reinterpret_cast<unsigned char *>(block + length);
            z.avail_out = uInt(kStep);
            const int status = ::inflate(&z, Z_NO_FLUSH);
            length += kStep - z.avail_out;
            if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_MEM_ERROR) {
                failed = true;
                break;
            }
            if (status == Z_STREAM_END) {
                ok = true;
                break;
            }
            // Room left over means zlib has used up this input chunk, so the next one is fed. A
            // full block may hide pending output, so it goes round again; if there was none, zlib
            // reports Z_BUF_ERROR, which is not treated as a failure.
            if (z.avail_out != 0)
                break;
        }
    }
    inflateEnd(&z);
    if (!ok) {
        std::free(block);
        return;
    }
    if (length == 0) {
        std::free(block);
        return;
    }
    // Trims the spare room; should that fail, the larger block is still valid and is kept.
    if (char *exact = static_cast<char *>(std::realloc(block, std::size_t(length))))
        block = exact;
    inflated_.reset(block);
    length_ = length;
}

std::string compressedItemText(const CompressedTextEntry *table, std::size_t index) {
    if (!table || table[index].size == 0)
        return std::string();
    CompressedText t = CompressedText::fromItem(table[index]);
    t.inflate();
    if (!t.data())
        return std::string();
    // Cuts at the first zero byte so that the piece's terminator does not end up inside the
    // string.
    const char *zero = static_cast<const char *>(std::memchr(t.data(), 0, std::size_t(t.length())));
    return std::string(t.data(), zero ? std::size_t(zero - t.data()) : std::size_t(t.length()));
}

const char *joinCompressedTable(ProgramSource &source) {
    if (!source.textBuffer) {
        if (!source.table)
            return nullptr;
        // Starts at 1 for the final zero and counts each piece without its own. Pieces of 11 and 6
        // bytes need 1 + 10 + 5 = 16. Filtering is ignored here, so the buffer also fits a later
        // call with other defines.
        std::uint64_t size = 1;
        for (const CompressedTextEntry *item = source.table; item->data; ++item) {
            if (item->size == 0)
                continue;
            CompressedText t = CompressedText::fromItem(*item);
            t.inflate();
            if (t.length() > 0)
                size += t.length() - 1;
        }
        source.textBuffer = std::make_unique<char[]>(std::size_t(size));
        source.textBufferSize = std::size_t(size);
    }
    char *const buffer = source.textBuffer.get();
    std::size_t at = 0;
    std::vector<int> stack;
    for (const CompressedTextEntry *item = source.table; item && item->data; ++item) {
        if (item->size == 0)
            continue;
        CompressedText t = CompressedText::fromItem(*item);
        t.inflate();
        // A piece that did not inflate has no bytes, not even its zero: it adds nothing.
        const std::size_t n = std::size_t(t.length());
        if (n == 0 || at + n > source.textBufferSize)
            continue;
        std::memcpy(buffer + at, t.data(), n);
        // The position moves past the text but not its zero, so the next piece overwrites the
        // zero. A dropped piece does not move it at all and is overwritten whole.
        if (source.defines.empty() || filterPiece(source.defines, stack, t.data(), n - 1))
            at += n - 1;
    }
    buffer[at] = 0;
    return buffer;
}

SourceLineReader::SourceLineReader(const ProgramSource &source, const CompressedTextEntry *item)
    : source_(&source), item_(item) {}

void SourceLineReader::load() {
    loaded_ = true;
    text_.clear();
    if (!item_ || !item_->data)
        return;
    text_ = compressedItemText(item_, 0);
    if (source_->defines.empty() || text_.empty())
        return;
    // A dropped piece becomes an empty line rather than being skipped, so the reader still stops
    // once at each entry.
    if (!filterPiece(source_->defines, stack_, text_.data(), text_.size()))
        text_.clear();
}

const std::string &SourceLineReader::line() {
    if (!loaded_)
        load();
    return text_;
}

void SourceLineReader::advance() {
    // The ending item is where every walk stops: never step past it.
    if (!item_ || !item_->data)
        return;
    // An unread piece must still be loaded before stepping on: it may be a directive that changes
    // the filter stack for the pieces after it.
    if (!loaded_)
        load();
    ++item_;
    loaded_ = false;
}

// Compares the data addresses, so a reader without an item equals one standing at the table's
// ending entry.
bool SourceLineReader::operator!=(const SourceLineReader &other) const {
    const void *a = item_ ? item_->data : nullptr;
    const void *b = other.item_ ? other.item_->data : nullptr;
    return a != b;
}

} // namespace Vek::IP
