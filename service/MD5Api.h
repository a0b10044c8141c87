// MD5 digest of a whole local file and its hexadecimal form.
#pragma once

#include <string>

#include "MD5.h"

// Digest of everything readable from `fd`, from offset 0 to its end, read in
// large blocks without moving the descriptor's position. False on a read
// error (the digest is then not usable).
bool MD5FileDescriptor(int fd, TMD5Digest& digest);

// Digest of the whole regular file at `path`. False when the file cannot be
// opened or read to its end: a half-read file never passes for a digest.
bool MD5File(const std::string& path, TMD5Digest& digest);

// MD5DigestToHex of MD5File; empty when MD5File fails.
std::string MD5FileHex(const std::string& path);
