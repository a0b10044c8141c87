// FTP time-stamp, time-zone and permission helpers shared by the FTP server,
// the listing writer and the time server. Stateless; the time-zone readings
// are taken afresh on every call. Includes the path helpers as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "FTPPathHelpers.h"
#include "RunTime.h"

// The reply text of a change that the host refused.
inline constexpr const char* kPermissionDenied = "Permission denied.";
// The 501 reply text of a command whose parameters are missing or wrong.
inline constexpr const char* kParametersError = "Error in parameters to %s";

// ----------------------------------------------------------- time zone

// Local time minus UTC, as a date-time value (positive east of Greenwich).
TDateTime LocalUtcOffset();
// UTC minus local time, in days (positive west of Greenwich).
TDateTime LocalBiasDays();
// Local time minus UTC in minutes.
int32_t OffsetMinutesFromUTC();

// A moment given in UTC, in local time, or both (0: not given; UTC wins),
// as local time or as UTC. Each conversion takes the offset in force at that
// moment, not today's, so that a summer time read in winter keeps its hour.
TDateTime LocalTimeOf(TDateTime utc, TDateTime local);
TDateTime UtcTimeOf(TDateTime utc, TDateTime local);

// ----------------------------------------------------------- fact stamps

// "YYYYMMDDHHMMSS[.ms]" to a date-time, no zone applied; 0.0 for the empty
// text. An impossible date or time raises EConvertError, a field outside
// 0..65535 raises EConvertError "Range check error".
TDateTime ParseFactTime(std::string_view text);
// A UTC stamp to local time; 0.0 for the empty text.
TDateTime ParseLocalFactTime(std::string_view text);
TDateTime ParseLocalFactTime(std::string_view text, TDateTime localUtcOffset);

// A date-time to "YYYYMMDDHHMMSS", with ".mmm" when asked and not zero.
std::string FormatFactTime(bool includeMilliseconds, TDateTime value);
// A local date-time to a UTC stamp.
std::string FormatLocalFactTime(bool includeMilliseconds, TDateTime value);
std::string FormatLocalFactTime(bool includeMilliseconds, TDateTime value,
                                TDateTime localUtcOffset);

// The calendar fields of a 14-digit stamp are in range (the year is not
// tested; hour 24 passes).
bool IsValidStampFields(std::string_view text);
// The stamp that the setting form of MDTM accepts: 14 digits, an optional
// numeric fraction after ".", an optional numeric zone after "+" or "-".
bool IsValidMdtmStamp(std::string_view text);
// An MDTM stamp to UTC: a "+n"/"-n" suffix shifts by n minutes; without one
// the stamp is the server's local time.
TDateTime ParseMdtmStamp(std::string_view text);
TDateTime ParseMdtmStamp(std::string_view text, TDateTime localUtcOffset);
// The date-time offset of a zone written in signed minutes (the opposite
// sign of the minutes); 1440 or more, or a non-integer, raises EConvertError.
TDateTime ZoneMinutesOffset(std::string_view text);

// On or after the same day six months before today (local clock), and not
// more than one hour after `today`; for the six months the time of day plays
// no part.
bool IsRecentTime(TDateTime value);
bool IsRecentTime(TDateTime value, TDateTime today);
// The same test prepared once from `today`, for the lines of a listing, and
// applied to a value whose date is already decoded.
struct TRecentWindow {
    TDateTime Latest;      // an hour after today
    int Year, Month, Day;  // the first day that is recent
};
TRecentWindow RecentWindow(TDateTime today);
bool IsRecentDate(const TRecentWindow& window, TDateTime value, int year, int month, int day);

// Seconds since 1970-01-01 00:00 in the shortest general form.
std::string EplfSeconds(TDateTime utc);
std::string EplfSecondsFromLocal(TDateTime local);

// ----------------------------------------------------------- permissions

// "rwxr-xr-x" to mode bits (set-id and sticky from "s", "S", "t", "T").
uint16_t PermissionTextToBits(std::string_view text);
// Mode bits (07777) to the nine characters that "ls" shows, its reverse.
std::string PermissionText(uint16_t bits);
// The three of them of one class of users (owner, group, others).
enum TPermissionClass { pcOwner, pcGroup, pcOther };
std::string_view PermissionTriple(uint16_t bits, TPermissionClass which);
// Mode bits to the number whose decimal digits are the octal digits (755).
int32_t ModeBitsToNumber(uint16_t bits);
int32_t UnixModeNumber(std::string_view owner, std::string_view group, std::string_view other);
bool HasExecutePermission(std::string_view owner, std::string_view group, std::string_view other);
