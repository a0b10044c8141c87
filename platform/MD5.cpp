/*
 * Computes MD5 digests. MD5Init sets the four chaining words and zeroes the byte count. MD5Update
 * gathers input in the 64-byte Buffer and runs MD5Transform on each full block. MD5Final pads the
 * message, appends its bit length and writes the state out little-endian. Calls must come in the
 * order Init, any number of Updates, then Final; Final wipes the whole context, so it must be
 * initialised again before reuse. MD5Buffer and MD5BufferHex run that sequence once over a whole
 * string.
 */
#include "MD5.h"

#include <cstring>

namespace {

// Needs 0 < s < 32, because s = 0 would shift by 32, which is undefined; every step here passes a
// shift between 4 and 23.
inline std::uint32_t Rotl(std::uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// Assembles the word from bytes rather than casting the pointer, so the result does not depend on
// the host's byte order or on alignment.
inline std::uint32_t LoadLE(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void StoreLE(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The round functions in forms that need one operation fewer than the
// textbook ones; the results are identical.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements without braces, so it must only be used as a whole statement and never
// as the body of an unbraced if or loop.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (t); \
    (a) = Rotl((a), (s)) + (b)

}  // namespace

// Count is the total input in bytes, with the low word in [0] and the high word in [1]. Buffer is
// left as it is because its filled length is always derived from Count.
void MD5Init(MD5Context& context) {
    context.State[0] = 0x67452301u;
    context.State[1] = 0xefcdab89u;
    context.State[2] = 0x98badcfeu;
    context.State[3] = 0x10325476u;
    context.Count[0] = 0;
    context.Count[1] = 0;
}

// Runs four rounds of sixteen steps. Each round has its own function, its own order of message
// words and its own shift amounts. The working copies are then added back onto State rather than
// replacing it.
void MD5Transform(MD5Context& context, const std::uint8_t* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE(block + 4 * i);
    std::uint32_t a = context.State[0], b = context.State[1], c = context.State[2],
                  d = context.State[3];

    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070dbu, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62au, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613u, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501u, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8u, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122u, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193u, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438eu, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821u, 22);

    MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562u, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340u, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51u, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aau, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105du, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453u, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681u, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8u, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6u, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6u, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87u, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14edu, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905u, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8u, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9u, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8au, 20);

    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681u, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05u, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23);

    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244u, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47du, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314u, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21);

    context.State[0] += a;
    context.State[1] += b;
    context.State[2] += c;
    context.State[3] += d;
}

void MD5Update(MD5Context& context, const void* input, std::size_t length) {
    const auto* in = static_cast<const std::uint8_t*>(input);
    // The number of bytes already waiting in Buffer is the total count mod 64; after 70 bytes it
    // is 6.
    std::size_t used = context.Count[0] & 63u;
    // The count is added as one 64-bit value, so overflow from the low word carries into the high
    // word.
    std::uint64_t count =
        ((static_cast<std::uint64_t>(context.Count[1]) << 32) | context.Count[0]) + length;
    context.Count[0] = static_cast<std::uint32_t>(count);
    context.Count[1] = static_cast<std::uint32_t>(count >> 32);

    // Only input that cannot complete the block is buffered. With 6 bytes waiting, 57 more bytes
    // are just copied, while 58 bytes complete the block and reach MD5Transform.
    if (length < 64 - used) {
        if (length != 0)
            std::memcpy(context.Buffer + used, in, length);
        return;
    }
    std::size_t i = 0;
    if (used != 0) {
        i = 64 - used;
        std::memcpy(context.Buffer + used, in, i);
        MD5Transform(context, context.Buffer);
    }
    // Whole blocks are transformed straight from the input; copying them
    // through Buffer first would give the same digest, only slower.
    for (; i + 64 <= length; i += 64) MD5Transform(context, in + i);
    // The remaining tail, fewer than 64 bytes, waits in Buffer for the next call or for MD5Final.
    if (i < length)
        std::memcpy(context.Buffer, in + i, length - i);
}

void MD5Final(MD5Context& context, TMD5Digest& digest) {
    std::size_t used = context.Count[0] & 63u;
    context.Buffer[used] = 0x80;
    // From 56 buffered bytes on, the 0x80 byte and the 8-byte length no longer fit in this block.
    // For example, with 56 bytes used, this block is finished with zeros, and a second block of 56
    // zeros plus the length follows.
    if (used > 55) {
        std::memset(context.Buffer + used + 1, 0, 63 - used);
        MD5Transform(context, context.Buffer);
        std::memset(context.Buffer, 0, 56);
    } else {
        std::memset(context.Buffer + used + 1, 0, 55 - used);
    }
    // The length is stored in bits. The high word takes its own bits shifted left by 3 plus the
    // top 3 bits of the low word; 0x20000000 bytes gives a low word of 0 and a high word of 1.
    StoreLE(context.Buffer + 56, context.Count[0] << 3);
    StoreLE(context.Buffer + 60, (context.Count[1] << 3) | (context.Count[0] >> 29));
    MD5Transform(context, context.Buffer);
    for (int i = 0; i < 4; ++i) StoreLE(digest.data() + 4 * i, context.State[i]);
    // The context may have held secret input; leave nothing of it behind.
    volatile std::uint8_t* p = reinterpret_cast<volatile std::uint8_t*>(&context);
    for (std::size_t i = 0; i < sizeof(context); ++i) p[i] = 0;
}

// Each byte becomes two lowercase hex digits, high nibble first; the result is sized for 32
// characters.
std::string MD5DigestToHex(const TMD5Digest& digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string result(32, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        result[2 * i] = kHex[digest[i] >> 4];
        result[2 * i + 1] = kHex[digest[i] & 15];
    }
    return result;
}

TMD5Digest MD5Buffer(std::string_view data) {
    MD5Context context;
    MD5Init(context);
    MD5Update(context, data.data(), data.size());
    TMD5Digest digest;
    MD5Final(context, digest);
    return digest;
}

std::string MD5BufferHex(std::string_view data) {
    return MD5DigestToHex(MD5Buffer(data));
}
