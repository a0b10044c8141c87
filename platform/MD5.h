// MD5 message digest (RFC 1321): one implementation shared by the host's
// verified file moves and the engine's checksum commands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// One digest computation in progress; a local value of the computing function.
struct MD5Context {
    std::uint32_t State[4];   // chaining words A, B, C, D
    std::uint32_t Count[2];   // input bytes taken so far, low half first
    std::uint8_t Buffer[64];  // pending input; Count modulo 64 bytes are used
};

using TMD5Digest = std::array<std::uint8_t, 16>;

void MD5Init(MD5Context& context);
// Any length, any number of calls.
void MD5Update(MD5Context& context, const void* input, std::size_t length);
// Pads, writes the digest, then wipes the context.
void MD5Final(MD5Context& context, TMD5Digest& digest);
// One compression step on State.
void MD5Transform(MD5Context& context, const std::uint8_t* block);

// 32 lower-case hexadecimal characters, high nibble first.
std::string MD5DigestToHex(const TMD5Digest& digest);

// Digest of a byte string in one go.
TMD5Digest MD5Buffer(std::string_view data);
std::string MD5BufferHex(std::string_view data);
