// The program tables the plug-in carries, read from the loaded plug-in itself: every text is
// marked as obfuscated and names none of the renamed identifiers in its plain form, and the
// tables are byte for byte the ones the GPU layer's library holds, on which the GPU tests
// (programs, fused kernels, the whole deflicker graph) run.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gpu/ProgramTables.h"

namespace {

using Vek::GPGPU::PackedProgram;

std::string inflated(const Vek::IP::CompressedTextEntry &item) {
    std::vector<unsigned char> out(1 << 16);
    for (;;) {
        uLongf size = static_cast<uLongf>(out.size());
        const int status =
            uncompress(out.data(), &size, static_cast<const Bytef *>(item.data), static_cast<uLong>(item.size));
        if (status == Z_OK)
            return std::string(reinterpret_cast<const char *>(out.data()), size);
        if (status != Z_BUF_ERROR)
            return {};
        out.resize(out.size() * 4);
    }
}

bool holdsWord(const std::string &text, const std::string &word) {
    const auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool starts = at == 0 || !isWordChar(text[at - 1]);
        const bool ends = at + word.size() == text.size() || !isWordChar(text[at + word.size()]);
        if (starts && ends)
            return true;
    }
    return false;
}

class ShippedPrograms : public ::testing::Test {
protected:
    // The plug-in is never closed: its threads and exit handlers outlive any one test.
    void SetUp() override {
        library_ = dlopen(QUELLIX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        using Tables = const PackedProgram *(*)();
        const auto tables = reinterpret_cast<Tables>(dlsym(library_, "_ZN3Vek5GPGPU14packedProgramsEv"));
        ASSERT_NE(tables, nullptr) << "the plug-in carries no program tables";
        shipped_ = tables();
        ASSERT_NE(shipped_, nullptr);
    }
    void *library_ = nullptr;
    const PackedProgram *shipped_ = nullptr;
};

TEST_F(ShippedPrograms, ThePlugInCarriesTheObfuscatedTexts) {
    std::ifstream list(std::string(VEK_PROGRAM_DIR) + "/ObfuscatedNames.txt");
    std::vector<std::string> renamed;
    for (std::string name; list >> name;)
        renamed.push_back(name);
    ASSERT_FALSE(renamed.empty());
    std::size_t tables = 0;
    for (const PackedProgram *p = shipped_; p->name; ++p, ++tables) {
        SCOPED_TRACE(p->name);
        std::string text;
        for (const auto *item = p->table; item->data; ++item)
            text += inflated(*item).c_str(); // each piece ends with a zero byte
        EXPECT_EQ(text.rfind("//OBFUSCATE\n", 0), 0u);
        for (const std::string &word : renamed)
            EXPECT_FALSE(holdsWord(text, word)) << word;
    }
    EXPECT_GT(tables, 0u);
}

TEST_F(ShippedPrograms, TheGpuLayerHoldsTheTablesThatShip) {
    const PackedProgram *ours = Vek::GPGPU::packedPrograms();
    std::size_t i = 0;
    for (; shipped_[i].name && ours[i].name; ++i) {
        SCOPED_TRACE(shipped_[i].name);
        ASSERT_STREQ(ours[i].name, shipped_[i].name);
        const auto *a = shipped_[i].table, *b = ours[i].table;
        for (; a->data && b->data; ++a, ++b) {
            ASSERT_EQ(a->size, b->size);
            ASSERT_EQ(std::memcmp(a->data, b->data, a->size), 0);
        }
        EXPECT_TRUE(a->data == nullptr && b->data == nullptr) << "tables of different lengths";
    }
    EXPECT_TRUE(shipped_[i].name == nullptr && ours[i].name == nullptr) << "different numbers of tables";
}

} // namespace
