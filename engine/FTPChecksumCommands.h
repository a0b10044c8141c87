// Checksums of a byte range of a stream, as XCRC and XMD5 report them.
#pragma once

#include <cstdint>
#include <string>

#include "Streams.h"

// The bytes from `start` up to `end` (0: the end of the stream); a stream
// shorter than `end` stops at its end. A negative count (end below start, or
// with end 0 a start beyond the size) raises EIntOverflow.
// CRC-32 (ISO 3309, reflected, as 8 upper-case hexadecimal digits).
std::string CRC32OfRange(TStream& stream, int64_t start, int64_t end);
// MD5 (RFC 1321, as 32 upper-case hexadecimal digits).
std::string MD5OfRange(TStream& stream, int64_t start, int64_t end);
