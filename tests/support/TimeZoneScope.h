// Runs a piece of a test in a fixed time zone (a POSIX rule such as "CET-1"
// needs no zone database), then puts back the zone that was in force.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "RunTime.h"

class TTimeZoneScope {
  public:
    explicit TTimeZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        setenv("TZ", zone, 1);
        ReloadTimeZone();
    }
    ~TTimeZoneScope() {
        if (previous_)
            setenv("TZ", previous_->c_str(), 1);
        else
            unsetenv("TZ");
        ReloadTimeZone();
    }
    TTimeZoneScope(const TTimeZoneScope&) = delete;
    TTimeZoneScope& operator=(const TTimeZoneScope&) = delete;

  private:
    std::optional<std::string> previous_;
};
