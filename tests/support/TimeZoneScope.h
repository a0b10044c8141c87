// Runs a piece of a test in a fixed time zone (a POSIX rule such as "CET-1"
// needs no zone database), then puts back the zone that was in force.
#pragma once

#include <optional>

#include "EnvironmentScope.h"
#include "RunTime.h"

class TTimeZoneScope {
  public:
    explicit TTimeZoneScope(const char* zone) : zone_(std::in_place, "TZ", zone) {
        ReloadTimeZone();
    }
    ~TTimeZoneScope() {
        zone_.reset();
        ReloadTimeZone();
    }
    TTimeZoneScope(const TTimeZoneScope&) = delete;
    TTimeZoneScope& operator=(const TTimeZoneScope&) = delete;

  private:
    std::optional<TEnvironmentScope> zone_;
};
