#pragma once

// The two digests of the GPU layer and the names made from them. SHA-1 names and checks the
// program binary cache's files; MD5 names template programs and gives program-text
// identifiers their hashed form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Vek::GPGPU {

class Sha1 {
public:
    static std::unique_ptr<Sha1> init();
    void update(const void *data, std::size_t length);
    // The 20 digest bytes; the object is cleared afterwards and not fed again.
    std::array<std::uint8_t, 20> final();
    // final() as 40 lower-case hex digits.
    static std::string hex(Sha1 &digest);

private:
    void block(const std::uint8_t *p);
    std::uint32_t h_[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::uint64_t bits_ = 0;
    std::uint8_t buffer_[64] = {};
};

std::array<std::uint8_t, 16> md5(const void *data, std::size_t length);
std::string md5Hex(const std::string &message);

// "s" and 32 hex digits of the MD5 of the prefix word and the identifier.
std::string obfuscateIdentifier(const std::string &identifier);
// The prefix word the program texts were prepared with (a build setting).
const char *obfuscationWord();
// "TEMPLATE_" and the MD5 of text, options and kernel name, without separators.
std::string templateName(const std::string &text, const char *options, const char *kernel);

} // namespace Vek::GPGPU
