/*
 * Gives the stream base generic helpers built on the virtual Read, Write and Seek, and gives the
 * memory stream a growable byte buffer with a signed position. ReadBuffer and WriteBuffer loop
 * until the whole count has moved and treat a step of zero or less as failure. CopyFrom pulls from
 * a source through a bounded buffer into this stream.
 */
#include "Streams.h"

#include <algorithm>
#include <cstring>

int64_t TStream::Size() {
    // Seeking to the end and back finds the size and leaves the position unchanged.
    int64_t here = Seek(0, TSeekOrigin::soCurrent);
    int64_t end = Seek(0, TSeekOrigin::soEnd);
    Seek(here, TSeekOrigin::soBeginning);
    return end;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
    auto* p = static_cast<char*>(buffer);
    while (count > 0) {
        int64_t n = Read(p, count);
        if (n <= 0) throw EReadError();
        p += n;
        count -= n;
    }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    const auto* p = static_cast<const char*>(buffer);
    while (count > 0) {
        int64_t n = Write(p, count);
        if (n <= 0) throw EWriteError();
        p += n;
        count -= n;
    }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    // A count of 0 means the whole source, copied from its start.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    // The buffer holds at most 1 MiB plus one byte; a count of 10 allocates 11 bytes and copies in
    // one 10-byte chunk.
    std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)) + 1);
    int64_t copied = 0;
    while (copied < count) {
        int64_t chunk = std::min<int64_t>(count - copied, static_cast<int64_t>(buffer.size()));
        // ReadBuffer throws EReadError if the source ends early, so a copy never stops short
        // without notice.
        source.ReadBuffer(buffer.data(), chunk);
        WriteBuffer(buffer.data(), chunk);
        copied += chunk;
    }
    return copied;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    int64_t size = Size();
    // A negative position, or one at or past the end, reads nothing.
    if (count <= 0 || position_ < 0 || position_ >= size) return 0;
    int64_t n = std::min(count, size - position_);
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0 || position_ < 0) return 0;
    int64_t end = position_ + count;
    // Writing past the end grows the buffer, and resize zero-fills any gap left by seeking beyond
    // the end.
    if (end > Size()) data_.resize(static_cast<size_t>(end));
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    switch (origin) {
        case TSeekOrigin::soBeginning:
            // Seek does not clamp. A position outside the data is kept as it is; Read then returns
            // 0, and Write refuses a negative one.
            position_ = offset;
            break;
        case TSeekOrigin::soCurrent:
            position_ += offset;
            break;
        case TSeekOrigin::soEnd:
            position_ = Size() + offset;
            break;
    }
    return position_;
}

void TMemoryStream::SetSize(int64_t size) {
    if (size < 0) throw EStreamError("Invalid stream size");
    data_.resize(static_cast<size_t>(size));
    // Shrinking below the position pulls the position back to the new end.
    if (position_ > size) position_ = size;
}
