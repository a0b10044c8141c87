// Byte streams: the abstract stream that the host hands to the engine for a
// transfer, and a memory stream. File streams with share modes live in
// FileStream.h.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class EStreamError : public std::runtime_error {
public:
    explicit EStreamError(const std::string& message) : std::runtime_error(message) {}
};
class EReadError : public EStreamError {
public:
    explicit EReadError(const std::string& message = "Stream read error") : EStreamError(message) {}
};
class EWriteError : public EStreamError {
public:
    explicit EWriteError(const std::string& message = "Stream write error")
        : EStreamError(message) {}
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Reads up to `count` bytes; returns how many were read (0 at the end).
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Writes up to `count` bytes; returns how many were written.
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // Moves the position; returns the new position.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual void SetSize(int64_t size) = 0;
    virtual int64_t Size();

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

    // Read or write exactly `count` bytes, or raise EReadError / EWriteError.
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);

    // Copies `count` bytes from `source` (its whole content from the start
    // when count is 0); returns the bytes copied.
    int64_t CopyFrom(TStream& source, int64_t count);

    // The open file behind the stream, for zero-copy sends; -1 when none.
    virtual int FileDescriptor() const { return -1; }
};

class TMemoryStream : public TStream {
public:
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t size) override;
    int64_t Size() override { return static_cast<int64_t>(data_.size()); }

    const std::vector<char>& Data() const { return data_; }
    std::string AsString() const { return std::string(data_.begin(), data_.end()); }
    void Clear() {
        data_.clear();
        position_ = 0;
    }

private:
    std::vector<char> data_;
    int64_t position_ = 0;
};
