// The Telnet filter of the FTP control connection: turns received bytes into
// request lines, drops Telnet commands and produces the answers that refuse
// every option the client offers or asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TFTPLineParser {
  public:
    enum class TState : uint8_t {
        Data,
        AfterCR,
        AfterIAC,
        AfterWILL,
        AfterDO,
        AfterWONT,
        AfterDONT,
        SubOption,
        SubData,
        SubIAC,
        Interrupted,
        InterruptedIAC,
    };

    // `maxLength` 0: no limit. A longer line is dropped while it is read.
    explicit TFTPLineParser(size_t maxLength = 0) : maxLength_(maxLength) {}

    // Parses bytes of `input` until a line is complete or the input ends;
    // returns how many bytes were used (the rest belongs to later lines).
    size_t Feed(std::string_view input);

    bool Complete() const { return complete_; }
    // The line ran past the limit; its bytes were dropped.
    bool TooLong() const { return tooLong_; }
    // Bytes of the line so far (without its line end).
    const std::string& Line() const { return line_; }
    TState State() const { return state_; }
    // Telnet answers produced so far, to be written to the client at once;
    // taking them empties the store.
    std::string TakeAnswers();

  private:
    void Append(char byte);
    void Clear();
    void Step(uint8_t byte);

    size_t maxLength_;
    TState state_ = TState::Data;
    std::string line_;
    std::string answers_;
    bool complete_ = false;
    bool tooLong_ = false;
};
