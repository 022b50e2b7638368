/*
 * Computes MD5 and SHA-1 digests and builds names from the MD5 ones. Both algorithms share the
 * same path: feedBlocks gathers input into 64-byte blocks and hands each full one to the
 * algorithm's block method, and padMessage sends the closing bytes back through update, so the
 * last block is digested the same way. The two differ in byte order, MD5 being least significant
 * byte first and SHA-1 most significant first. Update may be called repeatedly before final, and
 * the split of the message between calls does not affect the digest.
 */
#include "gpu/Digest.h"

#include <algorithm>
#include <cstring>

#include "core/FormatToString.h"

#ifndef VEK_OBFUSCATION_WORD
#define VEK_OBFUSCATION_WORD "Quellix"
#endif

namespace Vek::GPGPU {

namespace {
// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
std::uint32_t rol(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

std::string toHex(const std::uint8_t *p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += formatToString("%02x", unsigned(p[i]));
    // The two-digit width keeps leading zeros, so byte 0x0a gives "0a" and n bytes always give 2n
    // characters.
    return s;
}

// Both digests take their message through a 64-byte block buffer: `bits` counts every bit
// fed so far, and `block` digests the buffer each time it fills.
template <class Block>
void feedBlocks(std::uint8_t (&buffer)[64], std::uint64_t &bits, const std::uint8_t *p, std::size_t n, Block block) {
    // The fill level is derived from the bit count, so it must be read before the count grows.
    // With 10 bytes buffered and 100 coming in, the first pass takes 54 and digests a block, and
    // the second leaves 46 in the buffer.
    std::size_t used = std::size_t((bits / 8) % 64);
    bits += std::uint64_t(n) * 8;
    while (n > 0) {
        const std::size_t take = std::min<std::size_t>(64 - used, n);
        std::memcpy(buffer + used, p, take);
        used += take;
        p += take;
        n -= take;
        if (used == 64) {
            block(buffer);
            used = 0;
        }
    }
}

// The padding both digests end with: 0x80, zeros up to 56 bytes into a block, then the
// message length in bits as eight bytes, most significant first when `bigEndian`.
template <class Update> void padMessage(std::uint64_t bits, bool bigEndian, Update update) {
    static constexpr std::uint8_t pad[64] = {0x80};
    const std::size_t used = std::size_t((bits / 8) % 64);
    // The 0x80 byte is always added, so a block already holding 56 or more bytes runs into the
    // next one. With 55 bytes used 1 is added, with 56 it is 64, the whole pad array, and with 60
    // it is 60.
    update(pad, used < 56 ? 56 - used : 120 - used);
    std::uint8_t l[8];
    for (int i = 0; i < 8; ++i)
        l[i] = std::uint8_t(bits >> (bigEndian ? 56 - 8 * i : 8 * i));
    // Feeding the padding raises the digest's own bit counter, but bits was passed by value and
    // still holds the length of the message alone. These eight bytes complete the block, so
    // nothing stays buffered.
    update(l, 8);
}

// ---- MD5 (RFC 1321).
struct Md5 {
    std::uint32_t s[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    std::uint64_t bits = 0;
    std::uint8_t buffer[64] = {};

    void block(const std::uint8_t *p) {
        static constexpr std::uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static constexpr int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                      5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                      4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                      6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        std::uint32_t m[16];
        // Words are assembled byte by byte, which makes the result independent of the host's byte
        // order and of p's alignment.
        for (int i = 0; i < 16; ++i)
            m[i] = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 | std::uint32_t(p[4 * i + 2]) << 16 |
                   std::uint32_t(p[4 * i + 3]) << 24;
        std::uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                // Each later group of 16 steps visits all 16 words in another order; here i = 16,
                // 17, 18 read words 1, 6, 11.
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            const std::uint32_t t = d;
            d = c;
            c = b;
            b = b + rol(a + f + K[i] + m[g], R[i]);
            a = t;
        }
        // The block's result is added to the previous state rather than replacing it, which chains
        // the blocks together.
        s[0] += a;
        s[1] += b;
        s[2] += c;
        s[3] += d;
    }
    void update(const std::uint8_t *p, std::size_t n) {
        feedBlocks(buffer, bits, p, n, [this](const std::uint8_t *b) { block(b); });
    }
    // The state is not reset here, so an Md5 object serves for one message.
    std::array<std::uint8_t, 16> final() {
        padMessage(bits, false, [this](const std::uint8_t *p, std::size_t n) { update(p, n); });
        std::array<std::uint8_t, 16> out;
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 4; ++k)
                out[4 * i + k] = std::uint8_t(s[i] >> (8 * k));
        return out;
    }
};
} // namespace

// ---- SHA-1 (FIPS 180-4).
std::unique_ptr<Sha1> Sha1::init() {
    return std::make_unique<Sha1>();
}

void Sha1::block(const std::uint8_t *p) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t(p[4 * i]) << 24 | std::uint32_t(p[4 * i + 1]) << 16 | std::uint32_t(p[4 * i + 2]) << 8 |
               std::uint32_t(p[4 * i + 3]);
    // Stretches the 16 message words to 80, each mixed from four earlier ones, so the loop has to
    // run upwards.
    for (int i = 16; i < 80; ++i)
        w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        // t must be computed before the shifts below, since it needs the old value of all five
        // variables.
        const std::uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
}

void Sha1::update(const void *data, std::size_t n) {
    feedBlocks(buffer_, bits_, static_cast<const std::uint8_t *>(data), n, [this](const std::uint8_t *b) { block(b); });
}

// The digest is copied out before the object returns to its starting values, so a second call
// would give the digest of an empty message.
std::array<std::uint8_t, 20> Sha1::final() {
    padMessage(bits_, true, [this](const std::uint8_t *p, std::size_t n) { update(p, n); });
    std::array<std::uint8_t, 20> out;
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = std::uint8_t(h_[i] >> (24 - 8 * k));
    *this = Sha1();
    return out;
}

// Calls final, so the caller's digest is reset by asking for its text.
std::string Sha1::hex(Sha1 &digest) {
    const auto d = digest.final();
    return toHex(d.data(), d.size());
}

std::array<std::uint8_t, 16> md5(const void *data, std::size_t length) {
    Md5 m;
    m.update(static_cast<const std::uint8_t *>(data), length);
    return m.final();
}

std::string md5Hex(const std::string &message) {
    const auto d = md5(message.data(), message.size());
    return toHex(d.data(), d.size());
}

const char *obfuscationWord() {
    return VEK_OBFUSCATION_WORD;
}

// The leading letter keeps the name a valid identifier even when the hash starts with a digit. The
// result is always 33 characters, or 34 bytes with a terminator.
std::string obfuscateIdentifier(const std::string &identifier) {
    std::string name(1, 's');
    name.append(md5Hex(std::string(obfuscationWord()) + identifier));
    return name;
}

// A null options or kernel hashes like an empty string, so both give the same name.
std::string templateName(const std::string &text, const char *options, const char *kernel) {
    std::string name("TEMPLATE_");
    name.append(md5Hex(text + (options ? options : "") + (kernel ? kernel : "")));
    return name;
}

} // namespace Vek::GPGPU
