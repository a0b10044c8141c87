// Fuzzes the parameters of PORT and EPRT (TDataChannel::ParsePORT and
// ParseEPRT) and the integer reading under them.
//
// PORT is checked against a plain model of its rule (six comma-separated
// decimal numbers of at most three digits, each 0..255, blanks around them
// allowed, a port of at least 1); an accepted address must be four canonical
// decimal bytes and must read back the same. EPRT must split at its own
// delimiter only. The integer reading must agree between its 32- and 64-bit
// forms and read its own output back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DataChannel.h"
#include "FuzzSupport.h"
#include "RunTime.h"

namespace {

constexpr char kFuzzer[] = "data port";

bool ModelPORT(const std::string& text, int (&bytes)[6]) {
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == ',')
            pieces.emplace_back();
        else
            pieces.back().push_back(c);
    }
    if (pieces.size() != 6)
        return false;
    for (size_t i = 0; i < 6; ++i) {
        std::string_view p = pieces[i];
        while (!p.empty() && static_cast<unsigned char>(p.front()) <= 32) p.remove_prefix(1);
        while (!p.empty() && static_cast<unsigned char>(p.back()) <= 32) p.remove_suffix(1);
        if (p.empty() || p.size() > 3)
            return false;
        int v = 0;
        for (char c : p) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        if (v > 255)
            return false;
        bytes[i] = v;
    }
    return bytes[4] * 256 + bytes[5] >= 1;
}

void CheckPORT(const std::string& text) {
    std::string address;
    int32_t port = -1;
    const bool ok = TDataChannel::ParsePORT(text, address, port);
    int bytes[6] = {};
    const bool expected = ModelPORT(text, bytes);
    if (ok != expected)
        FuzzFail(kFuzzer, "PORT accepted or refused against its rule");
    if (!ok)
        return;
    const std::string wanted = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                               std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
    if (address != wanted || port != bytes[4] * 256 + bytes[5])
        FuzzFail(kFuzzer, "PORT address or port differs from the numbers given");
    if (port < 1 || port > 65535)
        FuzzFail(kFuzzer, "PORT port out of range");
    // What was accepted, written back as PORT numbers, reads the same.
    std::string again = wanted;
    for (char& c : again)
        if (c == '.')
            c = ',';
    again += "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
    std::string address2;
    int32_t port2 = -1;
    if (!TDataChannel::ParsePORT(again, address2, port2) || address2 != address || port2 != port)
        FuzzFail(kFuzzer, "PORT does not read its own numbers back");
}

void CheckEPRT(const std::string& text) {
    TDataChannel::TEPRTParameter p = TDataChannel::ParseEPRT(text);
    if (text.empty()) {
        if (p.Protocol != -1 || p.Port != -1 || !p.Address.empty())
            FuzzFail(kFuzzer, "EPRT without parameter gave values");
        return;
    }
    if (p.Address.find(text[0]) != std::string::npos)
        FuzzFail(kFuzzer, "EPRT address holds its delimiter");
    if (text.size() > 1 && p.Address.size() > text.size() - 1)
        FuzzFail(kFuzzer, "EPRT address longer than the parameter");
}

void CheckIntegers(std::string_view text) {
    int32_t v32 = 0;
    int64_t v64 = 0;
    const bool ok32 = TryStrToInt(text, v32);
    const bool ok64 = TryStrToInt64(text, v64);
    if (ok32 && (!ok64 || v64 != v32))
        FuzzFail(kFuzzer, "32- and 64-bit integer readings disagree");
    if (ok64) {
        int64_t back = 0;
        if (!TryStrToInt64(IntToStr(v64), back) || back != v64)
            FuzzFail(kFuzzer, "integer reading does not read its own output back");
    }
    if (StrToIntDef(text, -7) != (ok32 ? v32 : -7))
        FuzzFail(kFuzzer, "StrToIntDef disagrees with TryStrToInt");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckPORT(text);
    CheckEPRT(text);
    CheckIntegers(text);
    return 0;
}
