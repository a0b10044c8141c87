// Fuzzes the Telnet filter of the control connection (TFTPLineParser).
//
// The input is a byte stream as a client would send it. It is cut into
// request lines three times: by a plain model of the Telnet rules written
// out state by state, by the parser fed everything at once, and by the
// parser fed one byte at a time; all three must agree on every line, every
// Telnet answer and every line boundary. A parser with a small line limit
// must find the same boundaries and answers, never hold more than the limit
// and, when it did not drop the line, hold the same line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FTPLineReader.h"
#include "FuzzSupport.h"

namespace {

constexpr char kFuzzer[] = "line reader";

struct TLineResult {
    std::string Line;
    std::string Answers;
    size_t Used = 0;
    bool Complete = false;
    bool TooLong = false;

    bool operator==(const TLineResult&) const = default;
};

// The parser's own state names; the model below moves between them by
// transitions of its own.
using TModelState = TFTPLineParser::TState;

// One line by the Telnet rules of the control connection, without a limit.
TLineResult ModelLine(std::string_view input) {
    TLineResult r;
    TModelState s = TModelState::Data;
    auto answer = [&](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) r.Answers.push_back(static_cast<char>(b));
    };
    for (size_t i = 0; i < input.size(); ++i) {
        const uint8_t b = static_cast<uint8_t>(input[i]);
        bool ends = false;
        switch (s) {
            case TModelState::Data:
                if (b == 13)
                    s = TModelState::AfterCR;
                else if (b == 255)
                    s = TModelState::AfterIAC;
                else if (b != 10)
                    r.Line.push_back(static_cast<char>(b));
                break;
            case TModelState::AfterCR:
                if (b == 0) {
                    ends = true;
                    s = TModelState::Data;
                } else if (b == 10) {
                    s = TModelState::Data;
                } else if (b == 255) {
                    r.Line.push_back('\r');
                    s = TModelState::AfterIAC;
                } else {
                    r.Line.push_back('\r');
                    r.Line.push_back(static_cast<char>(b));
                    s = TModelState::Data;
                }
                break;
            case TModelState::AfterIAC:
                s = TModelState::Data;
                if (b == 244) {
                    r.Line.clear();
                    s = TModelState::Interrupted;
                } else if (b == 245) {
                    answer({255, 244, 255, 242});
                } else if (b == 247) {
                    if (!r.Line.empty())
                        r.Line.pop_back();
                } else if (b == 248) {
                    r.Line.clear();
                } else if (b == 250) {
                    s = TModelState::SubOption;
                } else if (b == 251) {
                    s = TModelState::AfterWILL;
                } else if (b == 252) {
                    s = TModelState::AfterWONT;
                } else if (b == 253) {
                    s = TModelState::AfterDO;
                } else if (b == 254) {
                    s = TModelState::AfterDONT;
                } else if (b == 255) {
                    r.Line.push_back(static_cast<char>(255));
                }
                break;
            case TModelState::AfterWILL:
                answer({255, 254, b});
                s = TModelState::Data;
                break;
            case TModelState::AfterDO:
                answer({255, 252, b});
                s = TModelState::Data;
                break;
            case TModelState::AfterWONT:
            case TModelState::AfterDONT:
                s = TModelState::Data;
                break;
            case TModelState::SubOption:
                s = TModelState::SubData;
                break;
            case TModelState::SubData:
                if (b == 255)
                    s = TModelState::SubIAC;
                break;
            case TModelState::SubIAC:
                s = b == 240 ? TModelState::Data : TModelState::SubData;
                break;
            case TModelState::Interrupted:
                if (b == 255)
                    s = TModelState::InterruptedIAC;
                break;
            case TModelState::InterruptedIAC:
                if (b == 242)
                    s = TModelState::Data;
                break;
        }
        if (ends || (b == 10 && s == TModelState::Data)) {
            r.Used = i + 1;
            r.Complete = true;
            return r;
        }
    }
    r.Used = input.size();
    return r;
}

TLineResult ParseWhole(std::string_view input, size_t limit) {
    TFTPLineParser parser(limit);
    TLineResult r;
    r.Used = parser.Feed(input);
    r.Line = parser.Line();
    r.Answers = parser.TakeAnswers();
    r.Complete = parser.Complete();
    r.TooLong = parser.TooLong();
    return r;
}

TLineResult ParseByteByByte(std::string_view input) {
    TFTPLineParser parser;
    TLineResult r;
    while (r.Used < input.size() && !parser.Complete()) {
        size_t used = parser.Feed(input.substr(r.Used, 1));
        if (used > 1)
            abort();
        r.Used += used;
        r.Answers += parser.TakeAnswers();
        if (used == 0)
            break;
    }
    // A complete parser takes nothing more.
    if (parser.Complete() && r.Used < input.size() && parser.Feed(input.substr(r.Used)) != 0)
        abort();
    r.Line = parser.Line();
    r.Complete = parser.Complete();
    return r;
}

std::string AtLine(size_t lineNo) {
    return "(line " + std::to_string(lineNo) + ")";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    constexpr size_t kSmallLimit = 16;
    for (size_t lineNo = 0; !rest.empty(); ++lineNo) {
        TLineResult model = ModelLine(rest);
        TLineResult whole = ParseWhole(rest, 0);
        TLineResult bytes = ParseByteByByte(rest);
        TLineResult small = ParseWhole(rest, kSmallLimit);

        if (!(whole == model))
            FuzzFail(kFuzzer, "whole feed differs from the Telnet rules", AtLine(lineNo));
        if (!(bytes == model))
            FuzzFail(kFuzzer, "byte-by-byte feed differs from the Telnet rules", AtLine(lineNo));
        if (whole.Line.find('\n') != std::string::npos)
            FuzzFail(kFuzzer, "a line holds LF", AtLine(lineNo));
        if (whole.Used == 0)
            FuzzFail(kFuzzer, "no progress", AtLine(lineNo));
        if (small.Used != model.Used || small.Complete != model.Complete ||
            small.Answers != model.Answers)
            FuzzFail(kFuzzer, "the line limit changed the boundaries or the answers",
                     AtLine(lineNo));
        if (small.Line.size() > kSmallLimit)
            FuzzFail(kFuzzer, "the limited parser holds more than its limit", AtLine(lineNo));
        if (small.TooLong ? !small.Line.empty() : small.Line != model.Line)
            FuzzFail(kFuzzer, "the limited parser holds a different line", AtLine(lineNo));
        rest.remove_prefix(model.Used);
    }
    return 0;
}
