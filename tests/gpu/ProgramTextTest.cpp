/*
 * Checks how program texts are stored and read back: a text is split into pieces, the pieces are
 * compressed, and a table of them is joined again or read piece by piece, leaving out branches
 * that a define map switches off. Small tables made here cover the filter and damaged data; then
 * the .cl files of the program directory are compared with their packed tables, plain and shipped.
 * The rest covers the digests from which names are derived and the include lines that
 * readProgramFile expands.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "gpu/Digest.h"
#include "gpu/ProgramPacking.h"
#include "gpu/ProgramSource.h"
#include "gpu/ProgramTables.h"

namespace {

using Vek::GPGPU::compressPiece;
using Vek::IP::CompressedTextEntry;
using Vek::IP::ProgramSource;
using Vek::IP::SourceLineReader;

// A table over pieces compressed here; nullopt pieces become raw (corrupt) bytes.
struct Table {
    // items points into these buffers, so finish() has to run again after a stream is added or
    // replaced.
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<CompressedTextEntry> items;

    explicit Table(const std::vector<std::string> &pieces) {
        for (const auto &p : pieces)
            streams.push_back(compressPiece(p));
        finish();
    }
    Table() = default;
    void finish() {
        items.clear();
        for (const auto &s : streams)
            items.push_back({s.data(), s.size()});
        // A null pointer with size 0 ends the table; the readers are given no count.
        items.push_back({nullptr, 0});
    }
};

std::string joined(const CompressedTextEntry *table, const std::map<std::string, bool> &defines) {
    ProgramSource s;
    s.table = table;
    s.defines = defines;
    const char *text = Vek::IP::joinCompressedTable(s);
    // The text belongs to s, so it is copied into the returned string before s goes. A null result
    // is spelled out, to tell a source without a table from an empty text.
    return text ? text : "<null>";
}

std::vector<std::string> readAll(const CompressedTextEntry *table, const std::map<std::string, bool> &defines) {
    ProgramSource s;
    s.table = table;
    s.defines = defines;
    std::vector<std::string> lines;
    // Yields one entry per piece, not per text line, and an empty string for a piece that is
    // filtered out or broken, so entry numbers stay equal to piece numbers.
    for (auto r = SourceLineReader::begin(s), end = SourceLineReader::end(s); r != end; r.advance())
        lines.push_back(r.line());
    return lines;
}

TEST(ProgramText, SevenPieceTableFiltersByTheDefineMap) {
    const std::vector<std::string> pieces = {"A\n", "#ifdef X\n", "B\n", "#else\n", "C\n", "#endif\n", "D\n"};
    const Table t(pieces);
    struct Case {
        const char *what;
        std::map<std::string, bool> defines;
        std::vector<bool> kept;
    };
    // A name decides only when the map holds it: true drops the #else part, C, false drops the
    // #ifdef part, B, and an absent name keeps both. The directive lines themselves stay in the
    // text.
    const Case cases[] = {
        {"X true", {{"X", true}}, {1, 1, 1, 1, 0, 1, 1}},
        {"X false", {{"X", false}}, {1, 1, 0, 1, 1, 1, 1}},
        {"X absent", {{"Y", false}}, {1, 1, 1, 1, 1, 1, 1}},
        {"empty map", {}, {1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string expected;
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            expected += c.kept[i] ? pieces[i] : "";
            lines.push_back(c.kept[i] ? pieces[i] : "");
        }
        EXPECT_EQ(joined(t.items.data(), c.defines), expected);
        EXPECT_EQ(readAll(t.items.data(), c.defines), lines);
    }
}

TEST(ProgramText, BrokenAndEmptyPiecesAddNothing) {
    Table t(std::vector<std::string>{"first\n", "middle\n", "last\n"});
    // The middle stream's bytes are damaged past its header, and an item of size 0 follows.
    for (std::size_t i = 2; i < t.streams[1].size(); ++i)
        t.streams[1][i] ^= 0x5A;
    t.streams.insert(t.streams.begin() + 2, std::vector<std::uint8_t>{});
    t.finish();
    // An empty vector may give a null data pointer, and null with size 0 would end the table here.
    // The borrowed pointer makes this an empty item in the middle, so the piece after it still has
    // to be read.
    t.items[2].data = t.streams[0].data(); // not null, but of size 0
    t.items[2].size = 0;
    EXPECT_EQ(joined(t.items.data(), {}), "first\nlast\n");
    EXPECT_EQ(joined(t.items.data(), {{"X", true}}), "first\nlast\n");
    EXPECT_EQ(readAll(t.items.data(), {}), (std::vector<std::string>{"first\n", "", "", "last\n"}));
    EXPECT_EQ(Vek::IP::compressedItemText(t.items.data(), 1), "");
    EXPECT_EQ(Vek::IP::compressedItemText(t.items.data(), 2), "");
    EXPECT_EQ(Vek::IP::compressedItemText(nullptr, 0), "");

    // Only broken pieces: nothing is written before the buffer.
    Table broken(std::vector<std::string>{"x"});
    broken.streams[0].assign({1, 2, 3});
    broken.finish();
    EXPECT_EQ(joined(broken.items.data(), {}), "");
}

TEST(ProgramText, EmptyTablesAndSourcesWithoutATable) {
    const CompressedTextEntry endOnly[] = {{nullptr, 0}};
    EXPECT_EQ(joined(endOnly, {}), "");
    EXPECT_TRUE(readAll(endOnly, {}).empty());
    EXPECT_EQ(joined(nullptr, {}), "<null>");
}

TEST(ProgramText, ASecondJoinRedoesTheTextInTheSameBuffer) {
    const Table t(std::vector<std::string>{"#ifdef X\n", "yes\n", "#else\n", "no\n", "#endif\n"});
    ProgramSource s;
    s.table = t.items.data();
    s.defines = {{"X", true}};
    // Copied, because the second join writes into the buffer that the first result points to.
    const std::string first = Vek::IP::joinCompressedTable(s);
    s.defines["X"] = false;
    EXPECT_EQ(first, "#ifdef X\nyes\n#else\n#endif\n");
    EXPECT_EQ(std::string(Vek::IP::joinCompressedTable(s)), "#ifdef X\n#else\nno\n#endif\n");
}

TEST(ProgramText, InflatesAcrossManyOutputSteps) {
    std::string big;
    // The factor scatters the numbers (0, 7919, 5831 and so on), so the text does not compress to
    // almost nothing. The second piece must follow directly behind the long one.
    for (int i = 0; big.size() < 100000; ++i)
        big += "line " + std::to_string(i * 7919 % 10007) + "\n";
    const Table t(std::vector<std::string>{big, "tail\n"});
    EXPECT_EQ(joined(t.items.data(), {}), big + "tail\n");
}

std::string readFile(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives an empty list when the file cannot be opened, so the caller has to check for that.
std::vector<std::string> obfuscatedNames() {
    std::ifstream in(std::string(VEK_PROGRAM_DIR) + "/ObfuscatedNames.txt");
    std::vector<std::string> names;
    std::string name;
    while (in >> name)
        names.push_back(name);
    return names;
}

// The plain packing joins back to each file as it stands; the shipped packing to the file
// marked as obfuscated with its listed identifiers renamed, and every shipped text carries
// the mark.
TEST(ProgramText, EveryProgramFilePacksAndJoinsBackToItself) {
    const auto names = obfuscatedNames();
    ASSERT_FALSE(names.empty());
    std::size_t files = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(VEK_PROGRAM_DIR)) {
        if (entry.path().extension() != ".cl")
            continue;
        ++files;
        const std::string name = entry.path().stem().string();
        SCOPED_TRACE(name);
        const std::string text = Vek::GPGPU::readProgramFile(entry.path().string());
        const CompressedTextEntry *plain = Vek::GPGPU::Plain::packedProgram(name.c_str());
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(joined(plain, {}), text);
        std::string read;
        for (const auto &line : readAll(plain, {}))
            read += line;
        EXPECT_EQ(read, text);
        const CompressedTextEntry *shipped = Vek::GPGPU::packedProgram(name.c_str());
        ASSERT_NE(shipped, nullptr);
        const std::string obfuscated = joined(shipped, {});
        // rfind from position 0 can match at the very start alone, so this tests for a prefix.
        EXPECT_EQ(obfuscated.rfind("//OBFUSCATE\n", 0), 0u);
        EXPECT_EQ(obfuscated, Vek::GPGPU::obfuscateProgramText(text, names));
    }
    std::size_t packed = 0, packedPlain = 0;
    for (const auto *p = Vek::GPGPU::packedPrograms(); p->name; ++p)
        ++packed;
    for (const auto *p = Vek::GPGPU::Plain::packedPrograms(); p->name; ++p)
        ++packedPlain;
    // The loop shows that each file has its tables; the equal counts show that no table is left
    // without a file. An empty directory would leave the loop nothing to check, so that is ruled
    // out first.
    EXPECT_GT(files, 0u);
    EXPECT_EQ(packed, files);
    EXPECT_EQ(packedPlain, files);
}

TEST(ProgramText, PackerSplitsAtDirectivesAndMarkersAndStoresRepeatsOnce) {
    const std::string text = "a\nb\n#ifdef X\nc\n#endif\n//@piece\nd\n#ifdef Y\ne\n#endif\n";
    // A directive line is a piece by itself, while a //@piece marker opens a new piece and stays
    // in its text.
    EXPECT_EQ(Vek::GPGPU::splitProgramText(text),
              (std::vector<std::string>{"a\nb\n", "#ifdef X\n", "c\n", "#endif\n", "//@piece\nd\n", "#ifdef Y\n", "e\n",
                                        "#endif\n"}));
    const auto table = Vek::GPGPU::packProgramText(text);
    EXPECT_EQ(table.items.size(), 8u);
    // The two #endif pieces are equal, so 8 items share 7 streams, and items 3 and 7 hold the same
    // stream index.
    EXPECT_EQ(table.streams.size(), 7u);
    EXPECT_EQ(table.items[3], table.items[7]);
}

TEST(ProgramText, ObfuscatedTextsAreMarkedAndRenameWholeWords) {
    const std::string text = "__kernel void Clear(int Clear_w) { Clear2(); }\n#ifdef FAKE\nx\n#endif\n";
    // Underscores and digits belong to a word, so Clear_w and Clear2 keep their names although
    // Clear is renamed.
    const std::string out = Vek::GPGPU::obfuscateProgramText(text, {"Clear", "FAKE"});
    const std::string clear = Vek::GPGPU::obfuscateIdentifier("Clear");
    EXPECT_EQ(out, "//OBFUSCATE\n__kernel void " + clear + "(int Clear_w) { Clear2(); }\n#ifdef " +
                       Vek::GPGPU::obfuscateIdentifier("FAKE") + "\nx\n#endif\n");
    // The renamed define still drives the filter.
    const auto packed = Vek::GPGPU::packProgramText(out);
    std::vector<CompressedTextEntry> items;
    // Turns stream indices into the pointer table that the join expects. The pointers lead into
    // packed, which must outlive items.
    for (std::size_t i : packed.items)
        items.push_back({packed.streams[i].data(), packed.streams[i].size()});
    items.push_back({nullptr, 0});
    EXPECT_EQ(joined(items.data(), {}), out);
    // The map has to use the new name, since that is what the #ifdef line now holds; false drops
    // the x piece.
    EXPECT_EQ(joined(items.data(), {{Vek::GPGPU::obfuscateIdentifier("FAKE"), false}}).find("\nx\n"),
              std::string::npos);
}

TEST(Digest, PublishedVectors) {
    struct Case {
        std::string message, sha1, md5;
    };
    // In the 56-byte message the padding byte and the 8-byte length no longer fit the block (56 +
    // 1 + 8 = 65), which forces a second one. The 80-byte message crosses a block boundary with
    // its own data.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "8215ef0796a20bcaaae116d3876c664a"},
        {"message digest", "c12252ceda8be8994d5fa0290a47231c1d16aae3", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "50abf5706a150990a08b2c5ea40fa0e585554732", "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.substr(0, 20));
        // With 37-byte chunks the second call completes the first 64-byte block with 27 bytes and
        // leaves 10 for the next. The empty message gets no update at all.
        auto sha = Vek::GPGPU::Sha1::init();
        // Fed in uneven chunks, so blocks are filled across calls.
        for (std::size_t at = 0; at < c.message.size(); at += 37)
            sha->update(c.message.data() + at, std::min<std::size_t>(37, c.message.size() - at));
        EXPECT_EQ(Vek::GPGPU::Sha1::hex(*sha), c.sha1);
        EXPECT_EQ(Vek::GPGPU::md5Hex(c.message), c.md5);
    }
}

TEST(Digest, NamesFromDigests) {
    EXPECT_EQ(Vek::GPGPU::templateName("abc", nullptr, nullptr), "TEMPLATE_900150983cd24fb0d6963f7d28e17f72");
    // A null string counts as an empty one, so both spellings give the same name.
    EXPECT_EQ(Vek::GPGPU::templateName("abc", "", "k"), Vek::GPGPU::templateName("abc", nullptr, "k"));
    const std::string a = Vek::GPGPU::obfuscateIdentifier("FAKE_IMAGE_SUPPORT");
    // One letter and 32 hex digits. The letter in front keeps the result a valid identifier, as a
    // digest may begin with a digit.
    EXPECT_EQ(a.size(), 33u);
    EXPECT_EQ(a[0], 's');
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 1), std::string::npos);
    EXPECT_EQ(a.substr(1), Vek::GPGPU::md5Hex(std::string(Vek::GPGPU::obfuscationWord()) + "FAKE_IMAGE_SUPPORT"));
    EXPECT_NE(a, Vek::GPGPU::obfuscateIdentifier("FAKE_IMAGE_SUPPORU"));
}

} // namespace

// Include lines pull a file in (nested, named relative to the including file), so several
// tables can begin with the same pieces; a missing file or a loop is refused.
TEST(ProgramText, IncludeLinesExpandRelativeToTheirFile) {
    // The process number keeps test runs at the same time out of each other's files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quellix-include-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "sub");
    const auto write = [](const std::filesystem::path &p, const std::string &text) {
        // The stream is a temporary, so the file is complete and closed when the statement ends.
        std::ofstream(p, std::ios::binary) << text;
    };
    write(dir / "main.cl", "a\n//@include sub/one.clh\nd\n");
    // two.clh is looked up in sub, where one.clh lies, and not in the directory of main.cl.
    write(dir / "sub" / "one.clh", "b\n//@include two.clh\n");
    write(dir / "sub" / "two.clh", "c\n");
    write(dir / "loop.cl", "//@include loop.cl\n");
    write(dir / "missing.cl", "//@include none.clh\n");
    // An included file without a final line end still ends its own line.
    write(dir / "bare.cl", "a\n//@include sub/bare.clh\n    f;\n");
    write(dir / "sub" / "bare.clh", "#define E 1");
    EXPECT_EQ(Vek::GPGPU::readProgramFile((dir / "main.cl").string()), "a\nb\nc\nd\n");
    EXPECT_EQ(Vek::GPGPU::readProgramFile((dir / "bare.cl").string()), "a\n#define E 1\n    f;\n");
    // A bare text has no file to be relative to, so its directory is passed along.
    EXPECT_EQ(Vek::GPGPU::expandProgramIncludes(readFile(dir / "main.cl"), (dir).string()), "a\nb\nc\nd\n");
    EXPECT_THROW(Vek::GPGPU::readProgramFile((dir / "loop.cl").string()), std::runtime_error);
    EXPECT_THROW(Vek::GPGPU::readProgramFile((dir / "missing.cl").string()), std::runtime_error);
    std::filesystem::remove_all(dir);
}
